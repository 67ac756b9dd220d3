#include "metrics/host_readings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "metrics/agent_metrics.h"
#include "testutil/testutil.h"

namespace tavelo::metrics {
namespace {

using tavelo::testing::TempDir;
using tavelo::testing::WriteFile;

// A /proc/stat "cpu" line: user nice system idle iowait irq softirq steal guest guest_nice.
std::string StatWith(uint64_t user, uint64_t idle, uint64_t iowait, uint64_t steal = 0,
                     uint64_t guest = 0) {
  return fmt::format("cpu  {} 0 0 {} {} 0 0 {} {} 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n", user,
                     idle, iowait, steal, guest);
}

TEST(CpuTimesTest, ReadsTheAggregateLine) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<uint64_t> busy, total;
  };
  const Case cases[] = {
      {"cpu  10 20 30 40 50 60 70 80 90 100\n", 10 + 20 + 30 + 60 + 70 + 80,
       10 + 20 + 30 + 40 + 50 + 60 + 70 + 80},  // guest time is inside user and nice already
      {"cpu  1 2 3 4\n", 6, 10},                // an old kernel's shorter line
      {"cpu0 1 2 3 4\n", std::nullopt, std::nullopt},
      {"cpu  x\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "stat", c.content);
    auto t = ReadCpuTimes(dir / "stat");
    ASSERT_EQ(t.has_value(), c.busy.has_value()) << c.content;
    if (t) {
      EXPECT_EQ(t->busy, *c.busy);
      EXPECT_EQ(t->total, *c.total);
    }
  }
  EXPECT_FALSE(ReadCpuTimes(dir / "absent").has_value());
}

TEST(CpuUsageSamplerTest, BusyShareBetweenReadings) {
  struct Case {
    std::string name;
    std::string first, second;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"quarter busy", StatWith(100, 100, 0), StatWith(125, 175, 0), 25},
      {"iowait is idle", StatWith(0, 0, 0), StatWith(10, 10, 80), 10},
      {"steal is busy", StatWith(0, 0, 0, 0), StatWith(0, 50, 0, 50), 50},
      {"only idle grew", StatWith(100, 100, 0), StatWith(100, 900, 0), 0},
      {"nothing moved", StatWith(100, 100, 0), StatWith(100, 100, 0), 0},
      {"busy fell back", StatWith(100, 100, 0), StatWith(50, 300, 0), 0},
      // Busy grew while the total did not: only possible with counters that went back.
      {"total fell back", StatWith(100, 1000, 0), StatWith(200, 100, 0), 100},
      {"unreadable", StatWith(0, 0, 0), "garbage\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "stat", c.first);
    CpuUsageSampler s(dir / "stat");
    WriteFile(dir / "stat", c.second);
    EXPECT_EQ(s.Sample(), c.want);
  }
}

TEST(CpuUsageSamplerTest, EachReadingBecomesTheNextReference) {
  TempDir dir;
  WriteFile(dir / "stat", StatWith(0, 0, 0));
  CpuUsageSampler s(dir / "stat");
  WriteFile(dir / "stat", StatWith(50, 50, 0));
  EXPECT_EQ(s.Sample(), 50);
  WriteFile(dir / "stat", "");  // a failed reading keeps the reference
  EXPECT_EQ(s.Sample(), std::nullopt);
  WriteFile(dir / "stat", StatWith(140, 60, 0));
  EXPECT_EQ(s.Sample(), 90);  // against 50/50, not against the start
}

TEST(ProcessReadingsTest, TasksUptimeHeapHostAndBuild) {
  const auto before = CountProcessTasks();
  ASSERT_TRUE(before.has_value());
  EXPECT_GE(*before, 1);
  std::atomic<bool> done{false};
  std::jthread extra([&] {
    while (!done) std::this_thread::yield();
  });
  EXPECT_EQ(CountProcessTasks(), *before + 1);
  done = true;

  TempDir dir;
  WriteFile(dir / "status", "Name:\tx\nThreads:\tlots\n");
  EXPECT_FALSE(CountProcessTasks(dir / "status").has_value());
  WriteFile(dir / "status", "Name:\tx\nThreads:\t12\n");
  EXPECT_EQ(CountProcessTasks(dir / "status"), 12);

  const double u1 = getUptimeSeconds();
  EXPECT_GT(u1, 0);
  EXPECT_GE(getUptimeSeconds(), u1);
  EXPECT_LE(AgentStartTime(), std::chrono::system_clock::now());

  const uint64_t heap = HeapBytesInUse();
  auto block = std::make_unique<char[]>(8 << 20);
  block[0] = 1;
  EXPECT_GE(HeapBytesInUse(), heap + (8 << 20) - (1 << 20));

  auto host = tavelo::testing::Run({"hostname"});
  ASSERT_EQ(host.exit_code, 0);
  EXPECT_EQ(ReadHostName().value_or(""), host.out.substr(0, host.out.find('\n')));

  // The machine this test binary was built for, from its own ELF header: `uname -m` names the
  // host's, which differs when the binary runs under an emulator (armhf under qemu-user).
  auto elf = tavelo::testing::Run(
      {"readelf", "-h", std::filesystem::read_symlink("/proc/self/exe").string()});
  ASSERT_EQ(elf.exit_code, 0);
  const auto at = elf.out.find("Machine:");
  ASSERT_NE(at, std::string::npos) << elf.out;
  const std::string machine(
      base::TrimSpace(std::string_view(elf.out).substr(at + 8, elf.out.find('\n', at) - at - 8)));
  const std::string want = machine == "Advanced Micro Devices X86-64" ? "amd64"
                           : machine == "AArch64"                     ? "arm64"
                           : machine == "ARM"                         ? "arm"
                                                                      : machine;
  EXPECT_EQ(BuildArch(), want);
  EXPECT_EQ(BuildOS(), "linux");
}

TEST(AgentHealthTest, RefreshesTheFourGaugesAndKeepsCpuOnFailure) {
  AgentMetrics a;
  EXPECT_EQ(a.AgentUptime->Get(), 0);
  EXPECT_EQ(a.AgentMemoryUsage->Get(), 0);
  EXPECT_EQ(a.AgentTasks->Get(), 0);
  EXPECT_EQ(a.AgentCPUUsage->Get(), 0);

  TempDir dir;
  WriteFile(dir / "stat", StatWith(0, 0, 0));
  CpuUsageSampler cpu(dir / "stat");
  WriteFile(dir / "stat", StatWith(30, 70, 0));
  WriteFile(dir / "status", "Threads:\t7\n");
  a.UpdateAgentHealth(cpu, dir / "status");
  EXPECT_GT(a.AgentUptime->Get(), 0);
  EXPECT_GT(a.AgentMemoryUsage->Get(), 0);
  EXPECT_EQ(a.AgentTasks->Get(), 7);
  EXPECT_EQ(a.AgentCPUUsage->Get(), 30);

  const double uptime = a.AgentUptime->Get();
  WriteFile(dir / "stat", "no cpu line\n");
  WriteFile(dir / "status", "Threads:\t9\n");
  a.UpdateAgentHealth(cpu, dir / "status");
  EXPECT_EQ(a.AgentCPUUsage->Get(), 30);  // unchanged
  EXPECT_EQ(a.AgentTasks->Get(), 9);      // the others still refreshed
  EXPECT_GE(a.AgentUptime->Get(), uptime);
}

TEST(AgentHealthTest, HealthTaskRefreshesAtOnceThenPeriodicallyUntilStopped) {
  AgentMetrics a;
  std::stop_source stopped;
  stopped.request_stop();
  a.RefreshAgentHealth(stopped.get_token(), std::chrono::hours(1));  // one refresh, no wait
  EXPECT_GT(a.AgentUptime->Get(), 0);

  a.AgentUptime->Set(-1);
  std::jthread task(
      [&](std::stop_token st) { a.RefreshAgentHealth(st, std::chrono::milliseconds(5)); });
  // Two rounds: the second mark is only overwritten by a refresh one period later.
  for (int mark = 0; mark < 2; ++mark) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a.AgentUptime->Get() < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_GT(a.AgentUptime->Get(), 0);
    a.AgentUptime->Set(-1);
  }
  task.request_stop();
  task.join();  // ends at its next wait, not a period later
}

TEST(AgentHealthTest, ProcessWideReadingsWork) {
  AgentMetrics a;
  a.UpdateAgentHealth();
  EXPECT_GT(a.AgentUptime->Get(), 0);
  EXPECT_GE(a.AgentTasks->Get(), 1);
  EXPECT_GE(a.AgentCPUUsage->Get(), 0);
  EXPECT_LE(a.AgentCPUUsage->Get(), 100);
}

// After a burst the heap's free part is large and goes back to the system; a few free
// megabytes, which the next allocations reuse at once, stay.
TEST(HeapTrimTest, TrimsOnlyWhenTheFreePartIsLarge) {
  struct Case {
    const char* name;
    HeapFigures heap;
    bool trim;
  };
  constexpr uint64_t kMiB = 1 << 20;
  const Case cases[] = {
      {"resting agent", {.in_use = 20 * kMiB, .free = 2 * kMiB}, false},
      {"just below", {.in_use = 2 * kMiB, .free = 8 * kMiB - 1}, false},
      {"at the mark", {.in_use = 2 * kMiB, .free = 8 * kMiB}, true},
      {"after an Initial flood", {.in_use = 3 * kMiB, .free = 1300 * kMiB}, true},
      {"large heap in use, burst freed", {.in_use = 700 * kMiB, .free = 70 * kMiB}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeapWorthTrimming(c.heap), c.trim);
  }
}

}  // namespace
}  // namespace tavelo::metrics
