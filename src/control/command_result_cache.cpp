/*
 * Keeps command results in a map by id, mirrored to a JSON file so that they outlast a restart,
 * and separately remembers refused ids in memory. The constructor loads, prunes and rewrites the
 * file; StoreAll records finished results, PendingResults hands out those not yet synced, and
 * MarkSynced flags them after delivery. `mu_` guards the map, and the methods ending in Locked
 * expect it to be held. PendingResults and Lookup prune only in memory; the file catches up at the
 * next save. File errors are logged and not passed to callers.
 */
#include "control/command_result_cache.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/private_dir.h"
#include "base/text.h"

namespace tavelo::control {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Normalising drops "." steps and doubled separators, so the same folder written differently
// yields the same path text.
std::filesystem::path Join(const std::filesystem::path& dir, std::string_view name) {
  return (dir / name).lexically_normal();
}

// The system state folder can be used when it is there or its parent lets us make it.
bool Usable(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  auto parent = dir.lexically_normal().parent_path();
  // Creating an entry in a folder needs both write and search permission on it.
  return std::filesystem::is_directory(parent, ec) && ::access(parent.c_str(), W_OK | X_OK) == 0;
}

void WriteOperation(base::JsonWriter& w, const cachedCommandOperation& op) {
  w.BeginObject();
  w.Key("type").String(op.type);
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    // Empty lists, like an empty destination below, are left out of the file.
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  list("paths", op.paths);
  list("files", op.files);
  if (!op.destination.empty()) w.Key("destination").String(op.destination);
  w.Key("started_at").Time(op.started_at);
  w.EndObject();
}

}  // namespace

// The first usable source wins: store path, identity path, system folder, then the temporary
// folder. A store path ending in ".json" or ".db" names a file rather than a folder and is passed
// over, so "/data/agent" puts the results in that folder while "/data/agent.db" moves on to the
// identity path.
std::filesystem::path commandResultCachePath(const core::Config& cfg, const StateFolders& folders) {
  const std::string_view store = base::TrimSpace(cfg.StorePath);
  if (!store.empty() && !EndsWith(store, ".json") && !EndsWith(store, ".db")) {
    return Join(std::filesystem::path(store), kCommandResultsFile);
  }
  const std::string_view identity = base::TrimSpace(cfg.IdentityPath);
  if (!identity.empty()) {
    auto dir = std::filesystem::path(identity).parent_path();
    // A bare file name has an empty parent path, which stands for the current folder.
    return Join(dir.empty() ? std::filesystem::path(".") : dir, kCommandResultsFile);
  }
  if (!folders.system_dir.empty() && Usable(folders.system_dir)) {
    return Join(folders.system_dir, kCommandResultsFile);
  }
  std::string tmp = folders.env.Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return Join(std::filesystem::path(tmp) / "tavelo", kCommandResultsFile);
}

std::string EncodeCommandResultCache(const std::map<std::string, cachedCommandResult>& entries) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [id, e] : entries) {  // std::map: ascending byte order of the ids
    w.Key(id).BeginObject();
    w.Key("result").RawValue(ToJson(e.result));
    w.Key("cached_at").Time(e.cached_at);
    w.Key("synced").Bool(e.synced);
    // `running` and `operation` appear only for entries that have them; the keys written here must
    // match those DecodeCommandResultCache reads.
    if (e.running) w.Key("running").Bool(true);
    if (e.operation) {
      w.Key("operation");
      WriteOperation(w, *e.operation);
    }
    w.EndObject();
  }
  w.EndObject();
  return base::IndentJson(w.Take(), "  ");
}

Result<std::map<std::string, cachedCommandResult>> DecodeCommandResultCache(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  std::map<std::string, cachedCommandResult> out;
  // A file holding just `null` is an empty cache, not an error.
  if (j->is_null()) return out;
  if (!j->is_object()) {
    return fail("json: cannot unmarshal " + std::string(j->type_name()) +
                " into Go value of type map[string]agent.cachedCommandResult");
  }
  for (const auto& [id, value] : j->items()) {
    cachedCommandResult e;
    auto st = base::ReadObject(
        value,
        [&](base::JsonObjectReader& r) {
          r.GetObject(
              "result",
              [&](base::JsonObjectReader& rr) {
                rr.Get("id", e.result.id);
                rr.Get("type", e.result.type);
                rr.Get("status", e.result.status);
                rr.Get("error", e.result.error);
                rr.Get("reported_at", e.result.reported_at);
              },
              "AgentCommandResult");
          r.Get("cached_at", e.cached_at);
          r.Get("synced", e.synced);
          r.Get("running", e.running);
          r.GetObject(
              "operation", e.operation,
              [](base::JsonObjectReader& ro, cachedCommandOperation& op) {
                ro.Get("type", op.type);
                ro.Get("paths", op.paths);
                ro.Get("files", op.files);
                ro.Get("destination", op.destination);
                ro.Get("started_at", op.started_at);
              },
              "cachedCommandOperation");
        },
        "cachedCommandResult");
    // One malformed entry fails the whole decode; entries read before it are not returned.
    if (!st) return std::unexpected(st.error());
    out[id] = std::move(e);
  }
  return out;
}

commandResultCache::commandResultCache(std::filesystem::path path, base::StructuredLogger* logger,
                                       Clock now)
    : path_(std::move(path)), logger_(logger), now_(std::move(now)) {
  std::lock_guard lock(mu_);
  loadLocked();
  const Time t = now_();
  // An operation cut short by a restart stays for another full period.
  for (auto& [id, e] : entries_) {
    if (e.running && e.operation) e.cached_at = t;
  }
  // Pruning must follow the new time stamps above: an interrupted operation older than the
  // retention period would otherwise be dropped before it was renewed.
  pruneLocked(t);
  saveLocked();
}

// With an empty path the cache lives in memory only, and loading and saving do nothing. A missing
// file is the normal first start and is not logged; other failures are, and leave the map empty.
void commandResultCache::loadLocked() {
  if (path_.empty()) return;
  auto text = base::ReadFile(path_);
  if (!text) {
    if (text.error().is(base::kFileNotFound)) return;
    if (logger_) {
      logger_->Error("agent_command_result_cache_read_failed",
                     {{"error", text.error()}, {"path", path_.string()}});
    }
    return;
  }
  auto entries = DecodeCommandResultCache(*text);
  if (!entries) {
    if (logger_) {
      logger_->Error("agent_command_result_cache_parse_failed",
                     {{"error", entries.error()}, {"path", path_.string()}});
    }
    return;
  }
  entries_ = std::move(*entries);
}

// Writes the whole map each time. After a failure the entries stay in memory, so the next save
// tries them again.
void commandResultCache::saveLocked() {
  if (path_.empty()) return;
  const auto dir = path_.parent_path();
  if (auto r = base::EnsurePrivateDir(dir); !r) {
    if (logger_) {
      logger_->Error("agent_command_result_cache_dir_failed",
                     {{"error", r.error()}, {"path", dir.string()}});
    }
    return;
  }
  const std::string text = EncodeCommandResultCache(entries_);
  if (auto r = base::WriteFileAtomic(path_, text, 0600); !r) {
    // The atomic write can fail while writing the new content or while renaming it into place; the
    // two get separate log events.
    const bool rename = r.error().is(base::kAtomicRenameFailed);
    if (logger_) {
      logger_->Error(rename ? "agent_command_result_cache_rename_failed"
                            : "agent_command_result_cache_write_failed",
                     {{"error", r.error()}, {"path", path_.string()}});
    }
  }
}

// Drops entries by age first, then by number, whether or not they were synced. An entry exactly
// kCommandResultTTL old stays, since the comparison is strict.
void commandResultCache::pruneLocked(Time now) {
  const Time oldest = now - kCommandResultTTL;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.cached_at < oldest; });
  if (entries_.size() <= kCommandResultMax) return;
  std::vector<std::pair<Time, std::string>> ages;
  ages.reserve(entries_.size());
  for (const auto& [id, e] : entries_) ages.emplace_back(e.cached_at, id);
  // Newest first, so the entries from index kCommandResultMax onwards are the oldest ones and are
  // erased.
  std::sort(ages.begin(), ages.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = kCommandResultMax; i < ages.size(); ++i) entries_.erase(ages[i].second);
}

std::vector<AgentCommandResult> commandResultCache::PendingResults() {
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  std::vector<AgentCommandResult> out;
  for (const auto& [id, e] : entries_) {
    if (!e.running && !e.synced) out.push_back(e.result);
  }
  // Oldest report first; the stable sort keeps ascending id order for equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.reported_at < b.reported_at; });
  return out;
}

std::optional<AgentCommandResult> commandResultCache::Lookup(std::string_view id) {
  // Trimming serves only to refuse blank ids; the search below uses the id exactly as given. A
  // running entry's result is returned too.
  if (base::TrimSpace(id).empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second.result;
}

void commandResultCache::Store(AgentCommandResult result, bool synced) {
  std::vector<AgentCommandResult> one;
  one.push_back(std::move(result));
  StoreAll(std::move(one), synced);
}

// Results with a blank id are dropped, and if none remain the file is not touched. The rest share
// one `cached_at` and one save, so a batch costs a single write.
void commandResultCache::StoreAll(std::vector<AgentCommandResult> results, bool synced) {
  std::erase_if(results, [](const auto& r) { return base::TrimSpace(r.id).empty(); });
  if (results.empty()) return;
  std::lock_guard lock(mu_);
  const Time now = now_();
  for (auto& result : results) {
    // PendingResults sorts by this time and MarkSynced compares it, so an unset one is filled in
    // before the result is kept.
    if (result.reported_at == kZeroTime) result.reported_at = now;
    auto& e = entries_[result.id];
    // Read before the entry is overwritten: an id once synced stays synced, so storing its result
    // again with `synced` false does not make it pending. The overwrite also ends the running
    // state and drops the operation.
    const bool was_synced = e.synced;
    e = cachedCommandResult{.result = std::move(result),
                            .cached_at = now,
                            .synced = synced || was_synced,
                            .running = false,
                            .operation = std::nullopt};
  }
  pruneLocked(now);
  saveLocked();
}

// Returns true only for an id not currently remembered. Only the hash is kept, so two ids with
// equal hashes count as one.
bool refusedCommandIds::Add(std::string_view id) {
  const uint64_t h = std::hash<std::string_view>{}(id);
  if (!ids_.insert(h).second) return false;
  order_.push_back(h);
  // `order_` holds the hashes in order of arrival; past the limit the oldest leaves both
  // containers, and its id would count as new again. A repeated id does not move back in the
  // queue.
  if (order_.size() > kMaxRefusedCommandIds) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void commandResultCache::MarkSynced(const std::vector<AgentCommandResult>& results) {
  if (results.empty()) return;
  std::lock_guard lock(mu_);
  bool changed = false;
  for (const auto& r : results) {
    auto it = entries_.find(r.id);
    if (it == entries_.end() || it->second.synced) continue;
    // Status and report time must both match. If a newer result for the same id was stored while
    // the older one was being delivered, the newer one stays pending.
    if (it->second.result.status != r.status || it->second.result.reported_at != r.reported_at) {
      continue;
    }
    it->second.synced = true;
    changed = true;
  }
  // Without a change the file is left alone, which spares a write for repeated confirmations.
  if (!changed) return;
  pruneLocked(now_());
  saveLocked();
}

}  // namespace tavelo::control
