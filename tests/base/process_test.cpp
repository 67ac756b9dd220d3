#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using namespace std::chrono_literals;

CommandResult Sh(CommandRunner& runner, const std::string& script,
                 std::optional<std::string_view> input = std::nullopt, std::stop_token stop = {}) {
  const std::vector<std::string> args{"-c", script};
  return runner.Run(stop, "sh", input, args);
}

TEST(RealCommandRunner, FeedsInputAndReturnsBothOutputsInFull) {
  realCommandRunner runner(30s);
  // Both streams far beyond a pipe's buffer, written interleaved: a runner that drains one
  // stream after the other deadlocks here.
  std::string input(300000, 'x');
  input += "END";
  auto r = Sh(runner,
              "i=0; while [ $i -lt 40 ]; do head -c 8000 /dev/zero | tr '\\0' o; "
              "head -c 8000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; "
              "wc -c; echo done",
              input);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.err, std::string(320000, 'e'));
  EXPECT_EQ(r.out, std::string(320000, 'o') + "300003\ndone\n");
}

TEST(RealCommandRunner, NonZeroExitGivesBothOutputsAndAnError) {
  realCommandRunner runner(30s);
  auto r = Sh(runner, "echo out; echo err >&2; exit 1");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RealCommandRunner, MissingProgramRunsNothingAndSaysNotFound) {
  realCommandRunner runner(30s);
  auto r = runner.Run({}, "tavelo-no-such-program", std::nullopt, std::vector<std::string>{});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(kProgramNotFound));
  // The host firewall reads "executable file not found" as "nftables cannot work here".
  EXPECT_EQ(r.status.error().message(),
            "exec: \"tavelo-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(r.out.empty() && r.err.empty());
}

TEST(RealCommandRunner, ChildRunsWithCLocale) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  realCommandRunner runner(30s);
  auto r = Sh(runner, "printf %s \"$LC_ALL\"");
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "C");
}

TEST(RealCommandRunner, ChildNotReadingLargeInputEndsCleanly) {
  realCommandRunner runner(30s);
  // The child never reads: the writer must see the closed socket, not a SIGPIPE.
  auto r = Sh(runner, "exit 3", std::string(4 << 20, 'y'));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
}

// A child that starts a grandchild holding the output open, then hangs: deadline and stop
// must end the whole group and return.
struct GroupKill : ::testing::Test {
  std::filesystem::path pidfile = std::filesystem::temp_directory_path() /
                                  ("tavelo-proc-" + std::to_string(::getpid()) + ".pid");
  std::string script = "sleep 600 & echo $! > " + pidfile.string() + "; echo started; wait";
  void TearDown() override { std::filesystem::remove(pidfile); }
  void ExpectGrandchildGone() {
    std::ifstream f(pidfile);
    pid_t pid = 0;
    ASSERT_TRUE(f >> pid);
    // Killed by the group kill; reaped by init (or a zombie until then), never running.
    const auto state = [&] {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(st, line);
      const auto close = line.rfind(')');
      return close == std::string::npos ? 'X' : line[close + 2];
    };
    EXPECT_TRUE(tavelo::testing::WaitFor([&] { return state() == 'X' || state() == 'Z'; }));
  }
};

TEST_F(GroupKill, DeadlineKillsTheGroup) {
  realCommandRunner runner(300ms);
  auto r = Sh(runner, script);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(kProcessTimedOut));
  EXPECT_EQ(r.out, "started\n");
  ExpectGrandchildGone();
}

TEST_F(GroupKill, StopKillsTheGroup) {
  realCommandRunner runner(600s);
  std::stop_source stop;
  std::jthread stopper([&] {
    tavelo::testing::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::file_size(pidfile, ec) > 0 && !ec;
    });
    stop.request_stop();
  });
  auto r = Sh(runner, script, std::nullopt, stop.get_token());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context canceled");
  ExpectGrandchildGone();
}

// What a stop does to children that resist it, each with a grandchild in its group. The run
// must return (checked with a bound, on a thread of its own) with nothing of the group left:
// a child that traps SIGTERM gets to clean up, one that ignores it is killed after the grace,
// and one that closed its outputs before hanging is ended all the same.
struct StopCase {
  const char* name;
  const char* script;  // $1: the folder for the pid files and the clean-up mark
  bool cleans_up;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopEndsTheGroup : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopEndsTheGroup, AndTheRunReturns) {
  tavelo::testing::TempDir dir;
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", GetParam().script, "sh", dir.path().string()};
  std::stop_source stop;
  std::atomic<bool> returned = false;
  ProcessResult r;
  std::jthread run([&] {
    r = RunProcess(stop.get_token(), spec);
    returned = true;
  });
  const auto pid_of = [&](const char* name) {
    std::ifstream f(dir.path() / name);
    pid_t pid = 0;
    f >> pid;
    return pid;
  };
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return pid_of("child") > 0 && pid_of("grand") > 0; }));
  stop.request_stop();
  const bool ended = tavelo::testing::WaitFor([&] { return returned.load(); }, 10s);
  if (!ended) ::kill(-pid_of("child"), SIGKILL);  // so the thread, and the test, can end
  run.join();
  ASSERT_TRUE(ended) << "the run still waited after the stop";
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(kProcessCanceled)) << r.status.error().message();
  for (const char* name : {"child", "grand"}) {
    const pid_t pid = pid_of(name);
    // Reaped by us (the child) or by init (the grandchild): gone, or a zombie until then.
    EXPECT_TRUE(tavelo::testing::WaitFor([&] {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(st, line);
      const auto close = line.rfind(')');
      return close == std::string::npos || line[close + 2] == 'Z';
    })) << name
        << " " << pid << " still runs";
  }
  EXPECT_EQ(std::filesystem::exists(dir.path() / "cleaned"), GetParam().cleans_up);
}

INSTANTIATE_TEST_SUITE_P(
    Children, StopEndsTheGroup,
    ::testing::Values(
        StopCase{"IgnoresTerm",
                 "trap '' TERM; sleep 600 & echo $! > \"$1/grand\"; echo $$ > \"$1/child\"; wait",
                 false},
        StopCase{"ClosedItsOutputs",
                 "exec >/dev/null 2>&1; sleep 600 & echo $! > \"$1/grand\"; "
                 "echo $$ > \"$1/child\"; wait",
                 false},
        StopCase{"CleansUpOnTerm",
                 "trap 'touch \"$1/cleaned\"; exit 0' TERM; sleep 600 & echo $! > \"$1/grand\"; "
                 "echo $$ > \"$1/child\"; wait",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcess, OwnEnvironmentUserStdinDescriptorAndCap) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "from-fd", 7), 7);
  ::close(fds[1]);
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c",
               "id -u; printf '%s|' \"$FOO\" \"$HOME\"; pwd; cat; echo e >&2; "
               "head -c 100000 /dev/zero"};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "FOO=bar"};
  spec.user = UserIds{"nobody", nobody->pw_uid, nobody->pw_gid};
  spec.stdin_fd = fds[0];
  spec.merge_output = true;
  spec.output_cap = 64;
  auto r = RunProcess({}, spec);
  ::close(fds[0]);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out.size(), 64u);
  EXPECT_TRUE(r.out.starts_with(std::to_string(nobody->pw_uid) + "\nbar||/\nfrom-fde\n")) << r.out;
  EXPECT_TRUE(r.err.empty());
}

TEST(RunProcess, ProgramLookedUpOnTheChildsPath) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.env = std::vector<std::string>{"PATH=/nonexistent"};
  auto r = RunProcess({}, spec);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(kProgramNotFound));
}

TEST(ChildProcess, WaitsAndReportsExitStatus) {
  auto ok = ChildProcess::Start("true", {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Wait({}));
  auto bad = ChildProcess::Start("sh", {"-c", "exit 7"});
  ASSERT_TRUE(bad);
  auto r = bad->Wait({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 7");
  EXPECT_FALSE(ChildProcess::Start("tavelo-no-such-program", {}));
}

}  // namespace
}  // namespace tavelo::base
