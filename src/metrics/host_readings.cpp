/*
 * Reads figures about the agent's process and host from glibc, /proc and uname. Two process-wide
 * states live here, the start instant and the CPU sampler; namespace-scope references touch both
 * during static initialisation, so later calls measure from start-up. Uptime is the distance from
 * the start instant, while a CPU figure compares a fresh reading with the stored one and then
 * replaces it. Heap trimming reads the allocator's figures first and acts on them.
 */
#include "metrics/host_readings.h"

#include <malloc.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/text.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVELO_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVELO_ASAN_HEAP 1
#endif
#endif

#if defined(TAVELO_ASAN_HEAP)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavelo::metrics {

namespace {

struct StartInstant {
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
};

// The function-local static is built on the first call, so a static initialiser elsewhere that
// runs earlier still gets a finished value, and later callers share it.
const StartInstant& Start() {
  static const StartInstant start;
  return start;
}

// Both process-wide readings begin when the process starts, not at their first use.
[[maybe_unused]] const StartInstant& g_start_at_init = Start();
[[maybe_unused]] CpuUsageSampler& g_cpu_at_init = ProcessCpuSampler();

}  // namespace

std::chrono::system_clock::time_point AgentStartTime() { return Start().wall; }

// After 90.25 s, whole is 90 and nanos is 250,000,000, which gives 90 + 0.25.
double getUptimeSeconds() {
  const auto elapsed = std::chrono::steady_clock::now() - Start().mono;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

uint64_t HeapBytesInUse() {
#if defined(TAVELO_ASAN_HEAP)
  // Under AddressSanitizer its allocator, not glibc's, holds the heap.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // arena chunks in use plus mmapped chunks
#endif
}

HeapFigures ReadHeapFigures() {
  const struct mallinfo2 info = mallinfo2();
  return {.in_use = info.uordblks + info.hblkhd, .free = info.fordblks};
}

bool HeapWorthTrimming(const HeapFigures& heap) { return heap.free >= kHeapTrimFreeBytes; }

bool ReturnFreeHeap() {
  if (!HeapWorthTrimming(ReadHeapFigures())) return false;
  malloc_trim(0);
  return true;
}

void LimitHeapArenas() { mallopt(M_ARENA_MAX, 2); }

std::optional<int64_t> CountProcessTasks(const std::filesystem::path& status_file) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    // The prefix is 8 characters long: "Threads:\t12" leaves "12" after trimming. The number must
    // fill the rest of the line, so "12x" gives none.
    const std::string_view value = base::TrimSpace(std::string_view(line).substr(8));
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<CpuTimes> ReadCpuTimes(const std::filesystem::path& proc_stat) {
  std::ifstream in(proc_stat);
  std::string line;
  while (std::getline(in, line)) {
    // The trailing space keeps out the per-processor lines such as "cpu0".
    if (!line.starts_with("cpu ")) continue;
    std::istringstream fields(line.substr(4));
    // user nice system idle iowait irq softirq steal guest guest_nice; older kernels give
    // fewer, the missing ones count as zero.
    uint64_t v[10] = {};
    int n = 0;
    while (n < 10 && fields >> v[n]) ++n;
    if (n == 0) return std::nullopt;
    CpuTimes t;
    for (int i = 0; i < 8; ++i) t.total += v[i];
    // v[3] is idle and v[4] iowait: 100 user, 50 system, 800 idle and 50 iowait give total 1000
    // and busy 150.
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return std::nullopt;
}

// proc_stat_ is declared before previous_, so the path is ready when the first reading needs it.
// If that reading fails, the zeros make the next sample an average since boot.
CpuUsageSampler::CpuUsageSampler(std::filesystem::path proc_stat)
    : proc_stat_(std::move(proc_stat)), previous_(ReadCpuTimes(proc_stat_).value_or(CpuTimes{})) {}

std::optional<double> CpuUsageSampler::Sample() {
  const std::optional<CpuTimes> now = ReadCpuTimes(proc_stat_);
  if (!now) return std::nullopt;
  std::lock_guard lock(mu_);
  const CpuTimes prev = std::exchange(previous_, *now);
  // Both checks precede the unsigned subtractions, which would wrap if a counter went back. Busy
  // is tested first, so two identical readings give 0 and not 100.
  if (now->busy <= prev.busy) return 0.0;
  if (now->total <= prev.total) return 100.0;
  // From busy 150 of 1000 to busy 200 of 1200 ticks: 100 * 50 / 200 = 25 percent.
  const double pct = 100.0 * static_cast<double>(now->busy - prev.busy) /
                     static_cast<double>(now->total - prev.total);
  return std::clamp(pct, 0.0, 100.0);
}

CpuUsageSampler& ProcessCpuSampler() {
  static CpuUsageSampler sampler;
  return sampler;
}

std::optional<std::string> ReadHostName() {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string name;
  if (std::getline(in, name)) {
    name = std::string(base::TrimSpace(name));
    if (!name.empty()) return name;
  }
  struct utsname u {};
  if (uname(&u) == 0 && u.nodename[0] != '\0') return std::string(u.nodename);
  return std::nullopt;
}

std::string_view BuildOS() { return "linux"; }

std::string_view BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace tavelo::metrics
