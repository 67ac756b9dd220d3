// The persisted update state, "state.json" in the update folder: it carries an update across
// the restart that installing the package causes. Written only by the self-update task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::update {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct PersistedAutoUpdateState {
  std::string state;  // "apply", "health_check" or "rolled_back"
  std::string from_version;
  std::string to_version;
  std::string applied_at;          // RFC 3339 UTC, whole seconds; empty for "apply"
  std::string last_apply_attempt;  // left out of the file when empty

  // The texts as times; empty or unparsable gives nothing.
  std::optional<std::chrono::system_clock::time_point> AppliedAtTime() const;
  std::optional<std::chrono::system_clock::time_point> LastApplyAttemptTime() const;
};

// Two-space indented JSON with the keys in the record's order.
std::string ToJson(const PersistedAutoUpdateState& s);
Result<PersistedAutoUpdateState> ParsePersistedState(std::string_view text);

class UpdateStateFile {
 public:
  UpdateStateFile(std::filesystem::path path, Clock now);

  const std::filesystem::path& path() const { return path_; }
  // No file: nothing. Errors "read state: %w", "parse state: %w".
  Result<std::optional<PersistedAutoUpdateState>> Load() const;
  // Creates the folder, then replaces the file atomically (mode 0644).
  Result<void> Write(const PersistedAutoUpdateState& s) const;
  // A missing file is no error.
  Result<void> Clear() const;
  // {"health_check", from, to, now, now}.
  Result<void> MarkApplied(std::string_view from, std::string_view to) const;
  // {"rolled_back", from, to, now}.
  Result<void> MarkRolledBack(std::string_view from, std::string_view to) const;

 private:
  std::filesystem::path path_;
  Clock now_;
};

}  // namespace tavelo::update
