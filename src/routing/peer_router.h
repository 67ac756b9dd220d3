// peerRouter: for every outgoing packet, the QUIC connection that carries the datagram of a
// mesh IP: its live direct connection, else its live relay connection. It also keeps the
// per-peer traffic counters, last path and fallback reason that the heartbeat reports as
// MeshRouteStats. Beside it: the duplicate window for datagrams received over relays, its
// fingerprint, and the replaceable connection liveness test. Made once by start-up and
// stored in the quicHub; called by the packet paths, the relay manager and peer discovery.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "dataplane/quic/quic_connection.h"

namespace tavelo::metrics {
class Metrics;
}
namespace tavelo::dataplane {
class quicHub;
}

namespace tavelo::routing {

class PeerRegistry;
using QuicConnPtr = std::shared_ptr<dataplane::QuicConnection>;

// The liveness test of a connection: false for none, for a connection without a remote
// address and for a closed one. Replaceable process-wide (tests swap it).
using QuicConnAliveFunc = bool (*)(const dataplane::QuicConnection*);
bool defaultQuicConnAlive(const dataplane::QuicConnection* conn);
bool quicConnAlive(const dataplane::QuicConnection* conn);
// Installs `fn` (nullptr restores the default) and returns the one it replaced.
QuicConnAliveFunc SetQuicConnAlive(QuicConnAliveFunc fn);

// One peer route's figures, sent by the heartbeat under "mesh_routes".
struct MeshRouteStats {
  std::string PeerID;
  std::string MeshIP;
  std::string Path;
  std::string CurrentEndpoint;
  std::string DirectEndpoint;
  std::string RelayEndpoint;
  std::string FallbackReason;
  uint64_t DirectDatagramsIn = 0;
  uint64_t DirectDatagramsOut = 0;
  uint64_t DirectBytesIn = 0;
  uint64_t DirectBytesOut = 0;
  uint64_t RelayDatagramsIn = 0;
  uint64_t RelayDatagramsOut = 0;
  uint64_t RelayBytesIn = 0;
  uint64_t RelayBytesOut = 0;
  uint64_t DirectFailures = 0;
  std::optional<std::chrono::system_clock::time_point> LastPathChangeAt;
  std::optional<std::chrono::system_clock::time_point> LastDirectAt;
  std::optional<std::chrono::system_clock::time_point> LastRelayAt;
};

// The record as its JSON object, empty fields left out.
std::string MeshRouteStatsJSON(const MeshRouteStats& s);

struct ResolvedConn {
  QuicConnPtr conn;  // none when the mesh IP has no live path
  bool is_relay = false;
  std::string peer_id;
};

class peerRouter {
 public:
  peerRouter(PeerRegistry* registry, metrics::Metrics* metrics, base::StructuredLogger* logger);

  void SyncRoutes(dataplane::quicHub& hub);
  void MarkDirect(const std::string& mesh_ip, const QuicConnPtr& conn,
                  const std::string& conn_peer_id);
  void MarkDirectFailed(const std::string& mesh_ip);
  void SetRelayConn(const QuicConnPtr& conn);
  void ClearRelayConn(const QuicConnPtr& conn);
  ResolvedConn ResolveConn(const std::string& mesh_ip) const;
  void RecordUnreachable(const std::string& mesh_ip, const std::string& reason);
  void RecordInbound(const std::string& mesh_ip, bool is_relay, uint64_t bytes);
  void RecordOutbound(const std::string& mesh_ip, bool is_relay, uint64_t bytes);
  std::vector<MeshRouteStats> SnapshotTelemetry();

 private:
  struct peerRoute {
    std::string meshIP;
    std::string peerID;
    QuicConnPtr directConn;
    QuicConnPtr relayConn;
    uint64_t directFailures = 0;
    uint64_t directDatagramsIn = 0, directDatagramsOut = 0;
    uint64_t directBytesIn = 0, directBytesOut = 0;
    uint64_t relayDatagramsIn = 0, relayDatagramsOut = 0;
    uint64_t relayBytesIn = 0, relayBytesOut = 0;
    std::string lastPath;
    std::string lastFallbackReason;
    std::chrono::system_clock::time_point lastPathChangeAt{};
    std::chrono::system_clock::time_point lastDirectAt{};
    std::chrono::system_clock::time_point lastRelayAt{};
  };

  peerRoute* ensureRouteLocked(const std::string& mesh_ip);
  static void setRoutePathLocked(peerRoute* route, const std::string& path,
                                 const std::string& reason);
  static std::string fallbackReasonLocked(const peerRoute& route);
  void recordTraffic(const std::string& mesh_ip, bool is_relay, bool inbound, uint64_t bytes);

  mutable std::shared_mutex mu_;  // guards routes_ and every route in it
  std::unordered_map<std::string, peerRoute> routes_;
  PeerRegistry* registry_;
  metrics::Metrics* metrics_;
  base::StructuredLogger* logger_;
};

// Remembers the last 64 distinct fingerprints of datagrams received over relays.
class dedupWindow {
 public:
  // True when `fp` is among them (nothing changes); otherwise records it and returns false.
  bool Seen(uint64_t fp);

 private:
  std::mutex mu_;  // guards the ring
  std::array<uint64_t, 64> window_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

// 64-bit FNV-1a of the bytes; 0 for none.
uint64_t datagramFingerprint(std::span<const uint8_t> data);

}  // namespace tavelo::routing
