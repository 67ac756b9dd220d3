// peerRouter: for every outgoing packet, the QUIC connection that carries the datagram of a
// mesh IP: its live direct connection, else its live relay connection. It also keeps the
// per-peer traffic counters, last path and fallback reason that the heartbeat reports as
// MeshRouteStats (as its `control::MeshRoutesSection`). It answers dataplane's PeerPaths, so
// the hub holds it without knowing routing. Made by start-up with the liveness test start-up
// holds, and attached to the quicHub; called by the packet paths, the relay manager and peer
// discovery. SyncRoutes keeps the routes of the registry's addresses only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "base/net/ip_addr.h"
#include "control/heartbeat_sections.h"
#include "dataplane/conn/quic_conn_alive.h"
#include "dataplane/peer_paths.h"
#include "dataplane/quic/quic_connection.h"

namespace tavelo::metrics {
class Metrics;
}
namespace tavelo::routing {

class PeerRegistry;
using QuicConnPtr = std::shared_ptr<dataplane::QuicConnection>;
using dataplane::ResolvedConn;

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

class peerRouter final : public dataplane::PeerPaths, public control::MeshRoutesSection {
 public:
  // `alive` decides whether a route's connection may still carry datagrams.
  peerRouter(PeerRegistry* registry, metrics::Metrics* metrics, base::StructuredLogger* logger,
             dataplane::QuicConnAlive alive);
  peerRouter(const peerRouter&) = delete;
  peerRouter& operator=(const peerRouter&) = delete;

  void SyncRoutes(dataplane::quicHub& hub) override;
  void MarkDirect(const base::IPAddr& mesh_ip, const QuicConnPtr& conn,
                  const std::string& conn_peer_id) override;
  void MarkDirectFailed(const base::IPAddr& mesh_ip) override;
  void SetRelayConn(const QuicConnPtr& conn);
  void ClearRelayConn(const QuicConnPtr& conn);
  ResolvedConn ResolveConn(const base::IPAddr& mesh_ip) const override;
  void RecordUnreachable(const base::IPAddr& mesh_ip, std::string_view reason) override;
  void RecordInbound(const base::IPAddr& mesh_ip, bool is_relay, uint64_t bytes) override;
  void RecordOutbound(const base::IPAddr& mesh_ip, bool is_relay, uint64_t bytes) override;
  std::vector<MeshRouteStats> SnapshotTelemetry();
  // The heartbeat's route statistics: SnapshotTelemetry as MeshRouteStatsJSON records.
  std::vector<control::RawJson> MeshRoutes() override;

 private:
  // The traffic of one path and direction. The packet paths add to it under the shared
  // lock, so several of them count at once without waiting for each other.
  struct trafficCount {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
    void Add(uint64_t n) {
      datagrams.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t Datagrams() const { return datagrams.load(std::memory_order_relaxed); }
    uint64_t Bytes() const { return bytes.load(std::memory_order_relaxed); }
  };

  // Everything but the counters and the two last-use times changes under the exclusive
  // lock only.
  struct peerRoute {
    std::string meshIP;
    std::string peerID;
    QuicConnPtr directConn;
    QuicConnPtr relayConn;
    uint64_t directFailures = 0;
    trafficCount directIn, directOut, relayIn, relayOut;
    std::string lastPath;
    std::string lastFallbackReason;
    std::chrono::system_clock::time_point lastPathChangeAt{};
    // system_clock ticks; 0: never
    std::atomic<std::chrono::system_clock::rep> lastDirectAt{0};
    std::atomic<std::chrono::system_clock::rep> lastRelayAt{0};
  };

  // Prints the address only when it makes the route.
  peerRoute* ensureRouteLocked(const base::IPAddr& mesh_ip);
  static void setRoutePathLocked(peerRoute* route, std::string_view path, std::string_view reason);
  static std::string_view fallbackReasonLocked(const peerRoute& route);
  void recordTraffic(const base::IPAddr& mesh_ip, bool is_relay, bool inbound, uint64_t bytes);

  // guards routes_ and every route in it; the per-packet calls take it shared
  mutable std::shared_mutex mu_;
  using Routes = std::unordered_map<base::IPAddr, peerRoute, base::IPAddrHash>;
  // mesh address -> its route; keyed by bytes, the packet paths look up on every packet
  Routes routes_;
  PeerRegistry* registry_;
  metrics::Metrics* metrics_;
  base::StructuredLogger* logger_;
  const dataplane::QuicConnAlive alive_;
};

}  // namespace tavelo::routing
