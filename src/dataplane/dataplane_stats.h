// dataplaneStats: byte counters of the TUN device and the AF_XDP socket, TUN read failures
// and the TUN-ready flag the health checks read. Written by the TUN read loop, every
// connection receive task and the AF_XDP task at once; every field is its own atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "base/logger.h"

namespace tavelo::dataplane {

class dataplaneStats {
 public:
  void AddTunRx(uint64_t n) { tunRxBytes_.fetch_add(n, std::memory_order_relaxed); }
  void AddTunTx(uint64_t n) { tunTxBytes_.fetch_add(n, std::memory_order_relaxed); }
  // A failed read also means the device is no longer usable.
  void AddTunReadError() {
    tunReadErrors_.fetch_add(1, std::memory_order_relaxed);
    tunReady_.store(0, std::memory_order_relaxed);
  }
  void SetTunReady(bool ready) { tunReady_.store(ready ? 1 : 0, std::memory_order_relaxed); }
  bool TunReady() const { return tunReady_.load(std::memory_order_relaxed) == 1; }
  void AddAFXDPRx(uint64_t n) { afxdpRxBytes_.fetch_add(n, std::memory_order_relaxed); }
  void AddAFXDPTx(uint64_t n) { afxdpTxBytes_.fetch_add(n, std::memory_order_relaxed); }

  // Each field read atomically on its own, under the keys the statistics log writes.
  std::map<std::string, uint64_t> Snapshot() const;

 private:
  std::atomic<uint64_t> tunRxBytes_{0};
  std::atomic<uint64_t> tunTxBytes_{0};
  std::atomic<uint64_t> tunReadErrors_{0};
  std::atomic<uint32_t> tunReady_{0};
  std::atomic<uint64_t> afxdpRxBytes_{0};
  std::atomic<uint64_t> afxdpTxBytes_{0};
};

inline constexpr std::chrono::seconds kDataplaneStatsPeriod{30};

// Writes the counters as one info line "dataplane_stats" every `period` until `stop` is
// requested; nothing at start or at the end. Returns at once without statistics or logger.
void logDataplaneStats(std::stop_token stop, const dataplaneStats* stats,
                       base::StructuredLogger* log,
                       std::chrono::nanoseconds period = kDataplaneStatsPeriod);

}  // namespace tavelo::dataplane
