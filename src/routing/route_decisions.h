// Packet route decisions: for a packet the host sends, which mesh address's peer receives it
// (the destination, a site gateway, the exit node or a router LAN exit gateway) or that it is
// dropped; for a packet a peer sent, whether its source belongs to that peer or an exit,
// LAN-exit or site-gateway role explains why not. Both say whether the ACL is skipped. The
// decisions keep no state; they read the packet's headers (parsed once by the packet path,
// never again here), the host router's status, the peer registry
// and the ACL store's site-gateway checks. `PacketRouteDecider` answers dataplane's
// `RouteDecider` for the TUN read loop and the connection receive path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/site_gateway.h"
#include "base/net/ip_addr.h"
#include "base/net/packet_headers.h"
#include "base/result.h"
#include "control/host_router.h"
#include "dataplane/route_decider.h"
#include "routing/shared_snapshot.h"

namespace tavelo::routing {

class PeerRegistry;

using dataplane::dataplaneRouteDecision;
using dataplane::inboundPacketDecision;

// --- Address helpers (no side effects) ---

// IPv4 (4 bytes or IPv4-mapped) inside 100.64.0.0/10.
bool isIPv4Mesh(const base::IPAddr& ip);
// IPv4 outside 100.64.0.0/10; false for the invalid address.
bool isIPv4NonMesh(const base::IPAddr& ip);
// A true IPv6 address inside the mesh /48.
bool isIPv6Mesh(const base::IPAddr& ip);
// A true IPv6 address outside the mesh /48 (link-local included); false for the invalid address.
bool isIPv6NonMesh(const base::IPAddr& ip);
// The canonical form (IPv4-mapped as IPv4) of the first value naming the same address as
// `ip`; invalid when `ip` is invalid or none does.
base::IPAddr matchingSenderMeshIP(const base::IPAddr& ip, std::span<const std::string> values);
// The canonical form of the first value that is not blank; invalid when there is none or it
// is not an address.
base::IPAddr firstSenderMeshIP(std::span<const std::string> values);
// The router's status copy, or the empty status without a router.
control::RouterStatus routerStatus(const control::Router* router);
// Whether the peer at `source_mesh_ip` uses this node as exit node or router LAN exit.
bool exitProviderAllowsPeer(const base::IPAddr& source_mesh_ip, std::string_view local_node_id,
                            const PeerRegistry* registry);

// The addresses of this host's interfaces, as an immutable list replaced whole: read on the
// packet path while a refresh swaps in a new one.
class hostAddressList {
 public:
  hostAddressList() = default;
  explicit hostAddressList(std::vector<base::IPAddr> addresses) { Set(std::move(addresses)); }
  hostAddressList(const hostAddressList&) = delete;
  hostAddressList& operator=(const hostAddressList&) = delete;

  // IPv4-mapped addresses are stored and compared as IPv4.
  void Set(std::vector<base::IPAddr> addresses);
  bool Contains(const base::IPAddr& ip) const;

 private:
  sharedSnapshot<std::vector<base::IPAddr>> list_{
      std::make_shared<const std::vector<base::IPAddr>>()};
};

// The local and IPv4 broadcast addresses of the host's interfaces.
Result<std::vector<base::IPAddr>> hostInterfaceAddresses();

// An IPv4 destination that an exit node must never forward to on a peer's behalf: this
// host's own addresses, "this network" 0.0.0.0/8, loopback, link-local, multicast and the
// limited broadcast. Forwarding there would reach the exit host itself, past the ACL.
bool exitForwardTargetsHost(const base::IPAddr& dst, const hostAddressList* host_addresses);

// --- Router LAN exit ---

// The status's gateways (or its single gateway), trimmed, canonical, valid mesh IPv4 only,
// without repeats.
std::vector<control::RouterLANExitTarget> normalizedRouterLANExitStatusTargets(
    const control::RouterStatus& status);
// "src|dst", then "|proto|sport|dport" for TCP, UDP and SCTP or "|proto" for the rest (IPv4).
std::string routerLANExitFlowKey(const base::ParsedPacket& packet, std::string_view src,
                                 std::string_view dst);
// 32-bit FNV-1a.
uint32_t stableExitPacketHash(std::string_view key);
// The gateway that carries this packet's flow; empty without targets.
std::string routerLANExitGatewayForPacket(const base::ParsedPacket& packet,
                                          const std::vector<control::RouterLANExitTarget>& targets,
                                          std::string_view src, std::string_view dst);
bool routerLANExitSenderAllowed(const control::RouterStatus& status,
                                std::span<const std::string> sender_mesh_ips);
base::IPAddr routerLANExitSenderRoutePeer(const control::RouterStatus& status,
                                          std::span<const std::string> sender_mesh_ips);

// --- The decisions ---

// What a decision reads besides the packet. Every pointer may be null: no router means an
// empty status, no site gateways skips every site-gateway step.
struct routeDecisionContext {
  const control::Router* router = nullptr;
  std::string local_node_id;
  // The node's own mesh IPv4 from its identity; empty when unknown.
  std::string local_mesh_ip;
  const PeerRegistry* registry = nullptr;
  const access::siteGatewayRouteProvider* site_gateways = nullptr;
  const hostAddressList* host_addresses = nullptr;
  // The node's own mesh addresses, parsed once (invalid when unknown): an inbound packet
  // that is not forwarded is delivered only to these.
  base::IPAddr local_addr4;
  base::IPAddr local_addr6;
};

// Errors: "source ip missing", or the destination read's own error.
Result<dataplaneRouteDecision> routeDecisionForTunPacket(const base::ParsedPacket& packet,
                                                         const routeDecisionContext& ctx);
// `sender_mesh_ips`: the sealing peer's mesh IPv4 then IPv6 address, each only when known.
Result<inboundPacketDecision> inboundDecisionForPacket(const base::ParsedPacket& packet,
                                                       std::span<const std::string> sender_mesh_ips,
                                                       const routeDecisionContext& ctx);

// The decisions for the packet paths, over the long-lived objects start-up owns (each may be
// null; all must outlive the decider). Safe from any number of packet threads at once;
// RefreshHostAddresses may run beside them (start-up calls it on each ACL sync).
class PacketRouteDecider final : public dataplane::RouteDecider {
 public:
  // Reads the host's interface addresses once; a failed read leaves the list empty (the
  // fixed local ranges still hold) until the next refresh.
  PacketRouteDecider(const control::Router* router, std::string local_node_id,
                     std::string local_mesh_ip, const PeerRegistry* registry,
                     const access::siteGatewayRouteProvider* site_gateways,
                     std::string_view local_mesh_ipv6 = {});
  PacketRouteDecider(const PacketRouteDecider&) = delete;
  PacketRouteDecider& operator=(const PacketRouteDecider&) = delete;

  Result<dataplaneRouteDecision> ForTunPacket(const base::ParsedPacket& packet) const override;
  Result<inboundPacketDecision> ForInbound(
      const base::ParsedPacket& packet,
      std::span<const std::string> sender_mesh_ips) const override;

  // Reads the host's interface addresses again (addresses come and go); on error the
  // previous list stays.
  Result<void> RefreshHostAddresses();
  void SetHostAddresses(std::vector<base::IPAddr> addresses);

 private:
  hostAddressList hostAddresses_;
  const routeDecisionContext ctx_;
};

}  // namespace tavelo::routing
