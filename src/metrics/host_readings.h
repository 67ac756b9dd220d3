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

// The allocator's heap, as its statistics (mallinfo2) tell it.
struct HeapFigures {
  uint64_t in_use = 0;  // held by live allocations
  uint64_t free = 0;    // in free chunks the allocator keeps for later
};
HeapFigures ReadHeapFigures();

// A burst (a flood of handshakes, DNS queries, a huge peer list) leaves its memory in the
// allocator's free chunks when it ends; this many free bytes are worth a trim.
inline constexpr uint64_t kHeapTrimFreeBytes = 8u << 20;
bool HeapWorthTrimming(const HeapFigures& heap);
// Gives the heap's free pages back to the system when HeapWorthTrimming; true when it
// trimmed. The health task calls it every 15 s: the one place memory goes back.
bool ReturnFreeHeap();
// Process start, before any other thread: two arenas at most. Per-thread arenas each keep
// their own free memory after a burst (and the agent runs many threads); with two, the
// threads share what a burst freed and a trim finds it in one or two heaps.
void LimitHeapArenas();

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
