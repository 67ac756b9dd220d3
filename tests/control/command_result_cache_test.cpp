/*
 * Runs the cache of command results against real files and a clock moved by hand. A result enters
 * through Store, is offered by PendingResults until MarkSynced names that same result, and stays
 * available to Lookup until it is more than a day old or newer results push it out. Memory is
 * mirrored to a JSON file, so building another cache on the same path acts out a restart. When the
 * folder is refused, the cache logs why and goes on answering from memory.
 */
#include "control/command_result_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

int Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The text must be a valid RFC 3339 time, because the parse result is dereferenced without a
// check.
Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A clock the test moves.
struct FakeClock {
  Time now = At("2026-03-01T10:00:00Z");
  // The returned function holds a pointer to this object, so the FakeClock must outlive the cache
  // that uses it. A change to now is seen at the next reading.
  commandResultCache::Clock fn() {
    return [this] { return now; };
  }
};

// Left at kZeroTime, the report time is filled in by Store with the current time.
AgentCommandResult Failed(std::string id, Time at = kZeroTime) {
  return {.id = std::move(id),
          .type = "reboot",
          .status = "failed",
          .error = "unsupported command type \"reboot\"",
          .reported_at = at};
}

// Keeps the order of the input, so comparing with ElementsAre checks the order of pending results
// as well as their ids.
std::vector<std::string> Ids(const std::vector<AgentCommandResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

TEST(CommandResultCachePath, FollowsTheStoreThenIdentityThenStateFolderRule) {
  TempDir tmp;
  const auto state = tmp / "state";
  // This folder exists, and state/new can be made inside it, so both serve as system folder.
  // /nonexistent-hb/tavelo has no parent and is passed over.
  std::filesystem::create_directories(state);
  // The store path comes first. If it names a .db or .json file, the identity's folder is used;
  // otherwise it is the folder itself, trimmed and cleaned, so " /srv//y/../z " gives /srv/z. With
  // neither path set, the choice goes from the system folder to TMPDIR and last to /tmp.
  struct Case {
    const char* name;
    std::string store, identity, system_dir, tmpdir;
    std::string want;
  } cases[] = {
      {"store_db_uses_identity_folder", "/srv/agent.db", "/etc/tavelo/identity.json", "", "",
       "/etc/tavelo/agent_command_results.json"},
      {"store_json_uses_identity_folder", " /srv/a.json ", "/etc/t/id.json", "", "",
       "/etc/t/agent_command_results.json"},
      {"store_folder_trailing_slash", "/srv/x/", "/etc/tavelo/identity.json", "", "",
       "/srv/x/agent_command_results.json"},
      {"store_folder_cleaned", " /srv//y/../z ", "", "", "", "/srv/z/agent_command_results.json"},
      {"identity_without_folder", "", "identity.json", "", "", "agent_command_results.json"},
      {"system_folder_first", "", "", state.string(), "/scratch",
       (state / "agent_command_results.json").string()},
      {"system_folder_makeable", "", "", (state / "new").string(), "",
       (state / "new" / "agent_command_results.json").string()},
      {"tmpdir_when_system_folder_unusable", "", "", "/nonexistent-hb/tavelo", "/scratch/",
       "/scratch/tavelo/agent_command_results.json"},
      {"tmp_when_nothing_else", "", "", "/nonexistent-hb/tavelo", "",
       "/tmp/tavelo/agent_command_results.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg;
    cfg.StorePath = c.store;
    cfg.IdentityPath = c.identity;
    StateFolders folders{.system_dir = c.system_dir, .env = {{"TMPDIR", c.tmpdir}}};
    EXPECT_EQ(commandResultCachePath(cfg, folders).string(), c.want);
  }
}

TEST(CommandResultCache, ReportsUntilTheSameResultIsAcknowledgedAndKeepsItAcrossRestarts) {
  TempDir tmp;
  FakeClock clock;
  const auto path = tmp / "state" / "agent_command_results.json";
  {
    commandResultCache cache(path, nullptr, clock.fn());
    // Construction already creates the folder and writes an empty object, so problems with the
    // path show up before the first result.
    EXPECT_EQ(ReadFile(path), "{}");
    EXPECT_EQ(Mode(path.parent_path()), 0700);
    EXPECT_EQ(Mode(path), 0600);

    // Stored as c2, c1, c3, so the order expected below cannot be the order of insertion.
    cache.Store(Failed("c2", At("2026-03-01T09:00:00.5Z")), false);
    cache.Store(Failed("c1", At("2026-03-01T08:00:00Z")), false);
    cache.Store(Failed("c3"), false);  // stamped now
    EXPECT_THAT(Ids(cache.PendingResults()), ElementsAre("c1", "c2", "c3"));

    // Another status or report time is not an acknowledgement of this result.
    auto other = Failed("c1", At("2026-03-01T08:00:00Z"));
    other.status = "succeeded";
    // The second entry is only half a second off the stored c2, and that is enough to keep it
    // pending: report times are compared with their fraction.
    cache.MarkSynced({other, Failed("c2", At("2026-03-01T09:00:00Z"))});
    EXPECT_THAT(Ids(cache.PendingResults()), ElementsAre("c1", "c2", "c3"));

    cache.MarkSynced({Failed("c1", At("2026-03-01T08:00:00Z"))});
    EXPECT_THAT(Ids(cache.PendingResults()), ElementsAre("c2", "c3"));
    ASSERT_TRUE(cache.Lookup("c1"));  // still answers a repeated command
    EXPECT_FALSE(cache.Lookup(" c1"));
    EXPECT_EQ(cache.Lookup("c3")->reported_at, clock.now);
  }
  // The file as another reader sees it: ids in order, two-space indentation, UTC times.
  const std::string head =
      "{\n"
      "  \"c1\": {\n"
      "    \"result\": {\n"
      "      \"id\": \"c1\",\n"
      "      \"type\": \"reboot\",\n"
      "      \"status\": \"failed\",\n"
      "      \"error\": \"unsupported command type \\\"reboot\\\"\",\n"
      "      \"reported_at\": \"2026-03-01T08:00:00Z\"\n"
      "    },\n"
      "    \"cached_at\": \"2026-03-01T10:00:00Z\",\n"
      "    \"synced\": true\n"
      "  },\n"
      "  \"c2\": {\n"
      "    \"result\": {\n";
  // c1 stays in the file after its acknowledgement, marked as synced. Its cached_at is the time of
  // storing, 10:00, not the report time of 08:00.
  EXPECT_EQ(ReadFile(path).substr(0, head.size()), head);
  EXPECT_NE(ReadFile(path).back(), '\n');

  clock.now += 1h;
  LogCapture log;
  // The first cache is gone by now, so everything this one knows comes from the file. One hour is
  // well inside the one-day limit, so nothing expires on loading.
  commandResultCache again(path, &log, clock.fn());
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_THAT(Ids(again.PendingResults()), ElementsAre("c2", "c3"));
  // Storing an acknowledged id again keeps the acknowledgement.
  again.Store(Failed("c1", At("2026-03-01T11:00:00Z")), false);
  EXPECT_THAT(Ids(again.PendingResults()), ElementsAre("c2", "c3"));
}

TEST(CommandResultCache, ExpiresAfterADayAndKeepsTheNewest256) {
  TempDir tmp;
  FakeClock clock;
  commandResultCache cache(tmp / "c.json", nullptr, clock.fn());
  cache.Store(Failed("old"), false);
  clock.now += 1s;
  cache.Store(Failed("day"), false);
  clock.now += 24h;  // "day" is exactly 24 h old, "old" a second more
  EXPECT_FALSE(cache.Lookup("old"));
  EXPECT_TRUE(cache.Lookup("day"));

  // The millisecond steps give every entry its own age, so it is clear which is oldest. The first
  // step takes "day" past 24 h; of the 257 new entries n0 is then the one too many, leaving n1 to
  // n256.
  for (int i = 0; i < 257; ++i) {
    clock.now += 1ms;
    cache.Store(Failed("n" + std::to_string(i)), false);
  }
  EXPECT_EQ(cache.PendingResults().size(), 256u);
  EXPECT_FALSE(cache.Lookup("day"));
  EXPECT_FALSE(cache.Lookup("n0"));
  EXPECT_TRUE(cache.Lookup("n1"));
  EXPECT_TRUE(cache.Lookup("n256"));
  auto file = nlohmann::json::parse(ReadFile(tmp / "c.json"));
  EXPECT_EQ(file.size(), 256u);
}

TEST(CommandResultCache, RunningEntriesSurviveARestartWithAFreshAgeAndAreNeverReported) {
  TempDir tmp;
  const auto path = tmp / "c.json";
  // Both entries are dated more than nine days before the clock's start, far past the one-day
  // limit. They differ in the running flag, which is what saves "op" while "stale" is dropped.
  WriteFile(path, R"({"op":{"result":{"id":"op","type":"collect_logs","status":"running",)"
                  R"("reported_at":"2026-02-20T00:00:00Z"},"cached_at":"2026-02-20T00:00:00Z",)"
                  R"("synced":false,"running":true,"operation":{"type":"collect_logs",)"
                  R"("paths":["/var/log"],"started_at":"2026-02-20T00:00:00+01:00"}},)"
                  R"("stale":{"result":{"id":"stale","type":"x","status":"failed",)"
                  R"("reported_at":"2026-02-20T00:00:00Z"},"cached_at":"2026-02-20T00:00:00Z",)"
                  R"("synced":false}})");
  FakeClock clock;
  commandResultCache cache(path, nullptr, clock.fn());
  EXPECT_TRUE(cache.PendingResults().empty());
  EXPECT_FALSE(cache.Lookup("stale"));
  ASSERT_TRUE(cache.Lookup("op"));
  auto file = nlohmann::json::parse(ReadFile(path));
  // Loading gives the running entry the current time as its age and writes the file back, so the
  // day starts anew at each restart.
  EXPECT_EQ(file["op"]["cached_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(file["op"]["running"], true);
  EXPECT_EQ(file["op"]["operation"]["paths"], nlohmann::json::array({"/var/log"}));
  // Midnight at +01:00 is 23:00 UTC on the day before; times are written in UTC whatever offset
  // they were read with.
  EXPECT_EQ(file["op"]["operation"]["started_at"], "2026-02-19T23:00:00Z");
  EXPECT_FALSE(file.contains("stale"));
}

TEST(CommandResultCache, ABrokenFileIsReportedOnceAndReplaced) {
  TempDir tmp;
  FakeClock fixed;
  const auto path = tmp / "c.json";
  // Three ways to be broken: text that is not JSON, a field of the wrong type, and JSON that is
  // not an object.
  for (const char* text : {"{not json", R"({"a":{"synced":"yes"}})", "[]"}) {
    SCOPED_TRACE(text);
    WriteFile(path, text);
    LogCapture log;
    commandResultCache cache(path, &log, fixed.fn());
    EXPECT_THAT(log.Messages(), ElementsAre("agent_command_result_cache_parse_failed"));
    EXPECT_EQ(log.Find("agent_command_result_cache_parse_failed")["path"], path.string());
    EXPECT_EQ(ReadFile(path), "{}");
  }
  // A JSON null is read as an empty cache, not as damage, so nothing is logged.
  WriteFile(path, "null");
  LogCapture log;
  commandResultCache cache(path, &log, fixed.fn());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(CommandResultCache, BlankIdsAreNeverStored) {
  TempDir tmp;
  FakeClock fixed;
  const auto path = tmp / "c.json";
  commandResultCache cache(path, nullptr, fixed.fn());
  // The constructor has just written the file; removing it makes a write by the calls below
  // visible.
  std::filesystem::remove(path);
  cache.Store(Failed(""), false);
  cache.Store(Failed(" \t"), false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(cache.PendingResults().empty());
  EXPECT_FALSE(cache.Lookup(" \t"));
}

// The cache is never written into a folder that someone else could change under it.
TEST(CommandResultCache, RefusesFoldersOthersCanWriteOrSwap) {
  TempDir tmp;
  FakeClock fixed;
  std::filesystem::create_directories(tmp / "real");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* error_part;
  } cases[] = {
      {"world_writable",
       [](const auto& d) {
         // The mode is set by chmod because that of a new folder depends on the umask. The sticky
         // bit, as on /tmp, does not make a world-writable folder acceptable.
         std::filesystem::create_directory(d);
         ::chmod(d.c_str(), 01777);
       },
       "writable by group or others"},
      {"group_writable",
       [](const auto& d) {
         std::filesystem::create_directory(d);
         ::chmod(d.c_str(), 0770);
       },
       "writable by group or others"},
      {"other_owner",
       [](const auto& d) {
         std::filesystem::create_directory(d);
         ::chmod(d.c_str(), 0700);
         // Giving a folder to another uid needs root or the matching capability, so this case
         // passes only where the test has it.
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       "is owned by uid 65534"},
      {"symlink",
       [&](const auto& d) { std::filesystem::create_directory_symlink(tmp / "real", d); },
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp / c.name;
    c.prepare(dir);
    LogCapture log;
    commandResultCache cache(dir / "agent_command_results.json", &log, fixed.fn());
    cache.Store(Failed("c1"), false);
    // One event comes from the write at construction and one from Store: the folder is checked at
    // each write, not once.
    EXPECT_EQ(log.Count("agent_command_result_cache_dir_failed"), 2u);
    auto line = log.Find("agent_command_result_cache_dir_failed");
    EXPECT_EQ(line["path"], dir.string());
    EXPECT_THAT(line["error"].get<std::string>(), ::testing::HasSubstr(c.error_part));
    EXPECT_FALSE(std::filesystem::exists(dir / "agent_command_results.json"));
    // Memory still answers.
    EXPECT_TRUE(cache.Lookup("c1"));
  }
  // The symlink pointed here, so an empty folder shows that nothing was written through it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "real"));
}

TEST(CommandResultCache, AFailedWriteKeepsThePreviousFile) {
  TempDir tmp;
  FakeClock fixed;
  const auto path = tmp / "c.json";
  commandResultCache cache(path, nullptr, fixed.fn());
  // A folder where the file should be: the rename over it fails and nothing else changes.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  LogCapture log;
  // Construction first tries to read the folder as a file and then to rename a fresh file over it.
  // Both steps fail, and each is logged once.
  commandResultCache broken(path, &log, fixed.fn());
  EXPECT_EQ(log.Count("agent_command_result_cache_read_failed"), 1u);
  EXPECT_EQ(log.Count("agent_command_result_cache_rename_failed"), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++files;
  }
  // The one entry is the folder at c.json; a leftover temporary file would make it two.
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace tavelo::control
