#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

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
