/*
 * Tests how a mesh node picks the way for a packet, both leaving through the tunnel and arriving
 * from a peer. A test describes its surroundings as a World, Build turns that into a
 * routeDecisionContext, and the raw packet bytes go through base::parsePacket into the decision
 * function. Two parameter tables pin down the outcome and the reason for outbound and inbound
 * packets, and direct tests cover the address, target-list and flow-hash helpers. The fakes keep
 * shared state, recorded calls and a read counter, which one test uses to check when they are
 * consulted. The last tests drive PacketRouteDecider, which holds the same inputs over many
 * packets.
 */
#include "routing/route_decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <type_traits>

#include "base/net/packet_headers.h"
#include "core/mesh_addressing.h"
#include "routing/peer_registry.h"
#include "testutil/fake_router.h"
#include "testutil/ip_packets.h"

namespace tavelo::routing {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::IPPacket;

// IP protocol numbers as they stand in the packet header. They come back as decimal text in
// recorded calls and flow keys, such as 17 for UDP.
constexpr uint8_t kICMP = 1, kTCP = 6, kUDP = 17;
// Some cases write this id with spaces around it, as " node-local ", to prove that ids are
// compared after trimming.
const std::string kLocalID = "node-local";
const std::string kLocalIP = "100.64.0.1";

using ScriptedRouter = testing::FakeRouter;

// A decision's address as the text the tables name it by; "" for none.
std::string Text(const base::IPAddr& ip) { return ip.valid() ? ip.ToString() : ""; }

// Site-gateway answers scripted per check; every call is recorded with its arguments.
struct ScriptedSiteGateways : access::siteGatewayRouteProvider {
  // An unset answer means that no route applies, so the decision goes on to its next step. A set
  // answer is returned whatever the arguments are, so it matches a packet to any address.
  std::optional<control::LANRoute> client_return, forward, provider_return, for_destination;
  // Mutable because the overrides are const yet must record. Entries pile up until a test clears
  // them, so clear before checking the calls of a single packet.
  mutable std::vector<std::string> calls;

  // The senders are appended one by one, so the record shows both which ones were passed and their
  // order.
  std::optional<control::LANRoute> SiteGatewayClientReturnAllowed(
      const base::IPAddr& src, const base::IPAddr& dst,
      std::span<const std::string> senders) const override {
    std::string s = "client_return " + src.ToString() + " " + dst.ToString();
    for (const auto& v : senders) s += " " + v;
    calls.push_back(s);
    return client_return;
  }
  std::optional<control::LANRoute> SiteGatewayForwardAllowed(
      const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto, uint16_t port,
      const std::string& local_id) const override {
    calls.push_back("forward " + src.ToString() + " " + dst.ToString() + " " +
                    std::to_string(proto) + " " + std::to_string(port) + " " + local_id);
    return forward;
  }
  // Takes no protocol or port, unlike the forward check, so the record ends with the local id
  // straight after the two addresses.
  std::optional<control::LANRoute> SiteGatewayProviderReturnAllowed(
      const base::IPAddr& src, const base::IPAddr& dst,
      const std::string& local_id) const override {
    calls.push_back("provider_return " + src.ToString() + " " + dst.ToString() + " " + local_id);
    return provider_return;
  }
  std::optional<control::LANRoute> SiteGatewayRouteForDestination(const base::IPAddr& dst,
                                                                  uint8_t proto,
                                                                  uint16_t port) const override {
    calls.push_back("for_destination " + dst.ToString() + " " + std::to_string(proto) + " " +
                    std::to_string(port));
    return for_destination;
  }
};

// Both strings go in untouched. Tests rely on this to pass padded or IPv4-mapped text and see the
// decision code clean it up.
control::LANRoute Route(std::string peer_id, std::string peer_ip) {
  control::LANRoute r;
  r.router_peer_id = std::move(peer_id);
  r.router_peer_ip = std::move(peer_ip);
  return r;
}

// Makes this node the client of an exit gateway. The gateway text is kept as given, so it may be
// padded, mapped or outside the mesh, and the other flags keep their defaults.
control::RouterStatus Redirected(std::string gateway) {
  control::RouterStatus s;
  s.IsInternetRedirected = true;
  s.GatewayIP = std::move(gateway);
  return s;
}
// Makes this node the provider side of an exit: it may carry internet traffic for peers that
// selected it.
control::RouterStatus ExitNode() {
  control::RouterStatus s;
  s.IsExitNodeEnabled = true;
  return s;
}
// Fills the gateway list and leaves the single-gateway fields at their defaults. The case that
// uses those fields builds its status by hand.
control::RouterStatus LANExit(std::vector<control::RouterLANExitTarget> targets) {
  control::RouterStatus s;
  s.IsRouterLANExitEnabled = true;
  s.RouterLANExitGateways = std::move(targets);
  return s;
}

// The world around one decision: what the test gives, null where it gives nothing.
struct World {
  // The tables fill this struct with designated initializers, which C++ requires in declaration
  // order, so moving a field here breaks the cases that name it.
  std::optional<control::RouterStatus> router;
  // Unset gives the context a null provider. That differs from NoAnswers(), where a provider is
  // present and is asked but has no route to offer.
  std::optional<ScriptedSiteGateways> gateways;
  std::vector<PeerStatus> peers;
  std::string local_mesh_ip = kLocalIP;
  std::vector<std::string> host_addresses;
};

// Owns what the context points to. Build puts it on the heap, so the addresses stored in ctx stay
// good when the unique_ptr is handed to the test.
struct Built {
  std::unique_ptr<ScriptedRouter> router;
  PeerRegistry registry;
  hostAddressList hosts;
  routeDecisionContext ctx;
};

// The router, registry and host list are created inside the result, but the site gateways are not
// copied: the context points into w. A World with gateways must therefore outlive the returned
// object.
std::unique_ptr<Built> Build(const World& w) {
  auto b = std::make_unique<Built>();
  if (w.router) b->router = std::make_unique<ScriptedRouter>(*w.router);
  b->registry.Update(w.peers);
  std::vector<base::IPAddr> hosts;
  // The parse result is dereferenced unchecked, so each host address in a World must be valid
  // address text.
  for (const auto& h : w.host_addresses) hosts.push_back(*base::IPAddr::Parse(h));
  b->hosts.Set(hosts);
  // Filled only after its neighbours are in place, because it takes their addresses. The values
  // are positional and must follow the field order of routeDecisionContext.
  b->ctx = {
      b->router.get(), kLocalID, w.local_mesh_ip, &b->registry, w.gateways ? &*w.gateways : nullptr,
      &b->hosts};
  return b;
}

// The exit id is stored as given, so a case can pass " node-local " and check that the comparison
// trims it. The other identity fields are derived from the address and thus differ between peers.
PeerStatus PeerUsingExit(std::string ip, std::string exit_id) {
  PeerStatus p;
  p.ID = "peer-" + ip;
  p.MeshIP = ip;
  p.E2EPublicKey = "key-" + ip;
  p.SelectedExitNodeID = std::move(exit_id);
  return p;
}

// Takes a plain function pointer, so the `[](auto& g)` lambdas in the tables convert to it only as
// long as they capture nothing. They can still use namespace constants such as kLocalIP.
std::optional<ScriptedSiteGateways> Gateways(void (*script)(ScriptedSiteGateways&)) {
  ScriptedSiteGateways g;
  script(g);
  return g;
}
std::optional<ScriptedSiteGateways> NoAnswers() { return ScriptedSiteGateways{}; }

// --- Outbound ---

struct OutCase {
  // Also becomes the end of the generated test name, so it must be unique in the table and hold
  // only characters that GoogleTest accepts there, such as letters and digits.
  const char* name;
  Bytes packet;
  World world;
  // The expected target as text: the gateway when one takes the packet, otherwise the packet's own
  // destination. Dropped packets keep their destination here too.
  const char* target;
  // Given by position in the table, in this order. The compiler cannot tell swapped flags apart,
  // and the inbound table uses a different trio.
  bool bypass, exit, drop;
  const char* reason;
};

class OutboundTest : public ::testing::TestWithParam<OutCase> {};

// The reason is compared first because it names the step that decided, which explains any mismatch
// in the flags after it. Several steps give the same flags, so these alone would not show that the
// right one ran.
TEST_P(OutboundTest, Decides) {
  const OutCase& c = GetParam();
  auto b = Build(c.world);
  auto d = routeDecisionForTunPacket(base::parsePacket(c.packet), b->ctx);
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Reason, c.reason);
  EXPECT_EQ(Text(d->TargetIP), c.target);
  EXPECT_EQ(d->BypassACL, c.bypass);
  EXPECT_EQ(d->ExitTraffic, c.exit);
  EXPECT_EQ(d->Drop, c.drop);
  // Source and destination must be those of the packet even when a gateway became the target, so
  // they are read again from the raw bytes.
  EXPECT_EQ(d->SourceIP, base::extractSourceIP(c.packet));
  EXPECT_EQ(d->DestIP, *base::destinationIP(c.packet));
}

const Bytes kMeshToInternet = IPPacket("100.64.0.2", "8.8.8.8", kTCP, 40000, 443);
const Bytes kMeshToLAN = IPPacket("100.64.0.2", "192.168.1.20", kTCP, 40000, 443);
const Bytes kInternetToMesh = IPPacket("8.8.8.8", "100.64.0.2", kTCP, 443, 40000);
const Bytes kLocalToInternet = IPPacket("100.64.0.1", "8.8.8.8", kUDP, 5000, 53);

INSTANTIATE_TEST_SUITE_P(
    Steps, OutboundTest,
    ::testing::Values(
        OutCase{"MeshToMesh",
                IPPacket("100.64.0.2", "100.64.0.3", kTCP, 1, 22),
                {.router = ExitNode(), .gateways = NoAnswers()},
                "100.64.0.3",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"MeshIPv6ToMeshIPv6",
                IPPacket("fd74:6176:656c::2", "fd74:6176:656c::3", kUDP, 1, 2),
                {.router = Redirected("100.64.0.9")},
                "fd74:6176:656c::3",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"IPv6ToInternet",
                IPPacket("fd74:6176:656c::2", "2001:db8::1", kTCP, 1, 443),
                {.router = Redirected("100.64.0.9")},
                "2001:db8::1",
                false,
                false,
                true,
                "ipv6_exit_unsupported"},
        OutCase{"IPv6ToLinkLocal",
                IPPacket("fd74:6176:656c::2", "fe80::1", 58),
                {},
                "fe80::1",
                false,
                false,
                true,
                "ipv6_exit_unsupported"},
        OutCase{"IPv6FromInternet",
                IPPacket("2001:db8::1", "fd74:6176:656c::2", kTCP, 443, 1),
                {.router = ExitNode()},
                "fd74:6176:656c::2",
                false,
                false,
                true,
                "exit_return_not_authorized"},
        OutCase{"NoRouterKeepsInternetDestination",
                kMeshToInternet,
                {.gateways = NoAnswers()},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"NoRouterKeepsReturnTraffic",
                kInternetToMesh,
                {},
                "100.64.0.2",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"SiteGatewayClient",
                kMeshToLAN,
                {.router = Redirected("100.64.0.9"), .gateways = Gateways([](auto& g) {
                                                       g.for_destination =
                                                           Route("gw", " 100.64.0.20 ");
                                                     })},
                "100.64.0.20",
                false,
                false,
                false,
                "site_gateway_client_outbound"},
        OutCase{"SiteGatewayClientMappedPeerIP",
                kMeshToLAN,
                {.gateways = Gateways([](auto& g) {
                   // No router is given, so this also shows that the client step works without a
                   // router status. The mapped form must come out as plain 100.64.0.20.
                   g.for_destination = Route("gw", "::ffff:100.64.0.20");
                 })},
                "100.64.0.20",
                false,
                false,
                false,
                "site_gateway_client_outbound"},
        OutCase{"SiteGatewayRouteOfThisNodeFallsThrough",
                kMeshToLAN,
                {.router = Redirected("100.64.0.9"), .gateways = Gateways([](auto& g) {
                                                       g.for_destination =
                                                           Route(" node-local ", "100.64.0.1");
                                                     })},
                "100.64.0.9",
                true,
                true,
                false,
                "exit_client_outbound"},
        OutCase{
            "SiteGatewayInvalidPeerIPFallsThrough",
            kMeshToLAN,
            {.gateways = Gateways([](auto& g) { g.for_destination = Route("gw", "10.0.0.1"); })},
            "192.168.1.20",
            false,
            false,
            false,
            "mesh_peer"},
        OutCase{"ExitClient",
                kMeshToInternet,
                {.router = Redirected(" 100.64.0.9 ")},
                "100.64.0.9",
                true,
                true,
                false,
                "exit_client_outbound"},
        OutCase{"ExitClientMappedGateway",
                kMeshToInternet,
                {.router = Redirected("::ffff:100.64.0.9")},
                "100.64.0.9",
                true,
                true,
                false,
                "exit_client_outbound"},
        OutCase{"ExitClientGatewayOutsideMeshPassedOver",
                kMeshToInternet,
                {.router = Redirected("10.0.0.1")},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"ExitClientOnlyForMeshSources",
                IPPacket("10.1.1.1", "8.8.8.8", kTCP, 1, 443),
                {.router = Redirected("100.64.0.9")},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"LANExitAfterInvalidExitGateway",
                kMeshToLAN,
                {.router =
                     [] {
                       auto s = LANExit({{"gw-1", " 100.64.0.5 "}});
                       s.IsInternetRedirected = true;
                       s.GatewayIP = "10.0.0.1";
                       return s;
                     }()},
                "100.64.0.5",
                true,
                true,
                false,
                "router_lan_exit_client_outbound"},
        OutCase{"LANExitSingleGatewayFields",
                kMeshToLAN,
                {.router =
                     [] {
                       // With no gateway list, the single id and address fields act as the only
                       // target. Both are padded here, and the expected target is the trimmed
                       // 100.64.0.7.
                       control::RouterStatus s;
                       s.IsRouterLANExitEnabled = true;
                       s.RouterLANExitGatewayID = " gw-7 ";
                       s.RouterLANExitGatewayIP = " 100.64.0.7 ";
                       return s;
                     }()},
                "100.64.0.7",
                true,
                true,
                false,
                "router_lan_exit_client_outbound"},
        OutCase{"LANExitWithoutValidTargetPassedOver",
                kMeshToLAN,
                {.router = LANExit({{"gw-1", "192.168.0.1"}, {"gw-2", "bogus"}})},
                "192.168.1.20",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"ExitNodeForwardLoop",
                kMeshToInternet,
                {.router = ExitNode()},
                "8.8.8.8",
                false,
                false,
                true,
                "exit_node_forward_loop_detected"},
        OutCase{"ExitNodeOwnTraffic",
                kLocalToInternet,
                {.router = ExitNode()},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"ExitNodeOwnTrafficMappedIdentity",
                kLocalToInternet,
                {.router = ExitNode(), .local_mesh_ip = " ::ffff:100.64.0.1 "},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"ExitNodeWithoutOwnAddressNoLoopCheck",
                kMeshToInternet,
                {.router = ExitNode(), .local_mesh_ip = ""},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"NotAnExitNodeNoLoopCheck",
                kMeshToInternet,
                {.router = control::RouterStatus{}},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"},
        OutCase{"SiteGatewayProviderReturn",
                IPPacket("192.168.1.20", "100.64.0.2", kTCP, 443, 1),
                {.router = ExitNode(),
                 .gateways = Gateways([](auto& g) {
                   // The peer has also selected this node as its exit, so the exit return step
                   // would match too. The expected exit flag is false, which shows that the site
                   // gateway is asked first.
                   g.provider_return = Route("node-local", kLocalIP);
                 }),
                 .peers = {PeerUsingExit("100.64.0.2", kLocalID)}},
                "100.64.0.2",
                true,
                false,
                false,
                "site_gateway_provider_return"},
        OutCase{"ExitProviderReturn",
                kInternetToMesh,
                {.router = ExitNode(),
                 .gateways = NoAnswers(),
                 .peers = {PeerUsingExit("100.64.0.2", " node-local ")}},
                "100.64.0.2",
                true,
                true,
                false,
                "exit_provider_return"},
        OutCase{"ExitReturnForPeerOfAnotherExit",
                kInternetToMesh,
                {.router = ExitNode(), .peers = {PeerUsingExit("100.64.0.2", "other-exit")}},
                "100.64.0.2",
                false,
                false,
                true,
                "exit_return_not_authorized"},
        OutCase{
            "ExitReturnWhenNotAnExitNode",
            kInternetToMesh,
            {.router = control::RouterStatus{}, .peers = {PeerUsingExit("100.64.0.2", kLocalID)}},
            "100.64.0.2",
            false,
            false,
            true,
            "exit_return_not_authorized"},
        OutCase{"NonMeshToNonMesh",
                IPPacket("10.1.1.1", "8.8.8.8", kICMP),
                {.router = ExitNode()},
                "8.8.8.8",
                false,
                false,
                false,
                "mesh_peer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both entry points must return an error for bytes they cannot read, not a decision that drops the
// packet. The message is about the source even where the destination is just as unreadable.
TEST(RouteDecisionsTest, UnreadablePacketsAreErrors) {
  routeDecisionContext ctx;
  Bytes v4_short = IPPacket("100.64.0.2", "100.64.0.3", kICMP, 0, 0, {.payload = 0});
  // One byte short of the smallest IPv4 header, which is 20 bytes.
  v4_short.resize(19);
  Bytes v5 = IPPacket("100.64.0.2", "100.64.0.3", kICMP);
  // The high half of the first byte is the IP version. 5 is neither IPv4 nor IPv6, though the rest
  // of the packet is well formed.
  v5[0] = 0x55;
  Bytes v6_short = IPPacket("fd74:6176:656c::2", "fd74:6176:656c::3", kUDP, 0, 0, {.payload = 0});
  // One byte short of the fixed 40-byte IPv6 header.
  v6_short.resize(39);
  const std::string senders[] = {"100.64.0.2"};
  for (const Bytes& p : {Bytes{}, v4_short, v5, v6_short}) {
    auto out = routeDecisionForTunPacket(base::parsePacket(p), ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "source ip missing");
    auto in = inboundDecisionForPacket(base::parsePacket(p), senders, ctx);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().message(), "source ip missing");
  }
}

// Guards the cost of a decision: which packets make it read the router status or ask a site
// gateway. The read counter is never reset, so each expected count builds on the packets before
// it.
TEST(RouteDecisionsTest, SiteGatewayAndRouterAreAskedOnlyWhereNeeded) {
  World w{.router = Redirected("100.64.0.9"), .gateways = NoAnswers()};
  auto b = Build(w);
  // The same object that Build gave to the context, so calls made by the decisions show up here.
  // It lives inside w, which must stay in scope.
  auto& gw = *w.gateways;
  gw.calls.clear();
  b->ctx.site_gateways = &gw;

  // IPv6 steps decide before the router is read.
  ASSERT_TRUE(routeDecisionForTunPacket(
      base::parsePacket(IPPacket("fd74:6176:656c::2", "2001:db8::1", kUDP, 1, 2)), b->ctx));
  EXPECT_EQ(b->router->reads, 0);
  // The client site-gateway step gets the packet's protocol and port; the status is read once.
  ASSERT_TRUE(routeDecisionForTunPacket(
      base::parsePacket(IPPacket("100.64.0.2", "192.168.1.20", kUDP, 5000, 53)), b->ctx));
  EXPECT_THAT(gw.calls, ::testing::ElementsAre("for_destination 192.168.1.20 17 53"));
  EXPECT_EQ(b->router->reads, 1);
  // Mesh to mesh asks no site gateway and reads no status (no router step applies to it).
  gw.calls.clear();
  ASSERT_TRUE(routeDecisionForTunPacket(
      base::parsePacket(IPPacket("100.64.0.2", "100.64.0.3", kTCP, 1, 2)), b->ctx));
  EXPECT_TRUE(gw.calls.empty());
  // Still 1, from the LAN packet above; a mesh-to-mesh packet adds nothing.
  EXPECT_EQ(b->router->reads, 1);
  // An unreadable transport header skips the client step but not the rest.
  Bytes cut = IPPacket("100.64.0.2", "192.168.1.20", kTCP, 0, 0, {.payload = 2});
  // Two bytes after the IP header are too few for the two 16-bit ports, so there is nothing to ask
  // the site gateway with. The exit step needs only the addresses and still applies.
  auto d = routeDecisionForTunPacket(base::parsePacket(cut), b->ctx);
  ASSERT_TRUE(d);
  EXPECT_TRUE(gw.calls.empty());
  EXPECT_EQ(d->Reason, "exit_client_outbound");

  // Inbound reads the status once and passes the local node id on.
  gw.calls.clear();
  const std::string senders[] = {"100.64.0.2"};
  ASSERT_TRUE(inboundDecisionForPacket(base::parsePacket(kMeshToInternet), senders, b->ctx));
  EXPECT_THAT(gw.calls, ::testing::ElementsAre("forward 100.64.0.2 8.8.8.8 6 443 node-local"));
  // The three reads are the outbound LAN packet, the cut packet and this inbound packet, one each.
  EXPECT_EQ(b->router->reads, 3);
  // Nor does a peer's own mesh packet.
  ASSERT_TRUE(inboundDecisionForPacket(
      base::parsePacket(IPPacket("100.64.0.2", "100.64.0.1", kTCP, 1, 2)), senders, b->ctx));
  EXPECT_EQ(b->router->reads, 3);
}

// --- Inbound ---

struct InCase {
  const char* name;
  Bytes packet;
  // The mesh addresses of the peer that delivered the packet. Identity is judged against this
  // list, not against the source address alone.
  std::vector<std::string> senders;
  World world;
  // The peer address expected for routing, which is set even for refused packets as long as a
  // sender address is usable. It is "" when no sender is given.
  const char* route_peer;
  // Given by position: identity, ACL bypass, exit traffic. There is no drop flag as in the
  // outbound table; a refusal shows as an invalid identity plus its reason.
  bool valid, bypass, exit;
  const char* reason;
};

class InboundTest : public ::testing::TestWithParam<InCase> {};

// Refused packets also arrive here as successful results with IdentityValid false. An error result
// is kept for packets that cannot be read.
TEST_P(InboundTest, Decides) {
  const InCase& c = GetParam();
  auto b = Build(c.world);
  auto d = inboundDecisionForPacket(base::parsePacket(c.packet), c.senders, b->ctx);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Reason, c.reason);
  EXPECT_EQ(Text(d->RoutePeerIP), c.route_peer);
  EXPECT_EQ(d->IdentityValid, c.valid);
  EXPECT_EQ(d->BypassACL, c.bypass);
  EXPECT_EQ(d->ExitTraffic, c.exit);
  EXPECT_EQ(d->SourceIP, base::extractSourceIP(c.packet));
  EXPECT_EQ(d->DestIP, *base::destinationIP(c.packet));
}

// One peer with an address in each family. A case can then send IPv4 or IPv6 and check that the
// matching one becomes the route peer.
const std::vector<std::string> kSender = {"100.64.0.2", "fd74:6176:656c::2"};

// An exit node that the given peer has selected. The host list holds an ordinary address, a subnet
// broadcast address in mapped form and an IPv6 address; the first two are expected to refuse exit
// traffic when a packet names them in plain IPv4.
World ExitFor(std::string peer_ip) {
  return {.router = ExitNode(),
          .gateways = NoAnswers(),
          .peers = {PeerUsingExit(std::move(peer_ip), kLocalID)},
          .host_addresses = {"203.0.113.7", "::ffff:198.51.100.255", "2001:db8::7"}};
}

InCase ExitForwardTo(const char* name, const char* dst) {
  return {name,
          IPPacket("100.64.0.2", dst, kUDP, 5000, 53),
          kSender,
          ExitFor("100.64.0.2"),
          "100.64.0.2",
          false,
          false,
          false,
          "exit_forward_local"};
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InboundTest,
    ::testing::Values(
        InCase{"MeshPeer",
               IPPacket("100.64.0.2", "100.64.0.1", kTCP, 1, 22),
               kSender,
               {},
               "100.64.0.2",
               true,
               false,
               false,
               "mesh_peer"},
        InCase{"MeshPeerIPv6",
               IPPacket("fd74:6176:656c::2", "fd74:6176:656c::1", kTCP, 1, 22),
               kSender,
               {.router = ExitNode()},
               "fd74:6176:656c::2",
               true,
               false,
               false,
               "mesh_peer"},
        InCase{"MeshPeerKnownByMappedText",
               IPPacket("100.64.0.2", "100.64.0.1", kICMP),
               {" ::ffff:100.64.0.2 "},
               {},
               "100.64.0.2",
               true,
               false,
               false,
               "mesh_peer"},
        InCase{"SiteGatewayProviderForward",
               kMeshToLAN,
               kSender,
               {.router = ExitNode(),
                .gateways = Gateways([](auto& g) { g.forward = Route("node-local", kLocalIP); }),
                .peers = {PeerUsingExit("100.64.0.2", kLocalID)}},
               "100.64.0.2",
               true,
               true,
               false,
               "site_gateway_provider_forward"},
        InCase{"ExitProviderForward", kMeshToInternet, kSender, ExitFor("100.64.0.2"), "100.64.0.2",
               true, true, true, "exit_provider_forward"},
        InCase{"ExitProviderForwardWithoutSiteGateways",
               kMeshToInternet,
               kSender,
               {.router = ExitNode(), .peers = {PeerUsingExit("100.64.0.2", kLocalID)}},
               "100.64.0.2",
               true,
               true,
               true,
               "exit_provider_forward"},
        InCase{"ExitProviderNotChosenByPeer", kMeshToInternet, kSender, ExitFor("100.64.0.3"),
               "100.64.0.2", false, false, false, "exit_provider_not_authorized"},
        InCase{
            "ExitProviderNotAnExitNode",
            kMeshToInternet,
            kSender,
            {.router = control::RouterStatus{}, .peers = {PeerUsingExit("100.64.0.2", kLocalID)}},
            "100.64.0.2",
            false,
            false,
            false,
            "exit_provider_not_authorized"},
        InCase{"ExitProviderWithoutRouter",
               kMeshToInternet,
               kSender,
               {.peers = {PeerUsingExit("100.64.0.2", kLocalID)}},
               "100.64.0.2",
               false,
               false,
               false,
               "exit_provider_not_authorized"},
        ExitForwardTo("ExitForwardLoopback", "127.0.0.1"),
        ExitForwardTo("ExitForwardThisNetwork", "0.0.0.0"),
        ExitForwardTo("ExitForwardLinkLocal", "169.254.169.254"),
        ExitForwardTo("ExitForwardMulticast", "224.0.0.251"),
        ExitForwardTo("ExitForwardBroadcast", "255.255.255.255"),
        ExitForwardTo("ExitForwardHostAddress", "203.0.113.7"),
        ExitForwardTo("ExitForwardHostSubnetBroadcast", "198.51.100.255"),
        InCase{"ExitForwardNeighbourOfHostAddress", IPPacket("100.64.0.2", "203.0.113.8", kTCP),
               kSender, ExitFor("100.64.0.2"), "100.64.0.2", true, true, true,
               "exit_provider_forward"},
        InCase{"IPv6ExitFromPeer", IPPacket("fd74:6176:656c::2", "2001:db8::1", kTCP, 1, 443),
               kSender, ExitFor("fd74:6176:656c::2"), "fd74:6176:656c::2", false, false, false,
               "ipv6_exit_unsupported"},
        InCase{"ExitClientReturn",
               kInternetToMesh,
               {"100.64.0.9", "fd74:6176:656c::9"},
               {.router = Redirected(" 100.64.0.9 ")},
               "100.64.0.9",
               true,
               true,
               true,
               "exit_client_return"},
        InCase{"ExitClientReturnFromOtherPeer",
               kInternetToMesh,
               kSender,
               {.router = Redirected("100.64.0.9")},
               "100.64.0.2",
               false,
               false,
               false,
               "source_sender_mismatch"},
        InCase{"LANExitClientReturn",
               IPPacket("192.168.1.20", "100.64.0.1", kTCP, 443, 1),
               {"::ffff:100.64.0.5"},
               {.router = LANExit({{"gw-4", "100.64.0.4"}, {"gw-5", "100.64.0.5"}})},
               "100.64.0.5",
               true,
               true,
               true,
               "router_lan_exit_client_return"},
        InCase{"LANExitReturnFromNonGateway",
               IPPacket("192.168.1.20", "100.64.0.1", kTCP, 443, 1),
               {"100.64.0.6"},
               {.router = LANExit({{"gw-5", "100.64.0.5"}})},
               "100.64.0.6",
               false,
               false,
               false,
               "source_sender_mismatch"},
        InCase{
            "SiteGatewayClientReturn",
            IPPacket("192.168.1.20", "100.64.0.1", kTCP, 443, 1),
            {"100.64.0.20"},
            {.gateways = Gateways([](auto& g) { g.client_return = Route("gw", " 100.64.0.20 "); })},
            "100.64.0.20",
            true,
            true,
            false,
            "site_gateway_client_return"},
        InCase{"SpoofedMeshSource",
               IPPacket("100.64.0.99", "100.64.0.1", kTCP, 1, 22),
               kSender,
               {.router = Redirected("100.64.0.2"),
                .gateways = Gateways([](auto& g) { g.client_return = Route("gw", "100.64.0.2"); })},
               "100.64.0.2",
               false,
               false,
               false,
               "source_sender_mismatch"},
        InCase{"UnknownSender",
               IPPacket("100.64.0.2", "100.64.0.1", kTCP, 1, 22),
               {},
               {},
               "",
               false,
               false,
               false,
               "source_sender_mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Helpers ---

TEST(RouteDecisionsTest, AddressHelpers) {
  // Dereferences without a check, so it is meant for literals that are known to parse.
  auto ip = [](const char* t) { return *base::IPAddr::Parse(t); };
  struct Case {
    const char* ip;
    bool v4mesh, v4nonmesh, v6mesh, v6nonmesh;
  } cases[] = {
      {"100.64.0.1", true, false, false, false},
      {"::ffff:100.127.255.254", true, false, false, false},
      {"100.128.0.1", false, true, false, false},
      {"8.8.8.8", false, true, false, false},
      {"fd74:6176:656c::1", false, false, true, false},
      {"fd74:6176:656d::1", false, false, false, true},
      {"fe80::1", false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isIPv4Mesh(ip(c.ip)), c.v4mesh) << c.ip;
    EXPECT_EQ(isIPv4NonMesh(ip(c.ip)), c.v4nonmesh) << c.ip;
    EXPECT_EQ(isIPv6Mesh(ip(c.ip)), c.v6mesh) << c.ip;
    EXPECT_EQ(isIPv6NonMesh(ip(c.ip)), c.v6nonmesh) << c.ip;
  }
  // An unset address is neither mesh nor non-mesh, so the NonMesh helpers are not plain negations
  // of the Mesh ones.
  EXPECT_FALSE(isIPv4NonMesh(base::IPAddr{}));
  EXPECT_FALSE(isIPv6NonMesh(base::IPAddr{}));

  const std::vector<std::string> values = {" ", "bogus", " ::ffff:100.64.0.2 ", "100.64.0.3"};
  EXPECT_EQ(Text(matchingSenderMeshIP(ip("100.64.0.2"), values)), "100.64.0.2");
  EXPECT_EQ(Text(matchingSenderMeshIP(ip("::ffff:100.64.0.2"), values)), "100.64.0.2");
  EXPECT_EQ(Text(matchingSenderMeshIP(ip("100.64.0.4"), values)), "");
  EXPECT_EQ(Text(matchingSenderMeshIP(base::IPAddr{}, values)), "");
  // The first value that is not blank names the route peer, even when it is no address.
  EXPECT_EQ(Text(firstSenderMeshIP(values)), "");
  EXPECT_EQ(Text(firstSenderMeshIP(std::vector<std::string>{"", "  ", "::ffff:100.64.0.3"})),
            "100.64.0.3");

  PeerRegistry reg;
  reg.Update(std::vector{PeerUsingExit("100.64.0.2", "exit-1")});
  // The asked id is trimmed before the comparison. A blank id, a missing registry and an unknown
  // peer must each answer no.
  EXPECT_TRUE(exitProviderAllowsPeer(ip("100.64.0.2"), " exit-1 ", &reg));
  EXPECT_FALSE(exitProviderAllowsPeer(ip("100.64.0.2"), "  ", &reg));
  EXPECT_FALSE(exitProviderAllowsPeer(ip("100.64.0.2"), "exit-1", nullptr));
  EXPECT_FALSE(exitProviderAllowsPeer(ip("100.64.0.3"), "exit-1", &reg));

  // A missing router reads as a status with everything off, so callers need no null check of their
  // own.
  control::RouterStatus empty = routerStatus(nullptr);
  EXPECT_FALSE(empty.IsExitNodeEnabled || empty.IsInternetRedirected ||
               empty.IsRouterLANExitEnabled);
  EXPECT_TRUE(empty.GatewayIP.empty());
}

TEST(RouteDecisionsTest, LANExitTargetsAreNormalized) {
  // Five entries shrink to three. The second repeats gw-1 once both are trimmed and unmapped, and
  // gw-3 is not a mesh address. gw-2 stays although it shares its address with gw-1, because its
  // id differs.
  control::RouterStatus s = LANExit({{" gw-1 ", "100.64.0.5"},
                                     {"gw-1", "::ffff:100.64.0.5"},
                                     {"gw-2", "100.64.0.5"},
                                     {"gw-3", "192.168.0.1"},
                                     {"gw-4", " 100.64.0.6 "}});
  s.RouterLANExitGatewayIP = "100.64.0.99";  // ignored while a list is given
  auto t = normalizedRouterLANExitStatusTargets(s);
  // Stops here on a wrong size, since the elements are indexed below. The survivors keep the order
  // of the input list.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].peer_id, "gw-1");
  EXPECT_EQ(t[0].mesh_ipv4, "100.64.0.5");
  EXPECT_EQ(t[1].peer_id, "gw-2");
  EXPECT_EQ(t[2].mesh_ipv4, "100.64.0.6");

  EXPECT_TRUE(routerLANExitSenderAllowed(s, std::vector<std::string>{"::ffff:100.64.0.6"}));
  EXPECT_FALSE(routerLANExitSenderAllowed(s, std::vector<std::string>{"100.64.0.99"}));
  // No target among the senders: the first usable sender address.
  EXPECT_EQ(Text(routerLANExitSenderRoutePeer(s, std::vector<std::string>{" ", "100.64.0.8"})),
            "100.64.0.8");
}

// The key is text joined with "|": source, destination, protocol and, where they can be read, the
// two ports. Protocol 132 gets ports like TCP and UDP, while ICMP does not, so its 8 and 0 are
// left out. With a header length of 6 words the ports start at byte 24, not 20. Three bytes after
// the header are too few for both ports, and the IPv6 case uses just the addresses.
TEST(RouteDecisionsTest, LANExitFlowKeyAndHash) {
  struct Case {
    Bytes packet;
    const char* key;
  } cases[] = {
      {IPPacket("100.64.0.7", "192.168.1.20", kTCP, 40000, 443),
       "100.64.0.7|192.168.1.20|6|40000|443"},
      {IPPacket("100.64.0.7", "192.168.1.20", 132, 1, 2), "100.64.0.7|192.168.1.20|132|1|2"},
      {IPPacket("100.64.0.7", "192.168.1.20", kICMP, 8, 0), "100.64.0.7|192.168.1.20|1"},
      {IPPacket("100.64.0.7", "192.168.1.20", kUDP, 5000, 53, {.ihl = 6}),
       "100.64.0.7|192.168.1.20|17|5000|53"},
      {IPPacket("100.64.0.7", "192.168.1.20", kUDP, 5000, 53, {.payload = 3}),
       "100.64.0.7|192.168.1.20|17"},
      {IPPacket("fd74:6176:656c::7", "2001:db8::1", kUDP, 1, 2), "fd74:6176:656c::7|2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto src = base::extractSourceIP(c.packet)->ToString();
    auto dst = base::destinationIP(c.packet)->ToString();
    EXPECT_EQ(routerLANExitFlowKey(base::parsePacket(c.packet), src, dst), c.key);
  }
  // Header length beyond the packet, and under 20 bytes: the base key.
  Bytes bad = IPPacket("100.64.0.7", "192.168.1.20", kTCP, 1, 2);
  // The low half of the first byte is the header length in 4-byte words: 15 words claim 60 bytes.
  bad[0] = 0x4f;
  EXPECT_EQ(routerLANExitFlowKey(base::parsePacket(bad), "a", "b"), "a|b");
  // 4 words make 16 bytes, less than an IPv4 header can be. The protocol is left out of the key as
  // well, since the header cannot be relied on.
  bad[0] = 0x44;
  EXPECT_EQ(routerLANExitFlowKey(base::parsePacket(bad), "a", "b"), "a|b");
  EXPECT_EQ(routerLANExitFlowKey(base::parsePacket(Bytes(19, 0x45)), "a", "b"), "a|b");

  // FNV-1a 32 reference values.
  EXPECT_EQ(stableExitPacketHash(""), 2166136261u);
  // For "a" (0x61), the start value 0x811c9dc5 becomes 0x811c9da4 after the XOR, and multiplying
  // by 16777619 modulo 2^32 gives 0xe40c292c. A change to the hash would move running flows to
  // other gateways.
  EXPECT_EQ(stableExitPacketHash("a"), 0xe40c292cu);
  EXPECT_EQ(stableExitPacketHash("foobar"), 0xbf9cf968u);
}

// Packets of one flow must leave through the same gateway, or their replies and connection state
// would be split. The test varies the payload size within a flow, and the source port between
// flows.
TEST(RouteDecisionsTest, LANExitKeepsEachFlowOnOneGateway) {
  auto targets = normalizedRouterLANExitStatusTargets(
      LANExit({{"gw-1", "100.64.0.5"}, {"gw-2", "100.64.0.6"}, {"gw-3", "100.64.0.7"}}));
  std::set<std::string> used;
  for (uint16_t port = 40000; port < 40064; port++) {
    std::string first;
    for (int i = 0; i < 3; i++) {
      // Payloads of 4, 104 and 204 bytes. Four is the least that still holds both ports; any less
      // would shorten the key and change the pick.
      Bytes p =
          IPPacket("100.64.0.2", "192.168.1.20", kUDP, port, 53, {.payload = size_t(4 + 100 * i)});
      std::string gw = routerLANExitGatewayForPacket(base::parsePacket(p), targets, "100.64.0.2",
                                                     "192.168.1.20");
      if (i == 0) first = gw;
      EXPECT_EQ(gw, first) << "port " << port;
    }
    // The chosen gateway is the hash's pick, computed independently.
    std::string key = "100.64.0.2|192.168.1.20|17|" + std::to_string(port) + "|53";
    // The pick is a position in the target list, so it depends on the order and number of targets
    // as well as on the flow.
    EXPECT_EQ(first, targets[stableExitPacketHash(key) % 3].mesh_ipv4);
    used.insert(first);
  }
  EXPECT_EQ(used.size(), 3u) << "64 flows should spread over all gateways";
  // No targets give an empty string, not a division by zero. With one target the answer is that
  // target for any flow.
  EXPECT_EQ(routerLANExitGatewayForPacket(base::parsePacket(kMeshToLAN), {}, "a", "b"), "");
  EXPECT_EQ(routerLANExitGatewayForPacket(base::parsePacket(kMeshToLAN), {{"gw", "100.64.0.5"}},
                                          "a", "b"),
            "100.64.0.5");
}

// --- The decider over the long-lived objects ---

// The host's IPv4 addresses and subnet broadcast addresses as the `ip` program lists them.
std::set<std::string> IPv4AddressesFromIPTool() {
  std::set<std::string> out;
  FILE* f = popen("ip -o -4 addr show", "r");
  if (!f) return out;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
      if ((word == "inet" || word == "brd") && in >> word) {
        out.insert(word.substr(0, word.find('/')));
      }
    }
  }
  pclose(f);
  return out;
}

// Compares the addresses the code reads itself with those of an independent tool. Both the direct
// reading and the decider's must happen between the two tool runs, or an address could change
// unnoticed.
TEST(PacketRouteDeciderTest, ReadsTheHostAddresses) {
  // Other tests add and remove addresses meanwhile: only those listed before and after count.
  auto before = IPv4AddressesFromIPTool();
  auto listed = hostInterfaceAddresses();
  ASSERT_TRUE(listed);
  ScriptedRouter router(ExitNode());
  PeerRegistry reg;
  reg.Update(std::vector{PeerUsingExit("100.64.0.2", kLocalID)});
  PacketRouteDecider decider(&router, kLocalID, kLocalIP, &reg, nullptr);
  auto after = IPv4AddressesFromIPTool();
  std::set<std::string> stable;
  for (const auto& a : before) {
    // Mesh addresses are left out because a packet from one mesh address to another is judged as
    // "mesh_peer" and never reaches the exit checks used below.
    if (after.count(a) && !core::IsMeshIP(*base::IPAddr::Parse(a))) stable.insert(a);
  }
  // Loopback is expected on any host, so this catches an empty list that would let the loop below
  // pass without checking anything.
  ASSERT_TRUE(stable.count("127.0.0.1"));

  std::set<std::string> mine;
  for (const auto& a : *listed) mine.insert(a.ToString());
  for (const auto& a : stable) {
    EXPECT_TRUE(mine.count(a)) << a;
    // Every host address refuses to be an exit target; the decider read them when built.
    auto d = decider.ForInbound(base::parsePacket(IPPacket("100.64.0.2", a, kTCP, 1, 80)), kSender);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Reason, "exit_forward_local") << a;
  }
  // A scripted list replaces what was read; a refresh reads the host again.
  decider.SetHostAddresses({*base::IPAddr::Parse("198.51.100.1")});
  EXPECT_EQ(decider
                .ForInbound(base::parsePacket(IPPacket("100.64.0.2", "198.51.100.1", kTCP, 1, 80)),
                            kSender)
                ->Reason,
            "exit_forward_local");
  // The scripted address must be gone after the refresh. The same packet, refused a moment ago, is
  // now ordinary exit traffic.
  ASSERT_TRUE(decider.RefreshHostAddresses());
  EXPECT_EQ(decider
                .ForInbound(base::parsePacket(IPPacket("100.64.0.2", "198.51.100.1", kTCP, 1, 80)),
                            kSender)
                ->Reason,
            "exit_provider_forward");
}

// The packet paths decide on every packet: a decision record holds the addresses as bytes and
// its reason as a constant, nothing a decision would have to allocate or print.
static_assert(std::is_trivially_copyable_v<dataplaneRouteDecision>);
// A std::string or std::vector member in either record would fail these checks at compile time.
static_assert(std::is_trivially_copyable_v<inboundPacketDecision>);

// The same packet is judged from both ends: leaving, its target is the destination; arriving, its
// route peer is the source. Both address families are run, with addresses compared as values and
// not as text.
TEST(RouteDecisionsTest, MeshDecisionsCarryThePacketsAddresses) {
  const base::IPAddr a = testing::MeshAddr("100.64.0.2"), b = testing::MeshAddr("100.64.0.1");
  const base::IPAddr a6 = testing::MeshAddr("fd74:6176:656c::2");
  const base::IPAddr b6 = testing::MeshAddr("fd74:6176:656c::1");
  // The empty World has neither router nor site gateways, so only the plain mesh path can decide.
  auto built = Build({});
  for (const auto& [src, dst] : {std::pair{a, b}, std::pair{a6, b6}}) {
    const Bytes packet = IPPacket(src.ToString(), dst.ToString(), kTCP, 40000, 443);
    auto out = routeDecisionForTunPacket(base::parsePacket(packet), built->ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->SourceIP, src);
    EXPECT_EQ(out->DestIP, dst);
    EXPECT_EQ(out->TargetIP, dst);
    auto in = inboundDecisionForPacket(base::parsePacket(packet), kSender, built->ctx);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->IdentityValid);
    EXPECT_EQ(in->RoutePeerIP, src);
  }
  // A sender named by its IPv4-mapped form is routed as its IPv4 address.
  auto in = inboundDecisionForPacket(
      base::parsePacket(IPPacket("100.64.0.2", "100.64.0.1", kTCP, 40000, 443)),
      std::vector<std::string>{" ::ffff:100.64.0.2 "}, built->ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->RoutePeerIP, a);
}

// Uses one decider for several packets while the fake behind it changes, to show that it forwards
// to the decision functions and asks its provider afresh.
TEST(PacketRouteDeciderTest, AnswersLikeTheDecisions) {
  ScriptedRouter router(Redirected("100.64.0.9"));
  ScriptedSiteGateways gateways;
  gateways.for_destination = Route("gw", "100.64.0.20");
  PeerRegistry reg;
  PacketRouteDecider decider(&router, kLocalID, kLocalIP, &reg, &gateways);
  auto lan = decider.ForTunPacket(base::parsePacket(kMeshToLAN));
  ASSERT_TRUE(lan);
  EXPECT_EQ(Text(lan->TargetIP), "100.64.0.20");
  gateways.for_destination.reset();
  auto internet = decider.ForTunPacket(base::parsePacket(kMeshToInternet));
  ASSERT_TRUE(internet);
  EXPECT_EQ(internet->Reason, "exit_client_outbound");
  // The sender must be the gateway the router redirects to. Only then is a packet with an internet
  // source accepted as the return of this node's exit traffic.
  const std::string from_gateway[] = {"100.64.0.9"};
  auto back = decider.ForInbound(base::parsePacket(kInternetToMesh), from_gateway);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Reason, "exit_client_return");
  // Errors pass through the decider as well: an empty packet yields no decision.
  EXPECT_FALSE(decider.ForTunPacket(base::parsePacket(Bytes{})));

  // With nothing given, every packet stays "mesh_peer" outbound.
  PacketRouteDecider bare(nullptr, "", "", nullptr, nullptr);
  EXPECT_EQ(bare.ForTunPacket(base::parsePacket(kMeshToInternet))->Reason, "mesh_peer");
  EXPECT_EQ(bare.ForTunPacket(base::parsePacket(kInternetToMesh))->Reason, "mesh_peer");
}

}  // namespace
}  // namespace tavelo::routing
