/*
 * Decides, from a packet's addresses and the roles this node has, where a packet read from the TUN
 * device goes and whether one received from a peer is accepted. Both decisions sort the two
 * addresses into kinds and then walk through ordered steps in which the first match wins, so
 * moving a step changes the outcome. PacketRouteDecider supplies the context: borrowed pointers to
 * the router, registry and site gateways, plus its own list of host addresses, which is replaced
 * as a whole. An unreadable packet is an error, whereas a refused one is an ordinary decision with
 * a reason.
 */
#include "routing/route_decisions.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/net/packet_headers.h"
#include "base/text.h"
#include "core/mesh_addressing.h"
#include "routing/peer_registry.h"

namespace tavelo::routing {

namespace {

// Outbound reasons.
constexpr std::string_view kMeshPeer = "mesh_peer";
// Also used inbound, in step 3.2, just as kMeshPeer is for a peer's own mesh packets.
constexpr std::string_view kIPv6ExitUnsupported = "ipv6_exit_unsupported";
constexpr std::string_view kExitReturnNotAuthorized = "exit_return_not_authorized";
constexpr std::string_view kSiteGatewayClientOutbound = "site_gateway_client_outbound";
constexpr std::string_view kExitClientOutbound = "exit_client_outbound";
constexpr std::string_view kRouterLANExitClientOutbound = "router_lan_exit_client_outbound";
constexpr std::string_view kExitForwardLoop = "exit_node_forward_loop_detected";
constexpr std::string_view kSiteGatewayProviderReturn = "site_gateway_provider_return";
constexpr std::string_view kExitProviderReturn = "exit_provider_return";
// Inbound reasons.
constexpr std::string_view kSiteGatewayProviderForward = "site_gateway_provider_forward";
constexpr std::string_view kExitProviderForward = "exit_provider_forward";
constexpr std::string_view kExitForwardLocal = "exit_forward_local";
constexpr std::string_view kExitProviderNotAuthorized = "exit_provider_not_authorized";
constexpr std::string_view kExitClientReturn = "exit_client_return";
constexpr std::string_view kRouterLANExitClientReturn = "router_lan_exit_client_return";
constexpr std::string_view kSiteGatewayClientReturn = "site_gateway_client_return";
constexpr std::string_view kSourceSenderMismatch = "source_sender_mismatch";

bool isIPv4(const base::IPAddr& ip) { return ip.valid() && ip.Unmap().Is4(); }
bool isTrueIPv6(const base::IPAddr& ip) { return ip.Is6() && !ip.Is4In6(); }

// Which of the four address kinds an address is; computed once per address and packet.
struct AddressKind {
  // At most one flag is set; an invalid address has none, so no step that asks for a kind applies
  // to it.
  bool v4Mesh = false, v4NonMesh = false, v6Mesh = false, v6NonMesh = false;
};

AddressKind kindOf(const base::IPAddr& ip) {
  if (isIPv4(ip)) {
    const bool mesh = core::IsMeshIP(ip);
    return {mesh, !mesh, false, false};
  }
  if (isTrueIPv6(ip)) {
    const bool mesh = core::IsMeshIPv6(ip);
    return {false, false, mesh, !mesh};
  }
  return {};
}

struct PacketAddresses {
  base::IPAddr src;
  base::IPAddr dst;
};

// A missing source is reported ahead of any other address error the parser noted.
Result<PacketAddresses> readAddresses(const base::ParsedPacket& packet) {
  if (!packet.src.valid()) return fail("source ip missing");
  if (!packet.addrError.empty()) return fail(std::string(packet.addrError));
  return PacketAddresses{packet.src, packet.dst};
}

}  // namespace

// These four answer one question at a time; the decisions use kindOf instead, to look an address
// up once per packet.
bool isIPv4Mesh(const base::IPAddr& ip) { return isIPv4(ip) && core::IsMeshIP(ip); }
bool isIPv4NonMesh(const base::IPAddr& ip) { return isIPv4(ip) && !core::IsMeshIP(ip); }
bool isIPv6Mesh(const base::IPAddr& ip) { return core::IsMeshIPv6(ip); }
bool isIPv6NonMesh(const base::IPAddr& ip) { return isTrueIPv6(ip) && !core::IsMeshIPv6(ip); }

base::IPAddr matchingSenderMeshIP(const base::IPAddr& ip, std::span<const std::string> values) {
  if (!ip.valid()) return {};
  // Comparing parsed values is meshIPStringsEqual without printing the address.
  const base::IPAddr want = ip.Unmap();
  for (const std::string& v : values) {
    auto parsed = base::IPAddr::Parse(base::TrimSpace(v));
    if (parsed && parsed->Unmap() == want) return want;
  }
  return {};
}

base::IPAddr firstSenderMeshIP(std::span<const std::string> values) {
  for (const std::string& v : values) {
    const std::string_view t = base::TrimSpace(v);
    if (t.empty()) continue;
    auto parsed = base::IPAddr::Parse(t);
    return parsed ? parsed->Unmap() : base::IPAddr{};
  }
  return {};
}

namespace {

// The canonical address (IPv4-mapped as IPv4) of a gateway's text that validMeshGateway
// accepted (the text the decisions used to carry, as an address), or of the node's own mesh
// address; invalid for anything else.
base::IPAddr gatewayAddr(std::string_view text) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(text));
  return ip ? ip->Unmap() : base::IPAddr{};
}

}  // namespace

control::RouterStatus routerStatus(const control::Router* router) {
  return router ? router->Status() : control::RouterStatus{};
}

// Refuses when there is no registry or the node's own id is blank, since the peer's choice of exit
// can't then be compared with this node.
bool exitProviderAllowsPeer(const base::IPAddr& source_mesh_ip, std::string_view local_node_id,
                            const PeerRegistry* registry) {
  if (!registry || base::TrimSpace(local_node_id).empty()) return false;
  return registry->PeerUsesExitNode(source_mesh_ip, local_node_id);
}

// Stored unmapped, so Contains can compare plain values. The new list is built in full and then
// swapped in; it's never changed in place.
void hostAddressList::Set(std::vector<base::IPAddr> addresses) {
  for (auto& a : addresses) a = a.Unmap();
  list_.Set(std::make_shared<const std::vector<base::IPAddr>>(std::move(addresses)));
}

bool hostAddressList::Contains(const base::IPAddr& ip) const {
  const base::IPAddr want = ip.Unmap();
  // The pointer taken here keeps this list in existence for the whole loop, even if Set installs
  // another meanwhile.
  const auto list = list_.Get();
  for (const auto& a : *list) {
    if (a == want) return true;
  }
  return false;
}

Result<std::vector<base::IPAddr>> hostInterfaceAddresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return fail(fmt::format("getifaddrs: {}", std::strerror(errno)));
  std::vector<base::IPAddr> out;
  auto add = [&](const sockaddr* sa) {
    // An interface may be listed without an address.
    if (!sa) return;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      std::array<uint8_t, 4> b;
      // The socket structure holds the address in network byte order, so copying the bytes puts
      // the first octet in b[0], as the range tests in exitForwardTargetsHost expect.
      std::memcpy(b.data(), &in->sin_addr, 4);
      out.push_back(base::IPAddr::V4(b));
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.push_back(base::IPAddr::V6(b));
    }
  };
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    add(i->ifa_addr);
    // A subnet's broadcast address is delivered to this host as well.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      // The field is read only under IFF_BROADCAST because it shares its storage with the peer
      // address of point-to-point links.
      add(i->ifa_broadaddr);
    }
  }
  // The list can go now, as the addresses were copied out of it.
  freeifaddrs(head);
  return out;
}

bool exitForwardTargetsHost(const base::IPAddr& dst, const hostAddressList* host_addresses) {
  const base::IPAddr ip = dst.Unmap();
  if (ip.Is4()) {
    const auto b = ip.As4();
    if (b[0] == 0 || b[0] == 127) return true;                         // this network, loopback
    if (b[0] == 169 && b[1] == 254) return true;                       // link-local
    if (b[0] >= 224 && b[0] <= 239) return true;                       // multicast
    if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return true;  // limited broadcast
  }
  return host_addresses && host_addresses->Contains(ip);
}

// Gives the gateways in their original order, valid and without repeats. The order matters because
// routerLANExitGatewayForPacket picks by index.
std::vector<control::RouterLANExitTarget> normalizedRouterLANExitStatusTargets(
    const control::RouterStatus& status) {
  std::vector<control::RouterLANExitTarget> source = status.RouterLANExitGateways;
  // The single gateway fields count only when the list is empty; otherwise they are ignored.
  if (source.empty() && !base::TrimSpace(status.RouterLANExitGatewayIP).empty()) {
    source.push_back({std::string(base::TrimSpace(status.RouterLANExitGatewayID)),
                      std::string(base::TrimSpace(status.RouterLANExitGatewayIP))});
  }
  std::vector<control::RouterLANExitTarget> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : source) {
    // Brought to canonical form before the check and the comparison, so two spellings of one
    // address count as one.
    std::string ip = core::canonicalIPString(t.mesh_ipv4);
    if (!core::validMeshGateway(ip)) continue;
    std::string id(base::TrimSpace(t.peer_id));
    // A repeat means the same id and the same address; one address under two ids stays in twice
    // and gets two shares of the flows.
    if (!seen.insert(id + "|" + ip).second) continue;
    out.push_back({std::move(id), std::move(ip)});
  }
  return out;
}

std::string routerLANExitFlowKey(const base::ParsedPacket& packet, std::string_view src,
                                 std::string_view dst) {
  std::string key = fmt::format("{}|{}", src, dst);
  if (!packet.ipv4Header) return key;
  const unsigned proto = packet.proto;
  // TCP, UDP and SCTP carry ports; if the packet has none to read, the key ends with the protocol.
  if ((proto == 6 || proto == 17 || proto == 132) && packet.ipv4Ports) {
    fmt::format_to(std::back_inserter(key), "|{}|{}|{}", proto, unsigned(packet.srcPortWord),
                   unsigned(packet.dstPortWord));
  } else {
    fmt::format_to(std::back_inserter(key), "|{}", proto);
  }
  return key;
}

// 32-bit FNV-1a, whose multiplication is meant to wrap. Unlike std::hash it gives the same value
// in each run and on each platform, so a flow keeps its gateway across a restart while the targets
// stay the same.
uint32_t stableExitPacketHash(std::string_view key) {
  uint32_t h = 2166136261u;
  // Read as unsigned, because a signed char above 127 would be extended with ones and change the
  // hash.
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Returns an empty string when there is no target, which the caller takes as "no LAN exit".
std::string routerLANExitGatewayForPacket(const base::ParsedPacket& packet,
                                          const std::vector<control::RouterLANExitTarget>& targets,
                                          std::string_view src, std::string_view dst) {
  if (targets.empty()) return {};
  if (targets.size() == 1) return core::canonicalIPString(targets[0].mesh_ipv4);
  const uint32_t h = stableExitPacketHash(routerLANExitFlowKey(packet, src, dst));
  // Example: hash 10 with three targets picks index 1. Adding or removing a target can move
  // existing flows to another gateway.
  return core::canonicalIPString(targets[h % targets.size()].mesh_ipv4);
}

// One shared address is enough: the sender may have several, and any of the gateways may be the
// one that sent the packet.
bool routerLANExitSenderAllowed(const control::RouterStatus& status,
                                std::span<const std::string> sender_mesh_ips) {
  for (const auto& t : normalizedRouterLANExitStatusTargets(status)) {
    if (core::senderAddressesContain(sender_mesh_ips, t.mesh_ipv4)) return true;
  }
  return false;
}

// Names the gateway address that routerLANExitSenderAllowed accepted, so the packet is tied to the
// gateway and not merely to the sender's first address. That first address is the fallback when no
// target matches.
base::IPAddr routerLANExitSenderRoutePeer(const control::RouterStatus& status,
                                          std::span<const std::string> sender_mesh_ips) {
  for (const auto& t : normalizedRouterLANExitStatusTargets(status)) {
    auto ip = base::IPAddr::Parse(t.mesh_ipv4);
    if (!ip) continue;
    base::IPAddr match = matchingSenderMeshIP(*ip, sender_mesh_ips);
    if (match.valid()) return match;
  }
  return firstSenderMeshIP(sender_mesh_ips);
}

// Outbound, in the order of the steps; the first step that decides returns.
Result<dataplaneRouteDecision> routeDecisionForTunPacket(const base::ParsedPacket& packet,
                                                         const routeDecisionContext& ctx) {
  // 1. Addresses.
  auto addrs = readAddresses(packet);
  if (!addrs) return std::unexpected(addrs.error());
  const auto& [src, dst] = *addrs;

  // 2. The record.
  dataplaneRouteDecision d;
  // Starts out as plain mesh delivery, straight to the destination; the steps below change just
  // what differs.
  d.SourceIP = src;
  d.DestIP = dst;
  d.TargetIP = dst;
  d.Reason = kMeshPeer;
  auto drop = [&](std::string_view reason) {
    d.Drop = true;
    d.Reason = reason;
    return d;
  };

  const AddressKind from = kindOf(src), to = kindOf(dst);

  // 3-4. No exit for IPv6.
  if (from.v6Mesh && to.v6NonMesh) return drop(kIPv6ExitUnsupported);
  // The IPv4 counterpart waits for step 10, where a role of this node may still allow it.
  if (from.v6NonMesh && to.v6Mesh) return drop(kExitReturnNotAuthorized);

  // The steps from here on concern IPv4 alone.
  const bool mesh_to_internet = from.v4Mesh && to.v4NonMesh;

  // 5. A LAN resource behind a router peer; a route naming this node is passed over.
  if (ctx.site_gateways && mesh_to_internet) {
    // A route is looked up by protocol and port, so a packet without a summary can't match one and
    // goes on to the exit steps. Standing ahead of them, this step lets a LAN resource win over
    // the exit node.
    if (packet.hasSummary) {
      auto route =
          ctx.site_gateways->SiteGatewayRouteForDestination(dst, packet.proto, packet.dstPort);
      if (route && base::TrimSpace(route->router_peer_id) != base::TrimSpace(ctx.local_node_id) &&
          core::validMeshGateway(route->router_peer_ip)) {
        // Unlike the exit steps, this one doesn't set BypassACL or ExitTraffic.
        d.TargetIP = gatewayAddr(route->router_peer_ip);
        d.Reason = kSiteGatewayClientOutbound;
        return d;
      }
    }
  }

  // 6. The router's status, once, and only for the kinds of packet the steps below decide:
  //    it is a copy, too dear for every mesh packet.
  const bool internet_to_mesh = from.v4NonMesh && to.v4Mesh;
  // Mesh-to-mesh packets leave here with the plain decision and don't pay for the copy of the
  // status.
  if (!ctx.router || !(mesh_to_internet || internet_to_mesh)) return d;
  const control::RouterStatus status = ctx.router->Status();

  // 7. This node's internet traffic goes to its exit node.
  if (status.IsInternetRedirected && mesh_to_internet && core::validMeshGateway(status.GatewayIP)) {
    // Only the carrying peer changes; DestIP still names the internet host.
    d.TargetIP = gatewayAddr(status.GatewayIP);
    d.BypassACL = d.ExitTraffic = true;
    d.Reason = kExitClientOutbound;
    return d;
  }

  // 8. Router LAN exit: one gateway per flow. The flow key hashes the addresses' text; this
  //    path alone prints them.
  if (status.IsRouterLANExitEnabled && mesh_to_internet) {
    std::string gw = routerLANExitGatewayForPacket(
        packet, normalizedRouterLANExitStatusTargets(status), src.ToString(), dst.ToString());
    // Empty when no configured target is valid; the packet then goes on to step 9.
    if (!gw.empty()) {
      d.TargetIP = gatewayAddr(gw);
      d.BypassACL = d.ExitTraffic = true;
      d.Reason = kRouterLANExitClientOutbound;
      return d;
    }
  }

  // 9. On an exit node, a peer's packet handed to the kernel for the internet came back
  //    into the TUN device.
  if (mesh_to_internet && status.IsExitNodeEnabled && !base::TrimSpace(ctx.local_mesh_ip).empty()) {
    // meshIPStringsEqual against the source, which is always an address here.
    auto local = base::IPAddr::Parse(base::TrimSpace(ctx.local_mesh_ip));
    // A packet with this node's own source address passes; one with a peer's address would
    // otherwise be sent round again. A local address that doesn't parse can't vouch for the
    // source, so the packet is dropped as well.
    if (!local || local->Unmap() != src.Unmap()) return drop(kExitForwardLoop);
  }

  // 10. Return traffic toward the mesh.
  if (internet_to_mesh) {
    // Asked before the exit role, so a reply from a LAN resource isn't marked as exit traffic.
    if (ctx.site_gateways &&
        ctx.site_gateways->SiteGatewayProviderReturnAllowed(src, dst, ctx.local_node_id)) {
      d.BypassACL = true;
      d.Reason = kSiteGatewayProviderReturn;
      return d;
    }
    // The peer is the destination here, as this is a reply to it; the inbound step asks the same
    // question about the source.
    if (status.IsExitNodeEnabled && exitProviderAllowsPeer(dst, ctx.local_node_id, ctx.registry)) {
      d.BypassACL = d.ExitTraffic = true;
      d.Reason = kExitProviderReturn;
      return d;
    }
    // With neither role matching, a packet with a non-mesh source isn't passed into the mesh.
    return drop(kExitReturnNotAuthorized);
  }

  // 11. Mesh to mesh, and non-mesh to non-mesh.
  return d;
}

// Inbound, in the order of the steps.
Result<inboundPacketDecision> inboundDecisionForPacket(const base::ParsedPacket& packet,
                                                       std::span<const std::string> sender_mesh_ips,
                                                       const routeDecisionContext& ctx) {
  // 1. Addresses.
  auto addrs = readAddresses(packet);
  if (!addrs) return std::unexpected(addrs.error());
  const auto& [src, dst] = *addrs;

  // 2. The record. The router's status is a copy, read only where a step needs it.
  inboundPacketDecision d;
  d.SourceIP = src;
  d.DestIP = dst;
  d.Reason = kMeshPeer;
  // Only a forward a role of this node takes on may leave for elsewhere; every other valid
  // packet is for this node's own mesh addresses.
  const base::IPAddr to_addr = dst.Unmap();
  // The validity test is needed because a node without one of the two addresses holds an invalid
  // one there, and an invalid destination could otherwise compare equal to it.
  const bool to_local =
      to_addr.valid() && (to_addr == ctx.local_addr4.Unmap() || to_addr == ctx.local_addr6.Unmap());
  // Accepts the sender but leaves ForThisNode to the destination, so a packet can be valid and
  // still not be for this node.
  auto valid = [&](std::string_view reason, bool bypass, bool exit) {
    d.IdentityValid = true;
    d.BypassACL = bypass;
    d.ExitTraffic = exit;
    d.ForThisNode = to_local;
    d.Reason = reason;
    return d;
  };
  // Sets ForThisNode after calling valid, which would overwrite it: the destination lies
  // elsewhere, but this node has the task of passing the packet on.
  auto forward = [&](std::string_view reason, bool exit) {
    valid(reason, true, exit);
    d.ForThisNode = true;
    return d;
  };
  // Sets the reason alone. IdentityValid keeps its initial value, and RoutePeerIP may already name
  // the sender.
  auto invalid = [&](std::string_view reason) {
    d.Reason = reason;
    return d;
  };

  const AddressKind from = kindOf(src), to = kindOf(dst);

  // 3. The source is the sender's own address.
  if (base::IPAddr own = matchingSenderMeshIP(src, sender_mesh_ips); own.valid()) {
    // The address that matched, which for a sender with several need not be its first.
    d.RoutePeerIP = own;
    // 3.1 The peer sends through this node.
    if (from.v4Mesh && to.v4NonMesh) {
      if (ctx.site_gateways) {
        // A packet without a summary, or one that no site route allows, may still qualify for the
        // exit role below.
        if (packet.hasSummary && ctx.site_gateways->SiteGatewayForwardAllowed(
                                     src, dst, packet.proto, packet.dstPort, ctx.local_node_id)) {
          return forward(kSiteGatewayProviderForward, false);
        }
      }
      if (ctx.router && ctx.router->Status().IsExitNodeEnabled &&
          exitProviderAllowsPeer(src, ctx.local_node_id, ctx.registry)) {
        // An exit serves the internet, not the exit host itself.
        if (exitForwardTargetsHost(dst, ctx.host_addresses)) return invalid(kExitForwardLocal);
        // Reached only after the host check, so a peer using the exit can't address the exit
        // host's own interfaces this way.
        return forward(kExitProviderForward, true);
      }
      // Covers both a node that isn't an exit and a peer that hasn't chosen it as one.
      return invalid(kExitProviderNotAuthorized);
    }
    // 3.2 No exit for IPv6.
    if (from.v6Mesh && to.v6NonMesh) return invalid(kIPv6ExitUnsupported);
    // 3.3 Mesh traffic of the peer itself.
    return valid(kMeshPeer, false, false);
  }

  // 4. The source is not the sender's: only a role this node gave the sender explains it.
  //    The route peer starts as the sender's first address.
  d.RoutePeerIP = firstSenderMeshIP(sender_mesh_ips);
  const bool internet_to_mesh = from.v4NonMesh && to.v4Mesh;
  if (ctx.router && internet_to_mesh) {
    const control::RouterStatus status = ctx.router->Status();
    // Being redirected isn't enough: the sender has to own the address of the chosen gateway, so
    // another peer can't deliver packets in the exit's name.
    if (status.IsInternetRedirected &&
        core::senderAddressesContain(sender_mesh_ips, status.GatewayIP)) {
      return valid(kExitClientReturn, true, true);
    }
    if (status.IsRouterLANExitEnabled && routerLANExitSenderAllowed(status, sender_mesh_ips)) {
      // Replaces the sender's first address, since the gateway may be known by another of its
      // addresses.
      d.RoutePeerIP = routerLANExitSenderRoutePeer(status, sender_mesh_ips);
      return valid(kRouterLANExitClientReturn, true, true);
    }
  }
  if (ctx.site_gateways && internet_to_mesh) {
    // Needs no router status, so it also works when ctx.router is null.
    if (auto route = ctx.site_gateways->SiteGatewayClientReturnAllowed(src, dst, sender_mesh_ips)) {
      d.RoutePeerIP = gatewayAddr(route->router_peer_ip);
      return valid(kSiteGatewayClientReturn, true, false);
    }
  }
  return invalid(kSourceSenderMismatch);
}

// The router, registry and site gateways are borrowed and must outlive the decider. local_mesh_ip
// is copied and not moved, because gatewayAddr reads it again further down. ctx_ points at this
// object's own hostAddresses_, so a member-wise copy would go on using the list of the object it
// was copied from.
PacketRouteDecider::PacketRouteDecider(const control::Router* router, std::string local_node_id,
                                       std::string local_mesh_ip, const PeerRegistry* registry,
                                       const access::siteGatewayRouteProvider* site_gateways,
                                       std::string_view local_mesh_ipv6)
    : ctx_{router,
           std::move(local_node_id),
           local_mesh_ip,
           registry,
           site_gateways,
           &hostAddresses_,
           gatewayAddr(local_mesh_ip),
           gatewayAddr(local_mesh_ipv6)} {
  (void)RefreshHostAddresses();
}

// The context is passed by reference and the router's status is read inside the call, so a change
// of role takes effect with the next packet.
Result<dataplaneRouteDecision> PacketRouteDecider::ForTunPacket(
    const base::ParsedPacket& packet) const {
  return routeDecisionForTunPacket(packet, ctx_);
}

Result<inboundPacketDecision> PacketRouteDecider::ForInbound(
    const base::ParsedPacket& packet, std::span<const std::string> sender_mesh_ips) const {
  return inboundDecisionForPacket(packet, sender_mesh_ips, ctx_);
}

// When the interfaces can't be read, the previous list stays in use and the error goes to the
// caller. Addresses added to the host later are unknown to the exit check until this runs again.
Result<void> PacketRouteDecider::RefreshHostAddresses() {
  auto addresses = hostInterfaceAddresses();
  if (!addresses) return std::unexpected(addresses.error());
  hostAddresses_.Set(std::move(*addresses));
  return {};
}

// Replaces the list that was read from the interfaces; the next successful refresh replaces it in
// turn.
void PacketRouteDecider::SetHostAddresses(std::vector<base::IPAddr> addresses) {
  hostAddresses_.Set(std::move(addresses));
}

}  // namespace tavelo::routing
