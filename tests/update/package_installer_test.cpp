/*
 * Runs package swaps and rollbacks against a sandboxed dpkg and checks what they leave in the dpkg
 * database, the state file, the package caches and the log. The usual order is to install 1.0.0,
 * put a rollback artifact where the installer looks, stage the new package and apply it; the state
 * file written by the apply then tells a rollback which version to return to. Commands issued by
 * the installer go through a recorder, so tests can compare exact command lines. Files and folders
 * under paths decide whether a command runs as a child or as a systemd unit.
 */
#include "update/package_installer.h"

#include <gtest/gtest.h>

#include <set>

#include "update/repo_manifest.h"
#include "update/update_fixtures.h"

namespace tavelo::update {
namespace {

using namespace testing;

// Holds an fcntl write lock on a file, as dpkg does, from another process, until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file) : ready_(file.string() + ".held") {
    // A separate process is needed because POSIX record locks never conflict within one process,
    // so a lock taken by the test itself would be invisible to its own probe. The child opens the
    // file for appending, which creates it if missing, and makes the marker file only after it has
    // the lock.
    auto child =
        base::ChildProcess::Start("python3", {"-c",
                                              "import fcntl,os,sys,time\n"
                                              "f=open(sys.argv[1],'a')\n"
                                              "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                              "open(sys.argv[2],'w').close()\n"
                                              "sys.stdin.read() if False else time.sleep(600)\n",
                                              file.string(), ready_});
    EXPECT_TRUE(child);
    pid_ = child->pid();
    child_.emplace(std::move(*child));
    // Without this wait a test could probe before the child has the lock and see it free.
    EXPECT_TRUE(tavelo::testing::WaitFor([&] { return std::filesystem::exists(ready_); }));
  }
  // Killing the child makes the kernel drop its lock. Waiting for its exit means the lock is gone
  // when the destructor returns, so a test can expect a free lock right after the scope.
  ~LockHolder() {
    ::kill(pid_, SIGKILL);
    (void)child_->Wait(std::stop_token{});
  }

 private:
  std::string ready_;
  pid_t pid_ = -1;
  std::optional<base::ChildProcess> child_;
};

// Members are initialised in the order they stand: paths needs box and tmp, state needs paths and
// clock, and installer needs paths, commands, state and clock. That order must be kept when a
// member is added.
struct InstallerFixture : ::testing::Test {
  DpkgSandbox box;
  TempDir tmp;
  PackageHostPaths paths = SandboxPaths(box, tmp.path());
  SandboxCommands commands{box};
  ManualClock clock;
  UpdateStateFile state{paths.update_dir / "state.json", clock.Fn()};
  RecordingLog log;
  PackageInstaller installer{paths, commands, state, "1.0.0", clock.Fn()};

  // Calls dpkg directly and not through commands, so this setup step does not show up in CallsOf.
  // The ASSERT ends only this helper; the calling test goes on.
  void InstallForReal(const std::filesystem::path& deb) {
    auto r = tavelo::testing::Run([&] {
      std::vector<std::string> a = {"dpkg"};
      for (auto& x : box.DpkgArgs()) a.push_back(x);
      a.push_back("-i");
      a.push_back(deb.string());
      return a;
    }());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void Stage(const std::filesystem::path& deb) {
    std::filesystem::create_directories(paths.update_dir);
    std::filesystem::copy_file(deb, installer.stagedPath(),
                               std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(InstallerFixture, LockProbeSeesDpkgStyleLocks) {
  EXPECT_FALSE(installer.dpkgLockHeld());  // no lock file exists
  WriteFile(paths.lock_files[0], "");
  WriteFile(paths.lock_files[1], "");
  {
    // The first file that opens decides, so a held second file behind a free first is free.
    LockHolder second(paths.lock_files[1]);
    EXPECT_FALSE(installer.dpkgLockHeld());
    LockHolder first(paths.lock_files[0]);
    EXPECT_TRUE(installer.dpkgLockHeld());
  }
  EXPECT_FALSE(installer.dpkgLockHeld());
  // With the first two files gone the probe has to go on to the third.
  std::filesystem::remove(paths.lock_files[0]);
  std::filesystem::remove(paths.lock_files[1]);
  WriteFile(paths.lock_files[2], "");
  LockHolder only(paths.lock_files[2]);
  EXPECT_TRUE(installer.dpkgLockHeld());
  // The probe is read-only: a file that can't be written still tells.
  ::chmod(paths.lock_files[2].c_str(), 0444);
  EXPECT_TRUE(installer.dpkgLockHeld());
}

TEST_F(InstallerFixture, AppliesWithRealDpkgAndKeepsASnapshot) {
  auto old_deb = BuildDeb(tmp.path(), "1.0.0");
  InstallForReal(old_deb);
  // The apply needs a package of the running version to go back to, and this copy is the one it
  // snapshots; the digest check below tells it from the staged 1.1.0.
  std::filesystem::copy_file(old_deb, paths.cache_dirs[0] / old_deb.filename());
  Stage(BuildDeb(tmp.path(), "1.1.0"));

  ASSERT_TRUE(installer.applySwapForOS({}, "1.1.0", &log))
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(box.Installed(), "ii  1.1.0");
  EXPECT_EQ(ReadFile(box.root / "opt/tavelo/version"), "1.1.0\n");
  EXPECT_EQ(Sha256Of(installer.snapshotPath()), Sha256Of(old_deb));
  auto st = state.Load();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->state, "health_check");
  EXPECT_EQ((*st)->from_version, "1.0.0");
  EXPECT_EQ((*st)->to_version, "1.1.0");
  EXPECT_TRUE(log.Has("auto_update_from_deb_snapshot"));
  EXPECT_TRUE(log.Has("auto_update_dpkg_installed"));
  EXPECT_EQ(commands.CallsOf("dpkg"),
            std::vector<std::string>{"run dpkg -i " + installer.stagedPath().string()});
}

TEST_F(InstallerFixture, ASecondUpdateFindsTheFirstOnesPackageAsItsRollbackArtifact) {
  auto old_deb = BuildDeb(tmp.path(), "1.0.0");
  InstallForReal(old_deb);
  std::filesystem::copy_file(old_deb, paths.cache_dirs[0] / old_deb.filename());
  std::filesystem::create_directories(paths.cache_dirs[1]);
  // Neither 0.8.0 nor the text file belongs to the coming updates, but only the first is named
  // like a package, so the cleanup may take it and must leave the other.
  const auto stale = paths.cache_dirs[1] / PackageFileName("0.8.0");
  const auto foreign = paths.cache_dirs[1] / "notes.txt";
  WriteFile(stale, "old");
  WriteFile(foreign, "kept");
  Stage(BuildDeb(tmp.path(), "1.1.0"));
  ASSERT_TRUE(installer.applySwapForOS({}, "1.1.0", &log));

  // The agent now runs 1.1.0, which apt never cached; its own package must still be found.
  UpdateStateFile next_state{paths.update_dir / "state.json", clock.Fn()};
  // Stands for the restarted agent: same folders and state file, but 1.1.0 as the running version,
  // so the artifact it needs is now 1.1.0.
  PackageInstaller next{paths, commands, next_state, "1.1.0", clock.Fn()};
  EXPECT_FALSE(next.findCachedDEB({}, "1.1.0").empty());
  Stage(BuildDeb(tmp.path(), "1.2.0"));
  ASSERT_TRUE(next.applySwapForOS({}, "1.2.0", &log)) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(box.Installed(), "ii  1.2.0");
  // Only the versions a rollback can ask for stay in the agent's cache.
  std::set<std::string> cached;
  for (const auto& e : std::filesystem::directory_iterator(paths.cache_dirs[1]))
    cached.insert(e.path().filename().string());
  // The update from 1.1.0 to 1.2.0 keeps just those two packages; 0.8.0 is gone and 1.0.0 is not
  // here either.
  EXPECT_EQ(cached, (std::set<std::string>{PackageFileName("1.1.0"), PackageFileName("1.2.0"),
                                           "notes.txt"}));
}

TEST_F(InstallerFixture, RefusesWithoutRightPackageOrRollbackArtifact) {
  InstallForReal(BuildDeb(tmp.path(), "1.0.0"));
  // None of the rows has a valid package of 1.0.0 to fall back on, so the first three also show
  // that the staged package is checked before the rollback artifact.
  struct Case {
    std::string name;
    std::filesystem::path staged;
    std::string target;
    std::string want_error;
  } cases[] = {
      {"wrong architecture", BuildDeb(tmp.path(), "1.1.0", kOtherArch), "1.1.0", kOtherArch},
      {"another package", BuildDeb(tmp.path(), "1.1.0", std::string(kDebArch), "other-agent"),
       "1.1.0", "other-agent"},
      {"another version", BuildDeb(tmp.path(), "1.1.1"), "1.1.0", "1.1.1"},
      {"no rollback artifact", BuildDeb(tmp.path(), "1.1.0"), "1.1.0", "refusing to apply 1.1.0"},
  };
  // A file named for the running version that holds another version is no artifact either.
  std::filesystem::copy_file(BuildDeb(tmp.path(), "0.9.0"),
                             paths.cache_dirs[1] / PackageFileName("1.0.0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage(c.staged);
    auto r = installer.applySwapForOS({}, c.target, &log);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    EXPECT_FALSE(*state.Load());  // refused before the state file says health_check
    EXPECT_EQ(box.Installed(), "ii  1.0.0");
  }
  std::filesystem::remove(installer.stagedPath());
  auto r = installer.applySwapForOS({}, "1.1.0", &log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("staged .deb not found at ")) << r.error().message();
}

TEST_F(InstallerFixture, SnapshotInTheDefaultFolderIsTheArtifact) {
  paths.update_dir = paths.default_update_dir;
  // Built after update_dir was changed, so that its snapshot path lies in the default folder. The
  // test puts no package in the caches, which leaves the snapshot as the artifact; equal digests
  // before and after show it was not replaced.
  PackageInstaller in_default(paths, commands, state, "1.0.0", clock.Fn());
  InstallForReal(BuildDeb(tmp.path(), "1.0.0"));
  std::filesystem::create_directories(paths.default_update_dir);
  std::filesystem::copy_file(BuildDeb(tmp.path(), "1.0.0"), in_default.snapshotPath());
  auto before = Sha256Of(in_default.snapshotPath());
  std::filesystem::copy_file(BuildDeb(tmp.path(), "1.1.0"), in_default.stagedPath());
  ASSERT_TRUE(in_default.applySwapForOS({}, "1.1.0", &log));
  EXPECT_EQ(Sha256Of(in_default.snapshotPath()), before);
  EXPECT_FALSE(log.Has("auto_update_from_deb_snapshot"));
}

TEST_F(InstallerFixture, SystemdWayLaunchesATransientUnit) {
  InstallForReal(BuildDeb(tmp.path(), "1.0.0"));
  std::filesystem::copy_file(BuildDeb(tmp.path(), "1.0.0"),
                             paths.cache_dirs[0] / PackageFileName("1.0.0"));
  // This file and the running folder together select the systemd way; tests that create neither
  // see dpkg run as a child.
  WriteFile(paths.systemd_run, "");
  std::filesystem::create_directories(paths.systemd_running);
  paths.systemd_apply_wait = std::chrono::seconds(2);
  // Shadows the fixture's installer to use the 2 s wait. Stage still asks the fixture's one for
  // the path, which is the same because update_dir is unchanged.
  PackageInstaller installer(paths, commands, state, "1.0.0", clock.Fn());
  Stage(BuildDeb(tmp.path(), "1.1.0"));
  // The recorded systemd-run installs nothing, so dpkg never reports 1.1.0: after the wait the
  // error says so and marks the attempt as still pending.
  auto r = installer.applySwapForOS({}, "1.1.0", &log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kApplyPendingCode));
  EXPECT_TRUE(
      r.error().message().starts_with("dpkg did not report 1.1.0 installed: timeout after 2s"))
      << r.error().message();
  auto launches = commands.CallsOf("systemd-run");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].starts_with("launch systemd-run --unit=tavelo-agent-apply-"));
  EXPECT_TRUE(launches[0].ends_with(" --collect dpkg -i " + installer.stagedPath().string()));
}

TEST_F(InstallerFixture, RollbackPicksCachedPackageOrApt) {
  // systemd running: both ways launch a transient unit.
  WriteFile(paths.systemd_run, "");
  std::filesystem::create_directories(paths.systemd_running);
  // Records 1.0.0 as the version to return to. The three rollbacks below all use this one record.
  ASSERT_TRUE(state.MarkApplied("1.0.0", "1.1.0"));
  std::filesystem::copy_file(BuildDeb(tmp.path(), "1.0.0"),
                             paths.cache_dirs[1] / PackageFileName("1.0.0"));
  ASSERT_TRUE(installer.rollbackForOS({}, &log));
  auto launches = commands.CallsOf("systemd-run");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].starts_with("launch systemd-run --unit=tavelo-agent-rollback-"));
  EXPECT_TRUE(launches[0].ends_with(" --collect dpkg -i " +
                                    (paths.cache_dirs[1] / PackageFileName("1.0.0")).string()));

  // Without a cached package apt has to fetch 1.0.0, and going below the installed version needs
  // --allow-downgrades.
  std::filesystem::remove(paths.cache_dirs[1] / PackageFileName("1.0.0"));
  ASSERT_TRUE(installer.rollbackForOS({}, &log));
  launches = commands.CallsOf("systemd-run");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_TRUE(launches[1].starts_with("launch systemd-run --unit=tavelo-agent-rollback-apt-"));
  EXPECT_TRUE(
      launches[1].ends_with(" --collect apt-get install -y --allow-downgrades tavelo-agent=1.0.0"));

  // Without systemd apt-get runs as a child, with the same arguments.
  std::filesystem::remove(paths.systemd_running);
  ASSERT_TRUE(installer.rollbackForOS({}, &log));
  EXPECT_EQ(commands.CallsOf("apt-get").back(),
            "run apt-get install -y --allow-downgrades tavelo-agent=1.0.0");
}

TEST_F(InstallerFixture, RollbackRefusesImplausibleVersions) {
  ASSERT_TRUE(state.Write({"health_check", "1.2-rc1", "1.3.0", "", ""}));
  auto r = installer.rollbackForOS({}, &log);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"1.2-rc1\" is not a plausible release version"),
            std::string::npos);
  EXPECT_TRUE(log.Has("auto_update_rollback_invalid_prev_version"));

  // No state file: the installed version from the dpkg database, checked the same way.
  ASSERT_TRUE(state.Clear());
  // The version would become part of an apt-get argument, so text after 1.4.0 must stop the
  // rollback before a command is issued.
  WriteFile(paths.dpkg_status,
            "Package: tavelo-agent\nStatus: install ok installed\nVersion: 1.4.0 -o Foo\n\n");
  r = installer.rollbackForOS({}, &log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commands.CallsOf("apt-get").empty());

  WriteFile(paths.dpkg_status, "Package: other\nStatus: install ok installed\nVersion: 9.9\n");
  r = installer.rollbackForOS({}, &log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no previous version known; manual intervention required");
}

TEST(PackageInstallerTest, PreviousInstalledVersionFromStatus) {
  TempDir tmp;
  // A version counts only in the stanza whose Package name matches in full and after a Status line
  // that says installed; with Version first the answer is empty.
  struct Case {
    std::string name;
    std::string status;
    std::string want;
  } cases[] = {
      {"installed", "Package: tavelo-agent\nStatus: install ok installed\nVersion: 1.4.0\n",
       "1.4.0"},
      {"among others",
       "Package: a\nStatus: install ok installed\nVersion: 3\n\nPackage: tavelo-agent\n"
       "Status: install ok installed\nArchitecture: armhf\nVersion: 1.4.0\n\nPackage: b\n",
       "1.4.0"},
      {"half installed",
       "Package: tavelo-agent\nStatus: install ok half-installed\nVersion: 1.4.0\n", ""},
      {"version before status",
       "Package: tavelo-agent\nVersion: 1.4.0\nStatus: install ok installed\n", ""},
      {"prefix name", "Package: tavelo-agent-extra\nStatus: install ok installed\nVersion: 2\n",
       ""},
      {"no line feed at end", "Package: tavelo-agent\nStatus: install ok installed\nVersion: 1.5",
       "1.5"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp / "status", c.status);
    auto v = previousInstalledVersionFrom(tmp / "status");
    // No match is a success with an empty string; a missing file is an error.
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.want);
  }
  EXPECT_FALSE(previousInstalledVersionFrom(tmp / "missing"));
}

TEST_F(InstallerFixture, WaitForDpkgInstalledReadsTheDatabase) {
  InstallForReal(BuildDeb(tmp.path(), "1.4.0"));
  // A wait of 0 s still looks at the database once, so an installed version passes.
  EXPECT_TRUE(installer.waitForDpkgInstalled({}, "1.4.0", std::chrono::seconds(0)));
  auto r = installer.waitForDpkgInstalled({}, "1.4.1", std::chrono::seconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "timeout after 0s waiting for tavelo-agent 1.4.1 in dpkg (dpkg-query: \"ii  1.4.0\")");
  // diskFreeBytes creates the missing folders on the way, so it can measure a path that does not
  // exist yet.
  EXPECT_GE(diskFreeBytes(tmp / "made/by/disk/gate"), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "made/by/disk/gate"));
}

}  // namespace
}  // namespace tavelo::update
