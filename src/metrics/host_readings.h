// Readings of the agent's own process and host for the agent metric set (and the node
// statistics of the control-plane client): start instant and uptime, heap in use, task
// count, CPU busy share, host name, and the operating system and architecture of the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::metrics {

// The instant the agent's code was initialised (static initialisation), taken once.
std::chrono::system_clock::time_point AgentStartTime();
// Seconds since AgentStartTime on the monotonic clock, with the fraction.
double getUptimeSeconds();

// Bytes of heap held by live allocations, from the memory allocator's statistics.
uint64_t HeapBytesInUse();

// Threads of this process (the main one included), from the "Threads:" line of a
// /proc/<pid>/status file; none when it cannot be read.
std::optional<int64_t> CountProcessTasks(
    const std::filesystem::path& status_file = "/proc/self/status");

// The kernel's aggregate CPU time, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;   // total less idle and iowait
  uint64_t total = 0;  // user..steal, guest time being part of user and nice already
};

// The "cpu" line of a /proc/stat file; none when the file or the line cannot be read.
std::optional<CpuTimes> ReadCpuTimes(const std::filesystem::path& proc_stat);

// The CPU busy share between consecutive readings. Each reading replaces the previous
// sample, whoever takes it, so every figure covers the time since the latest reading.
class CpuUsageSampler {
 public:
  // Takes the first sample now (all zero when it cannot be read).
  explicit CpuUsageSampler(std::filesystem::path proc_stat = "/proc/stat");

  // Busy percent since the previous sample, within 0..100: 0 when busy time did not grow,
  // 100 when busy time grew but total time did not. None when the counters cannot be read,
  // in which case the previous sample stays.
  std::optional<double> Sample();

 private:
  const std::filesystem::path proc_stat_;
  std::mutex mu_;  // guards previous_
  CpuTimes previous_;
};

// The process-wide sampler, whose first sample is taken when the process starts.
CpuUsageSampler& ProcessCpuSampler();

// The host name from /proc/sys/kernel/hostname (uname as a fallback); none when unreadable.
std::optional<std::string> ReadHostName();

// Operating system and processor architecture the agent was built for, in the usual short
// names ("linux"; "arm", "arm64", "amd64", "386").
std::string_view BuildOS();
std::string_view BuildArch();

}  // namespace tavelo::metrics
