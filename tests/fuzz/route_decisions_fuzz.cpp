// The route decisions read every packet from the TUN device and every packet a peer sealed.
// Input: two bytes choosing the node's world (router state, site-gateway answers, the
// sender's addresses), then the packet. Whatever the bytes, a decision is an error exactly
// when the source cannot be read, its reason is one of the known ones with their flags, and
// an exit node never forwards a peer's packet to itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../testutil/fake_router.h"
#include "base/net/packet_headers.h"
#include "core/mesh_addressing.h"
#include "routing/peer_registry.h"
#include "routing/route_decisions.h"

using namespace tavelo;
using namespace tavelo::routing;

namespace {

using FixedRouter = tavelo::testing::FakeRouter;

// Each check answers with a route or nothing, chosen by one bit each.
struct FixedGateways : access::siteGatewayRouteProvider {
  // Each set bit among 0 to 4 makes one lookup below succeed, bit 5 picks which of two answers the
  // destination lookup gives, and bit 7 is read by the fuzz target to leave the provider out
  // altogether.
  uint8_t answers = 0;
  // Bits 2 and 3 give deliberately awkward routes: bit 2 has a router address outside the 100.64
  // addresses used by the other peers here, and bit 3 names the local node itself as the router.
  // The other bits give the plain peer "gw" at 100.64.0.20.
  std::optional<control::LANRoute> Answer(int bit) const {
    if (!(answers & (1 << bit))) return std::nullopt;
    control::LANRoute r;
    r.router_peer_id = bit == 3 ? "node-local" : "gw";
    r.router_peer_ip = bit == 2 ? "10.0.0.1" : "100.64.0.20";
    return r;
  }
  std::optional<control::LANRoute> SiteGatewayClientReturnAllowed(
      const base::IPAddr&, const base::IPAddr&, std::span<const std::string>) const override {
    return Answer(0);
  }
  std::optional<control::LANRoute> SiteGatewayForwardAllowed(const base::IPAddr&,
                                                             const base::IPAddr&, uint8_t, uint16_t,
                                                             const std::string&) const override {
    return Answer(1);
  }
  std::optional<control::LANRoute> SiteGatewayProviderReturnAllowed(
      const base::IPAddr&, const base::IPAddr&, const std::string&) const override {
    // Bit 4, because the destination lookup below takes both 2 and 3.
    return Answer(4);
  }
  std::optional<control::LANRoute> SiteGatewayRouteForDestination(const base::IPAddr&, uint8_t,
                                                                  uint16_t) const override {
    return Answer(answers & 0x20 ? 3 : 2);
  }
};

// Reasons are matched as exact text, so a new or renamed reason must be entered in the right one
// of these four sets, or the target aborts on the first packet that gets it.
const std::set<std::string> kOutDrops = {"ipv6_exit_unsupported", "exit_return_not_authorized",
                                         "exit_node_forward_loop_detected"};
const std::set<std::string> kOutSends = {"mesh_peer",
                                         "site_gateway_client_outbound",
                                         "exit_client_outbound",
                                         "router_lan_exit_client_outbound",
                                         "site_gateway_provider_return",
                                         "exit_provider_return"};
const std::set<std::string> kInValid = {
    "mesh_peer",          "site_gateway_provider_forward", "exit_provider_forward",
    "exit_client_return", "router_lan_exit_client_return", "site_gateway_client_return"};
const std::set<std::string> kInInvalid = {"ipv6_exit_unsupported", "exit_provider_not_authorized",
                                          "exit_forward_local", "source_sender_mismatch"};

}  // namespace

// Decides the same packet twice, once as outbound from the TUN device and once as inbound from a
// peer, in a world built afresh for each call. A broken rule ends in abort, which the fuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t world = size > 0 ? data[0] : 0;
  const uint8_t answers = size > 1 ? data[1] : 0;
  // Clamping the offset keeps the span inside the input: with a size of 0 or 1 the packet is empty
  // instead of its length wrapping around.
  std::span<const uint8_t> packet(data + std::min<size_t>(size, 2),
                                  size - std::min<size_t>(size, 2));

  FixedRouter router;
  router.status.IsExitNodeEnabled = world & 0x01;
  router.status.IsInternetRedirected = world & 0x02;
  router.status.GatewayIP = world & 0x04 ? " 100.64.0.9 " : "10.0.0.1";
  router.status.IsRouterLANExitEnabled = world & 0x08;
  if (world & 0x10)
    router.status.RouterLANExitGateways = {{"gw-5", "100.64.0.5"}, {"gw-6", "::ffff:100.64.0.6"}};
  FixedGateways gateways;
  gateways.answers = answers;
  PeerRegistry registry;
  PeerStatus peer;
  peer.ID = "peer";
  peer.MeshIP = "100.64.0.2";
  peer.MeshIPv6 = "fd74:6176:656c::2";
  peer.E2EPublicKey = "k";
  // This peer has chosen the local node as its exit, matching the node id given to the context
  // below.
  peer.SelectedExitNodeID = "node-local";
  registry.Update(std::vector{peer});
  hostAddressList hosts({*base::IPAddr::Parse("192.0.2.2"), *base::IPAddr::Parse("192.0.2.255")});

  // The context holds pointers to the locals above, so they must outlive both decisions. With
  // world bit 0x20 clear the router is null and bits 0x01 to 0x10 change nothing; for example 0x21
  // is a router with only the exit node enabled.
  routeDecisionContext ctx{world & 0x20 ? &router : nullptr,     "node-local",
                           world & 0x40 ? "100.64.0.1" : "",     &registry,
                           answers & 0x80 ? nullptr : &gateways, &hosts};
  std::vector<std::string> senders;
  if (world & 0x80) {
    // This address belongs to router gateway gw-5 and not to the registered peer, while the other
    // branch uses exactly that peer's two mesh addresses.
    senders = {"100.64.0.5"};
  } else {
    senders = {"100.64.0.2", "fd74:6176:656c::2"};
  }

  const bool readable = base::extractSourceIP(packet).has_value();
  const base::ParsedPacket headers = base::parsePacket(packet);
  auto out = routeDecisionForTunPacket(headers, ctx);
  auto in = inboundDecisionForPacket(headers, senders, ctx);
  // Readability is worked out separately from the decisions, so both directions are held to the
  // same answer.
  if (out.has_value() != readable || in.has_value() != readable) std::abort();
  if (!readable) return 0;

  if (out->Drop ? !kOutDrops.count(std::string(out->Reason))
                : !kOutSends.count(std::string(out->Reason)))
    std::abort();
  if (out->Drop && (out->BypassACL || out->ExitTraffic)) std::abort();
  // Holds for drops too: even a refused packet carries a valid target.
  if (!out->TargetIP.valid()) std::abort();
  // That leaves the three client outbound reasons, where the packet goes to a gateway and not
  // straight to its destination, so the gateway must be a valid mesh one.
  if (out->Reason != "mesh_peer" && out->Reason != "site_gateway_provider_return" &&
      out->Reason != "exit_provider_return" && !out->Drop &&
      !core::validMeshGateway(out->TargetIP.ToString()))
    std::abort();
  // Direct peer traffic goes to the address in the packet itself and must still pass the ACL.
  if (out->Reason == "mesh_peer" && (out->TargetIP != out->DestIP || out->BypassACL)) std::abort();

  if (in->IdentityValid ? !kInValid.count(std::string(in->Reason))
                        : !kInInvalid.count(std::string(in->Reason)))
    std::abort();
  if (!in->IdentityValid && (in->BypassACL || in->ExitTraffic)) std::abort();
  // Without this a peer could send under another peer's mesh address.
  if (in->Reason == "mesh_peer" && !core::senderAddressesContain(senders, in->SourceIP.ToString()))
    std::abort();
  if (in->Reason == "exit_provider_forward" && exitForwardTargetsHost(in->DestIP, &hosts))
    std::abort();
  return 0;
}
