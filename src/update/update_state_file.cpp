/*
 * Keeps one update record as a small JSON file that is read, replaced or removed as a whole. Load
 * passes the file's text to ParsePersistedState; Write sends the record through ToJson into an
 * atomic replace, and the two Mark methods are Write with the state and times filled in. The
 * object holds just the path and the clock, so each Load sees what is on disk at that moment.
 */
#include "update/update_state_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "update/version_rules.h"

namespace tavelo::update {

namespace {

// The JSON layout is built by hand, so values go through the writer to get their quotes and
// escapes.
std::string Quoted(std::string_view v) {
  base::JsonWriter w;
  w.String(v);
  return w.Take();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> PersistedAutoUpdateState::AppliedAtTime()
    const {
  return parseRFC3339OrNone(applied_at);
}

std::optional<std::chrono::system_clock::time_point>
PersistedAutoUpdateState::LastApplyAttemptTime() const {
  return parseRFC3339OrNone(last_apply_attempt);
}

std::string ToJson(const PersistedAutoUpdateState& s) {
  std::string out = "{\n";
  out += fmt::format("  \"state\": {},\n", Quoted(s.state));
  out += fmt::format("  \"from_version\": {},\n", Quoted(s.from_version));
  out += fmt::format("  \"to_version\": {},\n", Quoted(s.to_version));
  out += fmt::format("  \"applied_at\": {}", Quoted(s.applied_at));
  // The comma belongs to the optional key: without the key, the object must not end in a comma,
  // which JSON forbids.
  if (!s.last_apply_attempt.empty())
    out += fmt::format(",\n  \"last_apply_attempt\": {}", Quoted(s.last_apply_attempt));
  out += "\n}";
  return out;
}

Result<PersistedAutoUpdateState> ParsePersistedState(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  PersistedAutoUpdateState s;
  auto r = base::ReadObject(
      *j,
      [&](base::JsonObjectReader& o) {
        o.Get("state", s.state);
        o.Get("from_version", s.from_version);
        o.Get("to_version", s.to_version);
        o.Get("applied_at", s.applied_at);
        o.Get("last_apply_attempt", s.last_apply_attempt);
      },
      "persistedAutoUpdateState");
  if (!r) return std::unexpected(r.error());
  return s;
}

UpdateStateFile::UpdateStateFile(std::filesystem::path path, Clock now)
    : path_(std::move(path)), now_(std::move(now)) {}

Result<std::optional<PersistedAutoUpdateState>> UpdateStateFile::Load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // ENOENT alone means that there is no record. Another failure, such as a denied permission, is
    // an error, so that a pending update is not mistaken for none.
    if (errno == ENOENT) return std::nullopt;
    return fail(fmt::format("read state: open {}: {}", path_.string(), std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read state: read {}", path_.string()));
  auto s = ParsePersistedState(text.str());
  if (!s) return fail(s.error(), "parse state");
  return std::optional(std::move(*s));
}

Result<void> UpdateStateFile::Write(const PersistedAutoUpdateState& s) const {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail(fmt::format("mkdir state dir: {}", ec.message()));
  if (auto r = base::WriteFileAtomic(path_, ToJson(s), 0644); !r)
    return fail(r.error(), "write state");
  return {};
}

Result<void> UpdateStateFile::Clear() const {
  std::error_code ec;
  // For a missing file remove returns false and leaves ec clear, so clearing twice succeeds.
  std::filesystem::remove(path_, ec);
  if (ec) return fail(fmt::format("remove state: {}", ec.message()));
  return {};
}

Result<void> UpdateStateFile::MarkApplied(std::string_view from, std::string_view to) const {
  // The clock is read once, so applied_at and last_apply_attempt are equal.
  std::string now = FormatRFC3339Seconds(now_());
  return Write({"health_check", std::string(from), std::string(to), now, now});
}

Result<void> UpdateStateFile::MarkRolledBack(std::string_view from, std::string_view to) const {
  // The empty last field makes ToJson leave last_apply_attempt out of the file.
  return Write(
      {"rolled_back", std::string(from), std::string(to), FormatRFC3339Seconds(now_()), ""});
}

}  // namespace tavelo::update
