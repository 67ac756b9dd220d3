#include "dataplane/dataplane_stats.h"

#include <condition_variable>
#include <mutex>

namespace tavelo::dataplane {

std::map<std::string, uint64_t> dataplaneStats::Snapshot() const {
  constexpr auto r = std::memory_order_relaxed;
  return {
      {"tun_rx_bytes", tunRxBytes_.load(r)},       {"tun_tx_bytes", tunTxBytes_.load(r)},
      {"tun_read_errors", tunReadErrors_.load(r)}, {"tun_ready", tunReady_.load(r)},
      {"afxdp_rx_bytes", afxdpRxBytes_.load(r)},   {"afxdp_tx_bytes", afxdpTxBytes_.load(r)},
  };
}

void logDataplaneStats(std::stop_token stop, const dataplaneStats* stats,
                       base::StructuredLogger* log, std::chrono::nanoseconds period) {
  if (stats == nullptr || log == nullptr) return;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(mu);
  // Waits end early only when stop is requested.
  while (!cv.wait_until(lock, stop, next, [] { return false; })) {
    if (stop.stop_requested()) return;
    next += period;
    auto s = stats->Snapshot();
    log->Info("dataplane_stats", {{"tun_rx_bytes", s["tun_rx_bytes"]},
                                  {"tun_tx_bytes", s["tun_tx_bytes"]},
                                  {"tun_read_errors", s["tun_read_errors"]},
                                  {"tun_ready", s["tun_ready"]},
                                  {"afxdp_rx_bytes", s["afxdp_rx_bytes"]},
                                  {"afxdp_tx_bytes", s["afxdp_tx_bytes"]}});
  }
}

}  // namespace tavelo::dataplane
