// dataplaneStats: byte counters of the TUN device and the AF_XDP socket, TUN read failures
// and the TUN-ready flag the health checks read. Written by the TUN read loop, every
// connection receive task and the AF_XDP task at once; every field is its own atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace tavelo::dataplane {

// Why a packet path lost a packet. The name of each is the event the path logs for it.
enum class DropReason : uint8_t {
  kTunRouteError,        // "tun_packet_route_error"
  kTunRouteDrop,         // "tun_packet_dropped"
  kACLDenied,            // "acl_denied"
  kE2EDisabled,          // "e2e_disabled"
  kE2EEncryptError,      // "e2e_encrypt_error"
  kDatagramEncodeError,  // "datagram_encode_error"
  kRelayTargetMissing,   // "relay_target_missing"
  kQuicSendError,        // "quic_send_error"
  kHybridDecryptError,   // "hybrid_decrypt_error"
  kDatagramDecodeError,  // "datagram_decode_error"
  kE2EDecryptError,      // "e2e_decrypt_error"
  kE2ESourceIPMissing,   // "e2e_source_ip_missing"
  kE2ESenderMismatch,    // "e2e_sender_identity_mismatch"
  kRelayDuplicate,       // "relay_duplicate" (never logged)
  kTunWriteError,        // "tun_write_error" (the packet is lost to the TUN device only)
  kAFXDPSendError,       // "af_xdp_send_error" (lost to the AF_XDP interface only)
  kAFXDPRouteError,      // "af_xdp_route_error"
  kAFXDPRouteDrop,       // "af_xdp_packet_dropped"
  kAFXDPNotIP,           // "af_xdp_not_ip" (a frame neither IPv4 nor IPv6; never logged)
  kLocalScopeDest,       // "local_scope_destination" (multicast or link-local; never logged)
  kTransitDest,          // "transit_packet_dropped" (addressed to neither this node nor a role)
  kCount,
};
std::string_view dropReasonName(DropReason r);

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

  void AddDrop(DropReason r) {
    drops_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Drops(DropReason r) const {
    return drops_[static_cast<size_t>(r)].load(std::memory_order_relaxed);
  }

  // Each field read atomically on its own, under the keys the statistics log writes.
  std::map<std::string, uint64_t> Snapshot() const;
  // The packets lost so far by reason name; reasons never seen are left out.
  std::map<std::string, uint64_t> DropSnapshot() const;

 private:
  std::atomic<uint64_t> tunRxBytes_{0};
  std::atomic<uint64_t> tunTxBytes_{0};
  std::atomic<uint64_t> tunReadErrors_{0};
  std::atomic<uint32_t> tunReady_{0};
  std::atomic<uint64_t> afxdpRxBytes_{0};
  std::atomic<uint64_t> afxdpTxBytes_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(DropReason::kCount)> drops_{};
};

inline constexpr std::chrono::seconds kDataplaneStatsPeriod{30};

// Writes the counters as one info line "dataplane_stats" every `period` until `stop` is
// requested; nothing at start or at the end. Returns at once without statistics or logger.
void logDataplaneStats(std::stop_token stop, const dataplaneStats* stats,
                       base::StructuredLogger* log,
                       std::chrono::nanoseconds period = kDataplaneStatsPeriod);

}  // namespace tavelo::dataplane
