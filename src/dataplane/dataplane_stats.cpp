/*
 * Turns the data-plane counters into readable form: a name for each drop reason, maps of the byte
 * and drop counters, and a periodic log line built from one of those maps. Other threads may add
 * to the counters meanwhile; each is loaded on its own, so one map can mix values from slightly
 * different moments.
 */
#include "dataplane/dataplane_stats.h"

#include <condition_variable>
#include <mutex>

namespace tavelo::dataplane {

std::string_view dropReasonName(DropReason r) {
  // Indexed by the enum's value, so the order must match DropReason: kACLDenied is 2 and finds
  // "acl_denied". A name left out still compiles, shifts those after it and leaves the last one
  // empty.
  static constexpr std::array<std::string_view, static_cast<size_t>(DropReason::kCount)> kNames = {
      "tun_packet_route_error",
      "tun_packet_dropped",
      "acl_denied",
      "e2e_disabled",
      "e2e_encrypt_error",
      "datagram_encode_error",
      "relay_target_missing",
      "quic_send_error",
      "hybrid_decrypt_error",
      "datagram_decode_error",
      "e2e_decrypt_error",
      "e2e_source_ip_missing",
      "e2e_sender_identity_mismatch",
      "relay_duplicate",
      "tun_write_error",
      "af_xdp_send_error",
      "af_xdp_route_error",
      "af_xdp_packet_dropped",
      "af_xdp_not_ip",
      "local_scope_destination",
      "transit_packet_dropped",
  };
  return r < DropReason::kCount ? kNames[static_cast<size_t>(r)] : "";
}

std::map<std::string, uint64_t> dataplaneStats::DropSnapshot() const {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < drops_.size(); ++i) {
    uint64_t n = drops_[i].load(std::memory_order_relaxed);
    if (n > 0) out[std::string(dropReasonName(static_cast<DropReason>(i)))] = n;
  }
  return out;
}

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
    // The predicate is constantly false, so wait_until returns false on timeout and on stop alike;
    // this check tells them apart and is the loop's only way out.
    if (stop.stop_requested()) return;
    // Counted from the previous deadline, not from now, so the time spent logging does not add up.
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
