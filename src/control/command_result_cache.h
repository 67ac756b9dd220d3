// The command-results cache: every result the node has given to a coordinator command, kept
// for 24 hours (at most 256), with whether a successful heartbeat has carried it. A command
// already answered is answered from here instead of being run again, also after a restart,
// and each result is reported until a heartbeat carrying it succeeds. Owned and used by the
// heartbeat loop only; mirrored to "agent_command_results.json" in a folder private to the
// agent's user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/environment.h"
#include "base/logger.h"
#include "control/coordinator_records.h"
#include "core/config/config.h"

namespace tavelo::control {

inline constexpr std::string_view kCommandResultsFile = "agent_command_results.json";
inline constexpr std::chrono::hours kCommandResultTTL{24};
inline constexpr std::size_t kCommandResultMax = 256;
// Commands taken from one heartbeat reply; the rest are refused. Well under the cache's size,
// so every result of one reply stays there to answer the command if it comes again.
inline constexpr std::size_t kMaxCommandsPerReply = 64;
// Refused command ids remembered so that a command sent again is not refused again.
inline constexpr std::size_t kMaxRefusedCommandIds = 65536;

// The operation a still-running command performs. The agent starts none; entries that carry
// one are kept as the file holds them.
struct cachedCommandOperation {
  std::string type;
  std::vector<std::string> paths;
  std::vector<std::string> files;
  std::string destination;
  Time started_at = kZeroTime;
};

struct cachedCommandResult {
  AgentCommandResult result;
  Time cached_at = kZeroTime;  // age for expiry and for the size limit
  bool synced = false;         // a successful heartbeat carried exactly this result
  bool running = false;        // never reported
  std::optional<cachedCommandOperation> operation;
};

// Where state files go when no setting names a folder: the system state folder first, the
// temporary folder only when that cannot be used.
struct StateFolders {
  std::filesystem::path system_dir = "/var/lib/tavelo";
  base::Environment env;  // TMPDIR
};

// The cache file for the settings: the `store` folder (unless it names a .json or .db file),
// else the identity file's folder, else `system_dir` when it exists or can be made, else
// $TMPDIR (or /tmp) joined with "tavelo".
std::filesystem::path commandResultCachePath(const core::Config& cfg, const StateFolders& folders);

class commandResultCache {
 public:
  using Clock = std::function<Time()>;

  // Loads `path` (empty: memory only), refreshes running entries, prunes and rewrites the file.
  commandResultCache(std::filesystem::path path, base::StructuredLogger* logger,
                     Clock now = std::chrono::system_clock::now);
  commandResultCache(const commandResultCache&) = delete;
  commandResultCache& operator=(const commandResultCache&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Finished results not yet acknowledged, oldest report first.
  std::vector<AgentCommandResult> PendingResults();
  std::optional<AgentCommandResult> Lookup(std::string_view id);
  // Records a result (stamped now when it has no report time); an acknowledgement already
  // given for the id is kept.
  void Store(AgentCommandResult result, bool synced);
  // The same for every result, with one write of the file.
  void StoreAll(std::vector<AgentCommandResult> results, bool synced);
  // A heartbeat carrying `results` succeeded: entries with the same id, status and report
  // time become acknowledged.
  void MarkSynced(const std::vector<AgentCommandResult>& results);

 private:
  void loadLocked();
  void saveLocked();
  void pruneLocked(Time now);

  std::mutex mu_;  // guards entries_, held across file writes
  const std::filesystem::path path_;
  base::StructuredLogger* const logger_;
  const Clock now_;
  std::map<std::string, cachedCommandResult> entries_;  // command id -> entry
};

// Commands refused for arriving beyond the cap of one reply, kept in memory only (by a hash
// of the id; a collision only spares one more refusal). The oldest are forgotten first.
class refusedCommandIds {
 public:
  // True when `id` was not refused before; from then on it counts as refused.
  bool Add(std::string_view id);
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<uint64_t> ids_;
  std::deque<uint64_t> order_;  // ids_ in the order they came
};

// The file's text for `entries` ({} when empty), and the entries of a file's text.
std::string EncodeCommandResultCache(const std::map<std::string, cachedCommandResult>& entries);
Result<std::map<std::string, cachedCommandResult>> DecodeCommandResultCache(std::string_view text);

}  // namespace tavelo::control
