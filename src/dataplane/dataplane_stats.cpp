#include "dataplane/dataplane_stats.h"

namespace tavelo::dataplane {

std::map<std::string, uint64_t> dataplaneStats::Snapshot() const {
  constexpr auto r = std::memory_order_relaxed;
  return {
      {"tun_rx_bytes", tunRxBytes_.load(r)},       {"tun_tx_bytes", tunTxBytes_.load(r)},
      {"tun_read_errors", tunReadErrors_.load(r)}, {"tun_ready", tunReady_.load(r)},
      {"afxdp_rx_bytes", afxdpRxBytes_.load(r)},   {"afxdp_tx_bytes", afxdpTxBytes_.load(r)},
  };
}

}  // namespace tavelo::dataplane
