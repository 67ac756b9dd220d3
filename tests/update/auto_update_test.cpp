/*
 * Drives the auto-update state machine through installs, rollbacks, gates and restarts against a
 * sandboxed dpkg, a test package repository and a coordinator double. Time is a manual clock that
 * moves 30 seconds before each step, so minutes of waiting are counted in ticks. A restart is
 * played by dropping one AgentProcess and starting another with a different running version; the
 * state file, the installed package and the received reports live in the fixture and carry over.
 * Tests that resume from the state file call applyPersistedStateOnBoot before the first tick.
 */
#include "update/auto_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/coordinator_client.h"
#include "update/update_fixtures.h"
#include "update/version_rules.h"

namespace tavelo::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Hands out whatever the test last put in cfg, so settings can change while a process runs. Left
// unset, it stands for having no configuration.
class FixedSource : public AutoUpdateConfigSource {
 public:
  std::optional<control::AutoUpdateConfig> cfg;
  std::optional<control::AutoUpdateConfig> GetAutoUpdateConfig() const override { return cfg; }
};

class SwitchHealth : public HealthCheckProvider {
 public:
  std::atomic<bool> healthy{true};
  bool IsHealthy() override { return healthy; }
};

// One agent process: its runtime and the parts it owns, reading the shared update folder.
struct AgentProcess {
  // Members are built in the order they are declared, and runtime comes last because it is given
  // the four parts before it. It is also destroyed first, while those parts still exist.
  AgentProcess(const std::string& running, Clock clk, const std::string& repo_base,
               const std::string& ca, const PackageHostPaths& paths, HostCommands& commands,
               ReportWorker::Poster poster, const AutoUpdateConfigSource& source,
               HealthzStreak& streak, HealthCheckProvider* health, std::function<bool()> mesh,
               base::StructuredLogger* log)
      : state(paths.update_dir / "state.json", clk),
        repo(RepoOptions{repo_base, paths.update_dir, running, ca, clk}),
        installer(paths, commands, state, running, clk),
        reports(std::move(poster), log),
        runtime(AutoUpdateDeps{"node-1", running, clk, source, repo, installer, state, reports,
                               streak, health, std::move(mesh), [] { return uint64_t(8) << 30; },
                               log}) {}
  UpdateStateFile state;
  RepoClient repo;
  PackageInstaller installer;
  ReportWorker reports;
  AutoUpdateRuntime runtime;
};

// Everything here outlives a single agent process. Member order matters: client needs coord's
// address, and paths and commands are made from box, so those come first.
struct MachineFixture : ::testing::Test {
  DpkgSandbox box;
  TempDir tmp;
  TestRepo repo;
  CoordinatorDouble coord;
  std::unique_ptr<control::Client> client =
      std::move(control::Client::Create(coord.url(), "node-token").value());
  ManualClock clock;
  RecordingLog log;
  FixedSource source;
  PackageHostPaths paths = SandboxPaths(box, tmp.path());
  SandboxCommands commands{box};
  HealthzStreak streak;
  SwitchHealth health;
  std::atomic<bool> mesh_open{true};

  void SetUp() override {
    source.cfg = control::AutoUpdateConfig{.enabled = true, .strategy = "auto"};
    // Running 1.0.0, installed for real, with its package in the apt cache for rollback.
    auto old_deb = BuildDeb(tmp.path(), "1.0.0");
    // This install calls dpkg directly and not through `commands`, so commands.CallsOf("dpkg")
    // holds only what the updater ran itself.
    std::vector<std::string> install = {"dpkg"};
    for (auto& a : box.DpkgArgs()) install.push_back(a);
    install.insert(install.end(), {"-i", old_deb.string()});
    ASSERT_EQ(tavelo::testing::Run(install).exit_code, 0);
    std::filesystem::copy_file(old_deb, paths.cache_dirs[0] / old_deb.filename());
  }

  // Builds a process that claims to run version `running`, whatever the sandbox has installed. It
  // does not read the state file by itself; a test that plays a boot calls
  // applyPersistedStateOnBoot next. Reports travel through the real client to the coordinator
  // double.
  std::unique_ptr<AgentProcess> Start(const std::string& running) {
    return std::make_unique<AgentProcess>(
        running, clock.Fn(), repo.base(), repo.ca_pem(), paths, commands,
        [this](std::stop_token st, const control::AutoUpdateResultReport& r) {
          return client->PostAutoUpdateResult(st, r);
        },
        source, streak, &health, [this] { return mesh_open.load(); }, &log);
  }

  // Ticks every 30 s until the state is `want` (or `limit` ticks).
  bool StepUntil(AgentProcess& p, AutoUpdateState want, int limit = 40) {
    // The state is checked before each tick, so nothing moves if it is already `want`. The default
    // of 40 ticks is 20 minutes of clock time; a limit of 15 is 7.5 minutes. A state entered and
    // left within one step is not seen.
    for (int i = 0; i < limit; ++i) {
      if (p.runtime.currentStateForHealthCheck() == want) return true;
      clock.Advance(30s);
      p.runtime.stepAutoUpdate({});
    }
    return p.runtime.currentStateForHealthCheck() == want;
  }
  void Tick(AgentProcess& p, int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(30s);
      p.runtime.stepAutoUpdate({});
    }
  }

  // Every report the coordinator received, as parsed JSON, after the worker has drained.
  std::vector<nlohmann::json> Reports(AgentProcess& p) {
    // Posting happens on the worker, so counting before it is idle could miss reports. `p` only
    // says whose worker to wait for: the list holds the reports of earlier processes in the same
    // test as well.
    EXPECT_TRUE(p.reports.WaitIdle(20s));
    std::vector<nlohmann::json> out;
    for (const auto& r : coord.Requests("POST", "/v1/auto-update/result"))
      out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  static std::vector<std::string> Statuses(const std::vector<nlohmann::json>& reports) {
    std::vector<std::string> out;
    // Joins both fields as "status/detail", for example "failed/download_failed"; a report without
    // a detail ends in the slash.
    for (const auto& r : reports)
      out.push_back(r["status"].get<std::string>() + "/" + r.value("detail", ""));
    return out;
  }
  static size_t Count(const std::vector<std::string>& v, const std::string& s) {
    return std::count(v.begin(), v.end(), s);
  }
};

TEST_F(MachineFixture, InstallsRestartsAndFinishes) {
  // The package is a real one that dpkg can install, since the apply step below runs dpkg on it.
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0"));
  auto a = Start("1.0.0");
  // Idle finds the target; evaluate waits until health has been green for 5 minutes.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kDownload));
  // Each state takes one step here: this tick fetches the package and leaves the runtime ready to
  // apply it.
  Tick(*a);  // download
  EXPECT_EQ(a->runtime.currentStateForHealthCheck(), AutoUpdateState::kApply);
  Tick(*a);  // apply with the real dpkg
  ASSERT_EQ(a->runtime.currentStateForHealthCheck(), AutoUpdateState::kRestarting)
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(box.Installed(), "ii  1.1.0");
  auto st = a->state.Load();
  ASSERT_TRUE(st && *st);
  // The file is one state ahead of the runtime, which is still restarting: it already names the
  // state in which the next process has to resume.
  EXPECT_EQ((*st)->state, "health_check");
  auto a_reports = Statuses(Reports(*a));
  EXPECT_EQ(Count(a_reports, "download/gates_passed"), 1u);
  EXPECT_EQ(Count(a_reports, "apply/download_verified"), 1u);
  EXPECT_EQ(Count(a_reports, "restarting/swap_complete"), 1u);
  // "skipped_unhealthy" while the 5 minutes ran: reported once, not on every evaluate tick.
  EXPECT_EQ(Count(a_reports, "skipped_unhealthy/gate_skip"), 1u);
  // The first process must be gone before the second starts, as both would use the same state
  // file.
  a.reset();

  // The package's scripts restart the agent: the next process runs 1.1.0 and resumes.
  auto b = Start("1.1.0");
  // Without this call the new process would start out idle and not know that an update is waiting
  // for its verdict.
  b->runtime.applyPersistedStateOnBoot();
  EXPECT_EQ(b->runtime.currentStateForHealthCheck(), AutoUpdateState::kHealthCheck);
  EXPECT_TRUE(log.Has("auto_update_state_resumed"));
  // Five green minutes are 10 ticks, so 15 leave some room.
  ASSERT_TRUE(StepUntil(*b, AutoUpdateState::kDone, 15));
  Tick(*b);
  EXPECT_EQ(b->runtime.currentStateForHealthCheck(), AutoUpdateState::kIdle);
  // Load gives a result that holds an optional: the outer part says the read worked, and the inner
  // one is empty once the file has been cleared.
  EXPECT_FALSE(*b->state.Load());
  auto reports = Reports(*b);
  // These counts cover both processes; the success entries can only be matched once each over the
  // whole update.
  auto all = Statuses(reports);
  EXPECT_EQ(Count(all, "success/gate_skip"), 1u);
  EXPECT_EQ(Count(all, "success/healthz_green_5min"), 1u);
  EXPECT_EQ(Count(all, "success/done_idle"), 1u);
  // Key order and content of one report as it went over the wire.
  auto raw = coord.Requests("POST", "/v1/auto-update/result");
  auto done = std::find_if(raw.begin(), raw.end(), [](const auto& r) {
    return r.body.find("healthz_green_5min") != std::string::npos;
  });
  ASSERT_NE(done, raw.end());
  // Compared as text and not as parsed JSON, because parsing would hide a change in key order. The
  // timestamp is 30 seconds back: the report was made on the tick that reached kDone, and one more
  // tick has passed since.
  EXPECT_EQ(done->body,
            "{\"peer_id\":\"node-1\",\"from_version\":\"1.0.0\",\"to_version\":"
            "\"1.1.0\",\"status\":\"success\",\"detail\":\"healthz_green_5min\","
            "\"timestamp\":\"" +
                FormatRFC3339Seconds(clock() - 30s) + "\"}");
  EXPECT_EQ(done->Header("Authorization"), "Bearer node-token");
  // Empty optional keys are left out.
  EXPECT_EQ(control::ToJson(control::AutoUpdateResultReport{"node-1", "", "", "failed", "", ""}),
            "{\"peer_id\":\"node-1\",\"status\":\"failed\"}");
}

TEST_F(MachineFixture, InstallWithoutRestartIsAFailure) {
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0"));
  auto a = Start("1.0.0");
  // The same process goes on from restarting into the health check, which a real package restart
  // would have prevented.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kHealthCheck));
  // Nothing restarted the agent: after the health window it still runs 1.0.0.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kIdle, 15));
  // Health stays green throughout, so the failure comes from the running version still being 1.0.0
  // and not from a bad health result.
  EXPECT_EQ(a->runtime.lastStatus(), "failed");
  EXPECT_FALSE(*a->state.Load());
  auto all = Statuses(Reports(*a));
  EXPECT_EQ(Count(all, "success/gate_skip"), 0u);
  EXPECT_EQ(Count(all, "failed/apply_not_restarted"), 1u);
}

TEST_F(MachineFixture, UnhealthyVersionIsRolledBackAndNotRetried) {
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0"));
  auto a = Start("1.0.0");
  // Stops right after the install, with 1.1.0 in place and the state file written for the next
  // process.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kRestarting));
  a.reset();

  auto b = Start("1.1.0");
  b->runtime.applyPersistedStateOnBoot();
  // Set after the boot call, so the new version resumes its health check first and turns red on
  // the ticks that follow.
  health.healthy = false;
  // unhealthy, unhealthy, healthy, unhealthy, unhealthy: no rollback yet.
  Tick(*b, 2);
  health.healthy = true;
  Tick(*b);
  health.healthy = false;
  Tick(*b, 2);
  // Four of the five results were red, but the green one in the middle restarted the count, so the
  // longest run is two.
  EXPECT_EQ(b->runtime.currentStateForHealthCheck(), AutoUpdateState::kHealthCheck);
  Tick(*b);  // the third in a row
  // The rollback ran within the same tick: the state shows kRollback and the old package is
  // already back.
  EXPECT_EQ(b->runtime.currentStateForHealthCheck(), AutoUpdateState::kRollback);
  EXPECT_EQ(box.Installed(), "ii  1.0.0");  // dpkg -i of the cached 1.0.0 package
  auto st = b->state.Load();
  ASSERT_TRUE(st && *st);
  // Left in the file for the next process, which finds it at boot, confirms the rollback and
  // clears it.
  EXPECT_EQ((*st)->state, "rolled_back");
  auto all = Statuses(Reports(*b));
  EXPECT_EQ(Count(all, "rolled_back/gate_skip"), 1u);
  EXPECT_EQ(Count(all, "rolled_back/healthz_red_3x"), 1u);
  b.reset();

  // The old version starts again and confirms the rollback.
  health.healthy = true;
  auto c = Start("1.0.0");
  c->runtime.applyPersistedStateOnBoot();
  EXPECT_FALSE(*c->state.Load());
  auto reports = Reports(*c);
  ASSERT_FALSE(reports.empty());
  // Reports are listed in the order received, so the last one is from this boot. Its versions are
  // the reverse of the update's: from 1.1.0 back to 1.0.0.
  EXPECT_EQ(reports.back()["detail"], "rolled_back_boot_confirmed");
  EXPECT_EQ(reports.back()["from_version"], "1.1.0");
  EXPECT_EQ(reports.back()["to_version"], "1.0.0");
  // The repository still offers 1.1.0; long after the cooldown it is not tried again.
  size_t evaluations = Count(Statuses(Reports(*c)), "evaluate/target_available");
  // A jump of 25 hours rules out the cooldown as the reason for staying idle. The 6 ticks after it
  // give the runtime several chances to pick the version up again.
  clock.Advance(25h);
  Tick(*c, 6);
  EXPECT_EQ(c->runtime.currentStateForHealthCheck(), AutoUpdateState::kIdle);
  EXPECT_EQ(box.Installed(), "ii  1.0.0");
  EXPECT_EQ(Count(Statuses(Reports(*c)), "evaluate/target_available"), evaluations);
}

TEST_F(MachineFixture, DigestMismatchBacksOff) {
  auto deb = BuildDeb(tmp.path(), "1.1.0");
  // The repository announces a digest of the right length, 64 hex digits, that does not belong to
  // the package, so the download succeeds as a transfer but fails its check.
  repo.Publish("1.1.0", deb, std::string(64, 'b'));
  auto a = Start("1.0.0");
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kDownload));
  Tick(*a);
  // Back to idle and not on to kApply: the file that failed the check never reaches dpkg.
  EXPECT_EQ(a->runtime.currentStateForHealthCheck(), AutoUpdateState::kIdle);
  EXPECT_EQ(a->runtime.lastStatus(), "failed");
  EXPECT_TRUE(log.Has("auto_update_download_failed"));
  // Counted at the server, so a repeated fetch shows even if the runtime reported nothing about
  // it.
  size_t downloads = repo.server().Requests("GET", "/mesh/pool/" + deb.filename().string()).size();
  EXPECT_EQ(downloads, 1u);
  // 14 minutes of ticks: no new attempt, not even an evaluate step.
  Tick(*a, 28);
  // The 28 ticks above reach 14 minutes after the failure and the 10 allowed at the end reach 19,
  // so the new attempt must fall between the two.
  EXPECT_EQ(repo.server().Requests("GET", "/mesh/pool/" + deb.filename().string()).size(), 1u);
  auto all = Statuses(Reports(*a));
  EXPECT_EQ(Count(all, "failed/gate_skip"), 1u);
  EXPECT_EQ(Count(all, "failed/download_failed"), 1u);
  // After the back-off it is asked for again.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kDownload, 10));
}

TEST_F(MachineFixture, GatesHoldBackAndThrottleTheirReports) {
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0"));
  // A window that opens an hour from now (local clock) is closed now.
  time_t t = std::chrono::system_clock::to_time_t(clock());
  struct tm local {};
  localtime_r(&t, &local);
  // Minutes since local midnight, because the window is written in local time.
  int m = local.tm_hour * 60 + local.tm_min;
  auto hhmm = [](int x) {
    // Wraps past midnight. At 23:30, m is 1410: m + 60 is 1470, which becomes 30 and prints
    // "00:30", and m + 120 prints "01:30".
    x %= 1440;
    return fmt::format("{:02d}:{:02d}", x / 60, x % 60);
  };
  source.cfg->window = hhmm(m + 60) + "-" + hhmm(m + 120);
  auto a = Start("1.0.0");
  // 110 ticks stop about 5 minutes short of the opening, so the window is closed for the whole
  // run.
  Tick(*a, 110);  // 55 minutes
  auto all = Statuses(Reports(*a));
  // Every evaluate step failed on the window after the health window passed; its status went
  // out once per 10 minutes.
  EXPECT_GE(Count(all, "skipped_window/gate_skip"), 5u);
  // Some 50 minutes remain after the first 5 of health, and at one report per 10 minutes that
  // makes 5, or 6 when both ends are counted.
  EXPECT_LE(Count(all, "skipped_window/gate_skip"), 6u);
  // Reports of a found target are not held back like the window status, so they show how often the
  // evaluate step really ran.
  EXPECT_GE(Count(all, "evaluate/target_available"), 50u);
  EXPECT_EQ(Count(all, "download/gates_passed"), 0u);

  // Open the window; the mesh is busy: a new status, reported at once.
  source.cfg->window.clear();
  // Ticks are skipped here on purpose: the clock jumps without a step, so nothing is evaluated
  // between the old settings and the new ones.
  clock.Advance(3min);  // past the memo, so the cleared window reaches the target
  mesh_open = false;
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0"));
  // The memoised target keeps its old window until a fresh fetch builds a new one.
  Tick(*a, 4);
  auto after = Statuses(Reports(*a));
  // Exactly one: the recent window reports do not delay it, and later busy results within these 2
  // minutes are not sent again.
  EXPECT_EQ(Count(after, "skipped_mesh_busy/gate_skip"), 1u);
  mesh_open = true;
  // With the mesh free again nothing else holds the update back, so 4 ticks are enough.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kDownload, 4));
}

TEST_F(MachineFixture, PackageForAnotherArchitectureIsRefused) {
  // Named for this build's architecture by the repository, built for another inside:
  // dpkg-deb's fields tell.
  auto wrong = BuildDeb(tmp.path(), "1.1.0", kOtherArch);
  // The copy takes the file name expected for this architecture and sits in a subdirectory of its
  // own, away from the packages built in tmp.
  auto disguised = tmp.path() / "pool" / PackageFileName("1.1.0");
  std::filesystem::create_directories(disguised.parent_path());
  std::filesystem::copy_file(wrong, disguised);
  repo.Publish("1.1.0", disguised);
  auto a = Start("1.0.0");
  // The download passes, since the repository publishes the digest of this very file; only the
  // apply step looks inside the package.
  ASSERT_TRUE(StepUntil(*a, AutoUpdateState::kApply));
  Tick(*a);
  EXPECT_EQ(a->runtime.currentStateForHealthCheck(), AutoUpdateState::kIdle);
  EXPECT_EQ(a->runtime.lastStatus(), "failed");
  EXPECT_EQ(box.Installed(), "ii  1.0.0");
  EXPECT_FALSE(*a->state.Load());  // cleared after the failed apply
  // Refused before dpkg was called at all, so there was no half-finished install to undo.
  EXPECT_TRUE(commands.CallsOf("dpkg").empty());
  // The attempt counts: the cooldown holds off the next one.
  Tick(*a, 4);
  // The cooldown status replaces "failed", which shows that the runtime evaluated again and was
  // turned away.
  EXPECT_EQ(a->runtime.lastStatus(), "skipped_cooldown");
}

TEST_F(MachineFixture, IdleChecksAgainstTheSettings) {
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0"));
  // Each case is judged after a single tick of a new process. The repository offers 1.1.0
  // throughout, so the outcome depends on the settings and the running version: a rollout to 2.0.0
  // does not match the offer, a running 2.0.0 may go down only when the rollout names 1.1.0, and a
  // pin at 1.1.0 stops the update while one at 1.0.9 does not. A running "1.1" ranks equal to
  // 1.1.0 but is spelled differently, and still evaluates.
  struct Case {
    std::string name;
    control::AutoUpdateConfig cfg;
    std::string running;
    std::string want_status;  // "" : nothing recorded
    bool evaluates;
  } cases[] = {
      {"disabled", {.enabled = false, .strategy = "auto"}, "1.0.0", "", false},
      {"manual", {.enabled = true, .strategy = "manual"}, "1.0.0", "", false},
      {"rollout mismatch",
       {.enabled = true,
        .strategy = "auto",
        .current_rollout_id = "r1",
        .rollout_target_version = "2.0.0"},
       "1.0.0",
       "skipped_rollout_mismatch",
       false},
      {"dry run",
       {.enabled = true, .strategy = "auto", .current_rollout_id = "r1", .rollout_dry_run = true},
       "1.0.0",
       "dry_run",
       false},
      {"downgrade", {.enabled = true, .strategy = "auto"}, "2.0.0", "skipped_downgrade", false},
      {"downgrade the rollout asks for",
       {.enabled = true, .strategy = "auto", .rollout_target_version = "1.1.0"},
       "2.0.0",
       "",
       true},
      {"pinned at the target",
       {.enabled = true, .strategy = "auto", .pinned_version = "1.1.0"},
       "1.0.0",
       "skipped_pin",
       false},
      {"pinned below",
       {.enabled = true, .strategy = "auto", .pinned_version = "1.0.9"},
       "1.0.0",
       "",
       true},
      {"same version", {.enabled = true, .strategy = "auto"}, "1.1.0", "", false},
      {"same by order, other text", {.enabled = true, .strategy = "auto"}, "1.1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.cfg = c.cfg;
    // A new process per case starts with an empty last status, so "" proves that this tick
    // recorded nothing.
    auto p = Start(c.running);
    Tick(*p);
    EXPECT_EQ(p->runtime.lastStatus(), c.want_status);
    // One tick only: a second one would carry out the evaluate step and could leave the state this
    // line looks for.
    EXPECT_EQ(p->runtime.currentStateForHealthCheck() == AutoUpdateState::kEvaluate, c.evaluates);
  }
}

TEST_F(MachineFixture, StartUpResolvesTheStateFile) {
  // Opens the same path that each process uses, so the test can plant a state before the boot.
  UpdateStateFile file(paths.update_dir / "state.json", clock.Fn());
  // Times are written relative to the manual clock, which does not move in this test, so the ages
  // are exact.
  auto stamp = [&](auto ago) { return FormatRFC3339Seconds(clock() - ago); };
  // The two health check ages, 30 and 61 minutes, lie on either side of the limit for resuming.
  // The version case is recent enough but names 1.2.0 while the process runs 1.1.0. An apply entry
  // never resumes; its age only decides whether the file stays.
  struct Case {
    std::string name;
    PersistedAutoUpdateState st;
    AutoUpdateState want;
    bool file_stays;
    std::string log;
  } cases[] = {
      {"recent health check",
       {"health_check", "1.0.0", "1.1.0", stamp(30min), ""},
       AutoUpdateState::kHealthCheck,
       true,
       "auto_update_state_resumed"},
      {"stale health check",
       {"health_check", "1.0.0", "1.1.0", stamp(61min), ""},
       AutoUpdateState::kIdle,
       false,
       "auto_update_state_stale"},
      {"other version",
       {"health_check", "1.0.0", "1.2.0", stamp(1min), ""},
       AutoUpdateState::kIdle,
       false,
       "auto_update_state_version_mismatch"},
      {"apply, recent",
       {"apply", "1.0.0", "1.1.0", stamp(1min), stamp(1min)},
       AutoUpdateState::kIdle,
       true,
       ""},
      {"apply, old",
       {"apply", "1.0.0", "1.1.0", stamp(2h), stamp(2h)},
       AutoUpdateState::kIdle,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file.Write(c.st));
    auto p = Start("1.1.0");
    p->runtime.applyPersistedStateOnBoot();
    EXPECT_EQ(p->runtime.currentStateForHealthCheck(), c.want);
    EXPECT_EQ(std::filesystem::exists(file.path()), c.file_stays);
    // The log is shared by all cases and not emptied between them. The expected event names
    // differ, so an earlier case cannot satisfy a later one.
    if (!c.log.empty()) EXPECT_TRUE(log.Has(c.log));
    (void)file.Clear();
  }
  WriteFile(file.path(), "{not json");
  auto p = Start("1.1.0");
  p->runtime.applyPersistedStateOnBoot();
  EXPECT_TRUE(log.Has("auto_update_state_load_error"));
  // A file that cannot be parsed is reported and left in place, unlike a stale one, which is
  // removed.
  EXPECT_TRUE(std::filesystem::exists(file.path()));
}

TEST(AutoUpdateLoopTest, DisabledLocallyNeverApplies) {
  RecordingLog log;
  HealthzStreak streak;
  FixedSource source;
  AutoUpdateLoop loop(
      {.enabled = false, .node_id = "n1"}, source,
      [](std::stop_token, const control::AutoUpdateResultReport&) -> Result<void> { return {}; },
      streak, nullptr, [] { return true; }, &log);
  // An empty stop token can never request a stop, so Run returning at all shows that the local
  // setting ended the loop. Were the setting ignored, the test would hang here instead of failing.
  loop.Run({});
  EXPECT_TRUE(log.Has("auto_update_disabled_by_local_policy"));
  EXPECT_FALSE(loop.Applying());
}

}  // namespace
}  // namespace tavelo::update
