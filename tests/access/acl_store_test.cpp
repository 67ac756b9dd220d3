/*
 * Checks the ACL store by feeding it whole sync payloads and asking for verdicts on hand-built
 * packets. The helpers at the top fill records from short argument lists, and Payload gathers them
 * into what Update takes. Table tests pin down parsing, matching and precedence; the differential
 * tests compare the store's look-ups with a plain walk over generated data from fixed seeds. The
 * last test reads from several threads while one thread writes. A test that needs a store builds
 * its own, so nothing carries over from one test to the next.
 */
#include "access/acl_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/acl_packets.h"
#include "base/text.h"

namespace tavelo::access {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;

// enabled is not set here, and the cases count on the record's default being true. A test that
// wants a disabled rule clears the flag afterwards.
control::ACLRule Rule(std::string id, std::string src, std::string dst, std::string proto,
                      std::string ports, std::string action) {
  control::ACLRule r;
  r.id = std::move(id);
  r.source = std::move(src);
  r.destination = std::move(dst);
  r.protocol = std::move(proto);
  r.ports = std::move(ports);
  r.action = std::move(action);
  return r;
}

// The default policy is the id that the verdict tables expect back in PolicyID, so changing it
// breaks those rows.
control::PeerFirewallRule PeerRule(std::string ip, std::string direction, std::string proto,
                                   std::string action, std::string policy = "peer") {
  control::PeerFirewallRule r;
  r.peer_ip = std::move(ip);
  r.direction = std::move(direction);
  r.protocol = std::move(proto);
  r.action = std::move(action);
  r.policy_id = std::move(policy);
  return r;
}

// Mesh sources default to none, and a route without them never lets a packet be forwarded. Tests
// of forwarding or of the provider's return must therefore pass some.
control::LANRoute Route(std::string resource, std::string peer_id, std::string peer_ip,
                        std::string dest, std::string proto, std::vector<std::string> ports = {},
                        std::vector<std::string> mesh_sources = {}) {
  control::LANRoute r;
  r.resource_id = std::move(resource);
  r.router_peer_id = std::move(peer_id);
  r.router_peer_ip = std::move(peer_ip);
  r.destination = std::move(dest);
  r.protocol = std::move(proto);
  r.ports = std::move(ports);
  r.mesh_source_cidrs = std::move(mesh_sources);
  return r;
}

// Times are offsets from a fixed instant and not from the clock, so a test can date a payload
// earlier or later, even with a negative offset, and gets the same result on each run.
control::Time At(int seconds) { return control::Time(std::chrono::seconds(1700000000 + seconds)); }

// The time comes last, so a test that dates its payload has to spell out the arguments before it.
// Payloads that keep the default share one date and differ in content alone.
control::ACLSyncResponse Payload(std::vector<control::ACLRule> rules,
                                 std::vector<control::PeerFirewallRule> peer_rules = {},
                                 std::vector<control::LANRoute> routes = {}, bool open = false,
                                 control::Time at = At(0)) {
  control::ACLSyncResponse p;
  p.updated_at = at;
  p.rules = std::move(rules);
  p.peer_rules = std::move(peer_rules);
  p.lan_routes = std::move(routes);
  p.open_mesh = open;
  return p;
}

// The text must be a valid address, because the parse result is used without a check.
base::IPAddr IP(std::string_view text) { return *base::IPAddr::Parse(text); }

TEST(ACLPortRangesTest, Table) {
  struct Case {
    std::string text;
    std::vector<portRange> ranges;
    // True when the text held something, even bare commas, but gave no range. It keeps such a
    // list, which allows no port, apart from an empty text, which allows every port; both have no
    // ranges.
    bool unreadable;
    // Counts entries with text that gave no range. Blank entries between commas are not counted,
    // so ",,," has 0.
    int skipped;
  };
  // In the first case 9000-8999 is turned round to 8999-9000, abc and 0 are the two skipped
  // entries, and unreadable stays false because three ranges were read. The second group of limits
  // is at the top: 65535 is a port, 65536 is skipped.
  const Case cases[] = {
      {"80, 8000-8080, 9000-8999, abc, 0", {{80, 80}, {8000, 8080}, {8999, 9000}}, false, 2},
      {"abc", {}, true, 1},
      {"0, 65536, 1-2-3, -5", {}, true, 4},
      {"", {}, false, 0},
      {" , ,", {}, true, 0},
      {",,,", {}, true, 0},
      {" 65535 , 1 - 2", {{65535, 65535}, {1, 2}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    portList got = parsePortRanges(c.text);
    EXPECT_EQ(got.ranges, c.ranges);
    EXPECT_EQ(got.unreadable, c.unreadable);
    EXPECT_EQ(got.skipped, c.skipped);
  }
  // An empty list is every port; an unreadable one is none.
  EXPECT_TRUE(portAllowed(parsePortRanges(""), 22));
  EXPECT_FALSE(portAllowed(parsePortRanges("abc"), 22));
  EXPECT_FALSE(portAllowed(parsePortRanges(",,,"), 22));
  // Both ends belong to a range: 8000 and 8080 pass, while 8081 fails.
  const portList some = parsePortRanges("80, 8000-8080");
  EXPECT_TRUE(portAllowed(some, 8000));
  EXPECT_TRUE(portAllowed(some, 8080));
  EXPECT_FALSE(portAllowed(some, 8081));
  EXPECT_FALSE(portAllowed(some, 81));
}

// Sorting gives the same groups the same id in whatever order they arrive. Repeats are kept, so b,
// a, b becomes a,b,b, and two empty sides still leave the arrow.
TEST(ACLContextIDTest, SortsEachSide) {
  EXPECT_EQ(buildACLContextID({"g2", "g1"}, {"web"}), "g1,g2->web");
  EXPECT_EQ(buildACLContextID({}, {}), "->");
  EXPECT_EQ(buildACLContextID({"b", "a", "b"}, {"z", "y"}), "a,b,b->y,z");
}

TEST(ACLAddrMatcherTest, Table) {
  struct Case {
    std::string text;
    addrMatcher::Kind kind;
    std::vector<std::string> accepted, refused;
  };
  // An IPv4 address written in mapped form counts as plain IPv4, whether it stands in the rule or
  // in the packet. The /10 network ends at 100.127, so 100.128 is refused. Text that cannot be
  // read, such as a prefix length of 33, becomes raw and matches nothing; it must not widen into
  // any.
  const Case cases[] = {
      {"", addrMatcher::Kind::any, {"1.2.3.4", "fd74:6176:656c::1"}, {}},
      {" AnY ", addrMatcher::Kind::any, {"1.2.3.4"}, {}},
      {"100.64.0.0/10",
       addrMatcher::Kind::cidr,
       {"100.64.0.1", "::ffff:100.127.0.1"},
       {"100.128.0.1", "fd74:6176:656c::1"}},
      {" 100.64.0.5 ", addrMatcher::Kind::ip, {"100.64.0.5", "::ffff:100.64.0.5"}, {"100.64.0.6"}},
      {"::ffff:100.64.0.5", addrMatcher::Kind::ip, {"100.64.0.5"}, {}},
      {"fd74:6176:656c::/48", addrMatcher::Kind::cidr, {"fd74:6176:656c::9"}, {"100.64.0.1"}},
      {"bogus", addrMatcher::Kind::raw, {}, {"100.64.0.5", "0.0.0.0"}},
      {"1.2.3.4/33", addrMatcher::Kind::raw, {}, {"1.2.3.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    addrMatcher m = newAddrMatcher(c.text);
    EXPECT_EQ(m.kind, c.kind);
    for (const auto& a : c.accepted) EXPECT_TRUE(m.Match(IP(a))) << a;
    for (const auto& a : c.refused) EXPECT_FALSE(m.Match(IP(a))) << a;
    // A default-built IPAddr holds no address, so only the matcher that looks at nothing may
    // accept it.
    EXPECT_EQ(m.Match(base::IPAddr{}), c.kind == addrMatcher::Kind::any);
  }
}

TEST(ACLStoreTest, BeforeFirstSyncEverythingIsDenied) {
  aclStore store;
  // A whole packet, an empty one and a cut-off one get the same answer: without a payload the
  // verdict does not depend on what the packet holds.
  for (const Bytes& p : {Packet("100.64.0.1", "100.64.0.2", kTCP, 22), Bytes{}, Bytes{0x45}}) {
    aclDecision d = store.Evaluate(base::parsePacket(p));
    EXPECT_FALSE(d.Allowed);
    EXPECT_EQ(d.RuleAction, "deny");
    // The refusal comes from the default and not from a rule, so Matched is false although
    // RuleAction says deny.
    EXPECT_FALSE(d.Matched);
    EXPECT_FALSE(store.Allow(base::parsePacket(p)));
  }
  EXPECT_FALSE(store.Synced());
  EXPECT_FALSE(store.SiteGatewayRouteForDestination(IP("192.168.1.10"), kTCP, 80));
}

// One payload, one packet, the verdict.
struct VerdictCase {
  std::string name;
  control::ACLSyncResponse payload;
  Bytes packet;
  bool allowed;
  // Empty when rules or routes are in force but none decided the packet, or when it could not be
  // read against them. The defaults, open or closed, do fill it in.
  std::string action;
  std::string policy;
  // Tells a rule's verdict from a default one: an open mesh allows with this false.
  bool matched;
};

void CheckVerdicts(const std::vector<VerdictCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aclStore store;
    // A refused update would leave the store denying everything, and the rows that expect a deny
    // with no match could then pass for the wrong reason.
    ASSERT_TRUE(store.Update(c.payload));
    // Both paths run against the same expected values. The differential tests show only that the
    // two agree; these tables say what the right answer is.
    for (const aclDecision& d : {store.Evaluate(base::parsePacket(c.packet)),
                                 store.EvaluateReference(base::parsePacket(c.packet))}) {
      EXPECT_EQ(d.Allowed, c.allowed);
      EXPECT_EQ(d.RuleAction, c.action);
      EXPECT_EQ(d.PolicyID, c.policy);
      EXPECT_EQ(d.Matched, c.matched);
    }
  }
}

TEST(ACLStoreTest, OpenMeshCountsOnlyWithoutRules) {
  const Bytes tcp = Packet("100.64.0.1", "100.64.0.2", kTCP, 22);
  const auto lan = Route("res", "router", "100.64.0.7", "192.168.1.10", "tcp");
  control::ACLRule disabled = Rule("off", "", "", "", "", "deny");
  // If this deny were in force it would refuse the packet, so the row that allows it shows that a
  // disabled rule neither matches nor ends the open mesh.
  disabled.enabled = false;
  CheckVerdicts({
      {"open, no rules", Payload({}, {}, {}, true), tcp, true, "allow", "", false},
      {"open, unreadable packet", Payload({}, {}, {}, true), Bytes{0x45, 0}, true, "allow", "",
       false},
      {"closed, no rules", Payload({}, {}, {}, false), tcp, false, "deny", "", false},
      {"open with a LAN route", Payload({}, {}, {lan}, true), tcp, false, "", "", false},
      {"open, only unusable LAN routes",
       Payload({}, {}, {Route("res", "router", "10.0.0.1", "192.168.1.10", "tcp")}, true), tcp,
       true, "allow", "", false},
      {"open, only a disabled rule", Payload({disabled}, {}, {}, true), tcp, true, "allow", "",
       false},
  });
}

// Peer rows depend on direction: an inbound rule compares the peer's address with the packet's
// source, an outbound one with its destination. On protocols, icmp covers ICMPv6 but not the other
// way round, and an empty protocol covers ICMP but not GRE, for which the rule has to say any.
TEST(ACLStoreTest, Verdicts) {
  const auto allowAll = Rule("allow-all", "any", "any", "any", "", "allow");
  const auto denyFive = Rule("deny-5", "100.64.0.5", "", "", "", "deny");
  const Bytes fromFive = Packet("100.64.0.5", "100.64.0.2", kTCP, 22);
  const Bytes fromSix = Packet("100.64.0.6", "100.64.0.2", kTCP, 22);
  control::ACLRule disabledDeny = denyFive;
  disabledDeny.enabled = false;
  // An IPv6 non-first fragment: offset 8 in the fragment header.
  Bytes fragment = Packet("fd74:6176:656c::1", "fd74:6176:656c::2", 44);
  // Packet put 8 transport bytes after the 40-byte IPv6 header. They are cut off so that the
  // fragment header follows the IPv6 header directly.
  fragment.resize(40);
  // The offset field holds 8, and its low three bits are not part of the offset, so this is one
  // unit of 8 bytes and not the first fragment. The four bytes at the end are payload that would
  // look like ports 1 and 80 if they were read as a transport header.
  fragment.insert(fragment.end(), {kTCP, 0, 0, 8, 0, 0, 0, 1, 0, 1, 0, 80});

  CheckVerdicts({
      {"deny after allow", Payload({allowAll, denyFive}), fromFive, false, "deny", "deny-5", true},
      {"deny before allow", Payload({denyFive, allowAll}), fromFive, false, "deny", "deny-5", true},
      {"allow when the deny misses", Payload({denyFive, allowAll}), fromSix, true, "allow",
       "allow-all", true},
      {"first allow reported", Payload({Rule("a1", "", "", "tcp", "22", "allow"), allowAll}),
       fromSix, true, "allow", "a1", true},
      {"no rule matches", Payload({Rule("x", "", "", "udp", "", "allow")}), fromSix, false, "", "",
       false},
      {"disabled rule is not in force", Payload({disabledDeny, allowAll}), fromFive, true, "allow",
       "allow-all", true},
      {"acl action trimmed", Payload({Rule("d", "", "", "", "", "Deny ")}), fromSix, false, "deny",
       "d", true},
      {"peer action keeps its blank", Payload({allowAll}, {PeerRule("", "out", "", "deny ")}),
       fromSix, false, "deny ", "peer", true},
      {"peer allow with a leading blank never allows",
       Payload({}, {PeerRule("", "", "", " allow")}), fromSix, false, " allow", "peer", true},
      {"peer inbound", Payload({}, {PeerRule("100.64.0.9", "Inbound", "", "allow")}),
       Packet("100.64.0.9", "100.64.0.77", kUDP, 53), true, "allow", "peer", true},
      {"peer inbound is not outbound", Payload({}, {PeerRule("100.64.0.9", "IN", "", "allow")}),
       Packet("100.64.0.77", "100.64.0.9", kUDP, 53), false, "", "", false},
      {"peer out", Payload({}, {PeerRule("100.64.0.9", "out", "", "allow")}),
       Packet("100.64.0.77", "100.64.0.9", kUDP, 53), true, "allow", "peer", true},
      {"icmp rule covers icmpv6", Payload({Rule("i", "", "", "icmp", "", "allow")}),
       Packet("fd74:6176:656c::1", "fd74:6176:656c::2", kICMPv6), true, "allow", "i", true},
      {"icmpv6 rule misses icmp", Payload({Rule("i6", "", "", "icmpv6", "", "allow")}),
       Packet("100.64.0.1", "100.64.0.2", kICMP), false, "", "", false},
      {"empty protocol covers icmp", Payload({Rule("e", "", "", "", "", "allow")}),
       Packet("100.64.0.1", "100.64.0.2", kICMP), true, "allow", "e", true},
      {"empty protocol misses gre", Payload({Rule("e", "", "", "", "", "allow")}),
       Packet("100.64.0.1", "100.64.0.2", kGRE), false, "", "", false},
      {"any covers gre", Payload({Rule("a", "", "", "ANY", "80", "allow")}),
       Packet("100.64.0.1", "100.64.0.2", kGRE), true, "allow", "a", true},
      {"any still checks tcp ports", Payload({Rule("a", "", "", "any", "80", "allow")}), fromSix,
       false, "", "", false},
      {"ports ignored for icmp", Payload({Rule("p", "", "", "", "80", "allow")}),
       Packet("100.64.0.1", "100.64.0.2", kICMP), true, "allow", "p", true},
      {"unreadable ports match no port", Payload({Rule("u", "", "", "tcp", "abc", "allow")}),
       fromSix, false, "", "", false},
      {"separators alone match no port", Payload({Rule("s", "", "", "tcp", ",,,", "allow")}),
       fromSix, false, "", "", false},
      {"unreadable address matches nothing",
       Payload({Rule("r", "100.64.0.300", "", "", "", "deny"), allowAll}), fromSix, true, "allow",
       "allow-all", true},
      {"ipv6 non-first fragment is unreadable", Payload({allowAll}), fragment, false, "", "",
       false},
      {"mapped source equals ipv4 rule", Payload({denyFive, allowAll}),
       Packet("::ffff:100.64.0.5", "fd74:6176:656c::2", kTCP, 22), false, "deny", "deny-5", true},
  });
}

// The steps build on one store, so their order matters. Update returns whether the payload was put
// in force; where it was, a verdict is asked for as well, since the return value alone would not
// show that the new rules work.
TEST(ACLStoreTest, UpdateAppliesNewerOrDifferentPayloads) {
  aclStore store;
  const Bytes tcp = Packet("100.64.0.1", "100.64.0.2", kTCP, 22);
  const auto allow = Rule("allow", "", "", "", "", "allow");
  const auto deny = Rule("deny", "", "", "", "", "deny");

  ASSERT_TRUE(store.Update(Payload({allow}, {}, {}, false, At(100))));
  EXPECT_TRUE(store.Allow(base::parsePacket(tcp)));
  // The same content at the same or an earlier time changes nothing.
  EXPECT_FALSE(store.Update(Payload({allow}, {}, {}, false, At(100))));
  // An older date does not make known content new, and a newer one is not tried here: what is
  // refused is the same content dated no later.
  EXPECT_FALSE(store.Update(Payload({allow}, {}, {}, false, At(50))));
  // Different content is applied even when it is not dated later: a payload dated in the
  // future must not freeze the policy.
  EXPECT_TRUE(store.Update(Payload({deny}, {}, {}, false, At(100))));
  EXPECT_FALSE(store.Allow(base::parsePacket(tcp)));
  EXPECT_TRUE(store.Update(Payload({allow}, {}, {}, false, At(-1000))));
  EXPECT_TRUE(store.Allow(base::parsePacket(tcp)));
  // A later payload replaces everything, the open-mesh flag included.
  EXPECT_TRUE(store.Update(Payload({}, {}, {}, true, At(200))));
  EXPECT_EQ(store.Evaluate(base::parsePacket(tcp)).RuleAction, "allow");
  // With Matched false the allow comes from the open mesh. Had the allow rule of the step before
  // survived, the action would be the same but this would be true.
  EXPECT_FALSE(store.Evaluate(base::parsePacket(tcp)).Matched);
  // The unused peer list does not count as a change.
  auto same = Payload({}, {}, {}, true, At(200));
  same.allowed_peers.push_back({.id = "p1"});
  EXPECT_FALSE(store.Update(same));
}

TEST(ACLStoreTest, UnreadableEntriesAreCounted) {
  aclStore store;
  aclCompileIssues issues;
  // The unreadable rules are denies on purpose. If one of them widened to match everything, the
  // UDP packet that the last rule allows would be refused below.
  auto payload = Payload({Rule("bad-addr", "100.64.0.300", "nonsense", "tcp", "22", "deny"),
                          Rule("bad-proto", "", "", "gre", "", "deny"),
                          Rule("bad-ports", "", "", "tcp", "80, http, 0", "deny"),
                          Rule("fine", "100.64.0.0/10", "", "udp", "53", "allow")},
                         {PeerRule("peer-x", "in", "tcp", "deny", "peer-bad")});
  ASSERT_TRUE(store.Update(payload, &issues));
  // Source and destination of bad-addr count one each, and peer-x is the third.
  EXPECT_EQ(issues.addresses, 3);
  EXPECT_EQ(issues.protocols, 1);
  // Of "80, http, 0" the last two cannot be used as ports; 80 stays in the rule.
  EXPECT_EQ(issues.ports, 2);
  // A policy is named once however many of its entries are unreadable: bad-addr has two. ACL rules
  // come first, then peer rules.
  EXPECT_THAT(issues.policies, ElementsAre("bad-addr", "bad-proto", "bad-ports", "peer-bad"));
  // The sum of the three counts: 3 + 1 + 2.
  EXPECT_EQ(store.UnreadableEntriesTotal(), 6u);
  // The payload is in force all the same; the readable rules work.
  EXPECT_TRUE(store.Allow(base::parsePacket(Packet("100.64.0.1", "100.64.0.2", kUDP, 53))));
  // Two things refuse this packet: bad-ports still denies its readable port 80, and the single
  // allow is for UDP.
  EXPECT_FALSE(store.Allow(base::parsePacket(Packet("100.64.0.1", "100.64.0.2", kTCP, 80))));
}

TEST(LANRoutesTest, Normalisation) {
  // Each text field carries blanks, and the lists hold repeats and empty entries, so one route
  // tests the whole tidying. The route is usable once tidied and must not be dropped.
  auto blanks = Route(" res-1 ", " router-1 ", " 100.64.0.7 ", " 192.168.1.10 ", " TCP ",
                      {" 443", "80", "443", ""}, {"100.64.0.0/10 ", "", "100.64.0.0/10"});
  blanks.source_group_ids = {"g2", " g1", "g2"};
  blanks.policy_id = " pol ";
  // Eight routes go in and two come out. The other six each have one defect, so if a check were
  // lost, exactly that route would get through and the size below would be wrong.
  const auto out = normalizeLANRoutes({
      Route("res", "router", "100.64.0.7", "192.168.1.0/24", "tcp"),  // a network: dropped
      blanks,
      Route("res", "router", "10.0.0.1", "192.168.1.10", "tcp"),  // router not in the mesh
      Route("res", "router", "100.64.0.7", "fd00::1", "tcp"),     // IPv6 destination
      Route("", "router", "100.64.0.7", "192.168.1.10", "tcp"),   // no resource
      Route("res", "", "100.64.0.7", "192.168.1.10", "tcp"),      // no router peer
      Route("res", "router", "100.64.0.7", "192.168.1.10", " "),  // no protocol
      Route("res-2", "router", "::ffff:100.64.0.7", "::ffff:192.168.1.11", "udp"),
  });
  // Must stop the test on failure, because the lines below read both elements.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].resource_id, "res-1");
  EXPECT_EQ(out[0].router_peer_id, "router-1");
  EXPECT_EQ(out[0].router_peer_ip, "100.64.0.7");
  EXPECT_EQ(out[0].destination, "192.168.1.10");
  EXPECT_EQ(out[0].protocol, "tcp");
  EXPECT_EQ(out[0].policy_id, "pol");
  // Four entries shrink to two: the blank before 443 is trimmed, its repeat dropped and the empty
  // one left out. Compared as texts, 443 also sorts before 80.
  EXPECT_THAT(out[0].ports, ElementsAre("443", "80"));
  EXPECT_THAT(out[0].mesh_source_cidrs, ElementsAre("100.64.0.0/10"));
  EXPECT_THAT(out[0].source_group_ids, ElementsAre("g1", "g2"));
  // The mapped form is rewritten as plain IPv4, so later comparisons of these texts see one
  // spelling per address.
  EXPECT_EQ(out[1].router_peer_ip, "100.64.0.7");
  EXPECT_EQ(out[1].destination, "192.168.1.11");

  // Routes that differ only in groups or mesh sources count once; the first wins.
  auto a = Route("res", "router", "100.64.0.7", "192.168.1.10", "tcp", {}, {"100.64.0.0/16"});
  auto b = Route("res", "router", "100.64.0.7", "192.168.1.10", "tcp", {}, {"100.64.0.0/10"});
  auto dedup = normalizeLANRoutes({a, b});
  ASSERT_EQ(dedup.size(), 1u);
  // Which of the two survives matters, since the mesh sources decide who may use the route: here
  // the narrower /16 stays and the /10 is not merged in.
  EXPECT_THAT(dedup[0].mesh_source_cidrs, ElementsAre("100.64.0.0/16"));

  // A node never installs the routes it serves itself.
  auto other = Route("res-3", "router-2", "100.64.0.8", "192.168.2.10", "tcp");
  // The node's own id is trimmed before it is compared. With the blanks left on, it would equal no
  // router id and the node's own route would stay in the list.
  auto own = kernelLANRoutesForPeer({a, other}, " router ");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].router_peer_id, "router-2");
  EXPECT_THAT(kernelLANRoutesForPeer({a}, "router"), IsEmpty());
  // The result is sorted too: b comes first in the input and second in the result, and its two
  // spellings count once.
  EXPECT_THAT(dedupeStringSlice({" b", "a", "", "b "}), ElementsAre("a", "b"));
}

TEST(LANRoutesTest, ProtocolAndPortTest) {
  struct Case {
    std::string protocol;
    std::vector<std::string> ports;
    uint8_t proto;
    uint16_t port;
    bool match;
  };
  // For a LAN route an empty protocol or any takes every packet and ignores the ports, so any with
  // 443 takes TCP port 80. ACL rules differ: there, any still checks TCP ports. Without ports a
  // tcp route takes each port, but with an unreadable list it takes none. A protocol the matcher
  // does not know, such as gre, matches nothing, not even a GRE packet.
  const Case cases[] = {
      {"", {"443"}, kGRE, 0, true},      {"any", {"443"}, kTCP, 80, true},
      {"tcp", {"443"}, kTCP, 443, true}, {"tcp", {"443"}, kTCP, 80, false},
      {"tcp", {}, kTCP, 80, true},       {"tcp", {"nope"}, kTCP, 80, false},
      {"tcp", {}, kUDP, 80, false},      {" ICMP", {}, kICMPv6, 0, true},
      {"icmpv6", {}, kICMP, 0, false},   {"gre", {}, kGRE, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.proto) + "/" + std::to_string(c.port));
    auto r = Route("res", "router", "100.64.0.7", "192.168.1.10", c.protocol, c.ports);
    EXPECT_EQ(lanRouteMatchesProtocol(r, c.proto, c.port), c.match);
  }
  // An unreadable entry is passed over and does not end the search.
  EXPECT_TRUE(ipInCIDRStrings(IP("100.64.0.5"), {"bogus", " 100.64.0.0/24 "}));
  // A bare address is not a network, so it does not match even itself; a single host has to be
  // written with a prefix length.
  EXPECT_FALSE(ipInCIDRStrings(IP("100.64.1.5"), {"100.64.0.0/24", "100.64.1.5"}));
  // An empty list lets nobody in. Reading it as everyone would open routes that name no mesh
  // sources.
  EXPECT_FALSE(ipInCIDRStrings(IP("100.64.0.5"), {}));
}

TEST(SiteGatewayTest, Checks) {
  aclStore store;
  // Two routes are served by this node, "me", and one by another router. The pair differs in mesh
  // sources, so the forward checks can tell a refusal for missing sources from one for a wrong
  // router.
  ASSERT_TRUE(store.Update(Payload(
      {}, {},
      {Route("self-res", "me", "100.64.0.1", "192.168.1.10", "tcp", {"443"}, {"100.64.0.0/16"}),
       Route("open-res", "me", "100.64.0.1", "192.168.1.11", "tcp"),  // no mesh sources
       Route("far-res", "router-2", "100.64.0.7", "192.168.2.10", "udp", {"53"})})));
  // This is the router address of far-res. The client's return check accepts an answer from the
  // LAN host only when the sender list holds the address of that route's router.
  const std::vector<std::string> senders = {"100.64.0.7"};

  auto route = store.SiteGatewayRouteForDestination(IP("192.168.2.10"), kUDP, 53);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->resource_id, "far-res");
  EXPECT_FALSE(store.SiteGatewayRouteForDestination(IP("192.168.2.10"), kUDP, 54));
  EXPECT_FALSE(store.SiteGatewayRouteForDestination(IP("192.168.2.10"), kTCP, 53));
  EXPECT_TRUE(store.SiteGatewayRouteForDestination(IP("::ffff:192.168.2.10"), kUDP, 53));

  // The client lies inside the route's /16, and the leading blank in the node id is trimmed. Each
  // refusal that follows changes one thing, so it shows which condition failed.
  route = store.SiteGatewayForwardAllowed(IP("100.64.0.9"), IP("192.168.1.10"), kTCP, 443, " me");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->resource_id, "self-res");
  EXPECT_FALSE(store.SiteGatewayForwardAllowed(IP("100.64.0.9"), IP("192.168.1.10"), kTCP, 80,
                                               "me"));  // port
  EXPECT_FALSE(store.SiteGatewayForwardAllowed(IP("100.65.0.9"), IP("192.168.1.10"), kTCP, 443,
                                               "me"));  // outside the mesh sources
  EXPECT_FALSE(store.SiteGatewayForwardAllowed(IP("100.64.0.9"), IP("192.168.1.10"), kTCP, 443,
                                               "router-2"));  // not this node's route
  EXPECT_FALSE(store.SiteGatewayForwardAllowed(IP("100.64.0.9"), IP("192.168.1.11"), kTCP, 443,
                                               "me"));  // no mesh sources: never
  EXPECT_FALSE(store.SiteGatewayForwardAllowed(IP("10.0.0.9"), IP("192.168.1.10"), kTCP, 443,
                                               "me"));  // source not in the mesh

  // The provider's return ignores protocol and port.
  route = store.SiteGatewayProviderReturnAllowed(IP("192.168.1.10"), IP("100.64.0.9"), "me");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->resource_id, "self-res");
  // The provider's return still tests the mesh sources, now against the packet's destination:
  // 100.65 lies outside the /16.
  EXPECT_FALSE(store.SiteGatewayProviderReturnAllowed(IP("192.168.1.10"), IP("100.65.0.9"), "me"));
  EXPECT_FALSE(store.SiteGatewayProviderReturnAllowed(IP("192.168.1.10"), IP("100.64.0.9"), "x"));

  route = store.SiteGatewayClientReturnAllowed(IP("192.168.2.10"), IP("100.64.0.1"), senders);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->router_peer_ip, "100.64.0.7");
  EXPECT_FALSE(store.SiteGatewayClientReturnAllowed(IP("192.168.2.10"), IP("100.64.0.1"),
                                                    std::vector<std::string>{"100.64.0.8"}));
  // The sender and the LAN host are right here, but the destination is not a mesh address.
  EXPECT_FALSE(store.SiteGatewayClientReturnAllowed(IP("192.168.2.10"), IP("8.8.8.8"), senders));
  EXPECT_FALSE(store.SiteGatewayClientReturnAllowed(IP("fd00::1"), IP("100.64.0.1"), senders));
}

// Several routes to one address: the first in stored order that meets the rest of a check's
// conditions wins, whichever check asks.
TEST(SiteGatewayTest, FirstRouteInStoredOrderWins) {
  aclStore store;
  // The first two routes overlap on TCP port 443 and differ in ports and networks, so a query can
  // fit both or just the second. far has the widest networks but another router, so it must not be
  // taken for a question about "me". The last route has its own address, to show that routes of a
  // neighbouring address are not mixed in.
  ASSERT_TRUE(store.Update(Payload(
      {}, {},
      {Route("web-only", "me", "100.64.0.1", "192.168.1.10", "tcp", {"443"}, {"100.64.0.0/24"}),
       Route("any-tcp", "me", "100.64.0.1", "192.168.1.10", "tcp", {}, {"100.64.0.0/16"}),
       Route("far", "router-2", "100.64.0.7", "192.168.1.10", "tcp", {}, {"100.64.0.0/10"}),
       Route("other", "me", "100.64.0.1", "192.168.1.11", "any", {}, {"100.64.0.0/10"})})));
  struct Case {
    std::string name;
    std::optional<control::LANRoute> got;
    std::string want;  // resource id; empty: none
  };
  const std::vector<std::string> far_sender = {"100.64.0.7"};
  const Case cases[] = {
      {"destination, both tcp routes fit",
       store.SiteGatewayRouteForDestination(IP("192.168.1.10"), kTCP, 443), "web-only"},
      {"destination, the first misses the port",
       store.SiteGatewayRouteForDestination(IP("192.168.1.10"), kTCP, 22), "any-tcp"},
      {"destination, no route takes udp",
       store.SiteGatewayRouteForDestination(IP("192.168.1.10"), kUDP, 53), ""},
      {"forward, first fits",
       store.SiteGatewayForwardAllowed(IP("100.64.0.9"), IP("192.168.1.10"), kTCP, 443, "me"),
       "web-only"},
      {"forward, source outside the first's networks",
       store.SiteGatewayForwardAllowed(IP("100.64.3.9"), IP("192.168.1.10"), kTCP, 443, "me"),
       "any-tcp"},
      {"forward, another router's node",
       store.SiteGatewayForwardAllowed(IP("100.65.3.9"), IP("192.168.1.10"), kTCP, 22, "router-2"),
       "far"},
      {"provider return, first fits",
       store.SiteGatewayProviderReturnAllowed(IP("192.168.1.10"), IP("100.64.0.9"), "me"),
       "web-only"},
      {"provider return, second's networks",
       store.SiteGatewayProviderReturnAllowed(IP("192.168.1.10"), IP("100.64.9.9"), "me"),
       "any-tcp"},
      {"client return, router by sender",
       store.SiteGatewayClientReturnAllowed(IP("192.168.1.10"), IP("100.64.0.9"), far_sender),
       "far"},
      {"client return, an address no route names",
       store.SiteGatewayClientReturnAllowed(IP("192.168.1.12"), IP("100.64.0.9"), far_sender), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No route compares as the empty id, so one check covers found and not found.
    EXPECT_EQ(c.got ? c.got->resource_id : "", c.want);
  }
}

// The store's per-address look-up must find what a plain scan of the routes in stored order
// finds, for every check, over generated route sets with many routes per address.
TEST(SiteGatewayDifferentialTest, LookupAgreesWithStoredOrderScan) {
  // The fixed seed makes a failing set come back when the same build runs again.
  std::mt19937 rng(5122);
  // Twelve hosts share up to 199 routes, which puts many routes on one address and makes their
  // order matter.
  auto lan = [&] { return "192.168.0." + std::to_string(rng() % 12); };
  auto mesh = [&] { return "100.64.0." + std::to_string(1 + rng() % 6); };
  const char* protos[] = {"tcp", "udp", "any", "icmp", "", "TCP "};
  const char* portTexts[] = {"", "443", "53", "20-30", "x"};
  // The mesh addresses end in 1 to 6. The /29 and the /10 hold them all, the /30 holds just 4 to
  // 6, and bogus holds none, so routes to the same host accept different clients.
  const char* cidrs[] = {"100.64.0.0/29", "100.64.0.4/30", "100.64.0.0/10", "bogus"};
  const char* nodes[] = {"me", "r2", "r3"};
  const uint8_t packetProtos[] = {kTCP, kUDP, kICMP, kGRE};
  const uint16_t packetPorts[] = {443, 53, 25, 80};
  using Check = std::function<bool(const control::LANRoute&)>;
  // The Part's rule: the first route in stored order that meets every condition.
  auto scan = [](const std::vector<control::LANRoute>& routes,
                 const Check& ok) -> std::optional<control::LANRoute> {
    for (const auto& r : routes)
      if (ok(r)) return r;
    return std::nullopt;
  };
  // Parses and unmaps before comparing, so two spellings of one address are equal; text that is
  // not an address equals nothing.
  auto same = [](const base::IPAddr& a, const std::string& text) {
    auto b = base::IPAddr::Parse(base::TrimSpace(text));
    return b && b->Unmap() == a.Unmap();
  };
  int found = 0, compared = 0;
  for (int set = 0; set < 50; ++set) {
    control::ACLSyncResponse p;
    p.updated_at = At(set);
    for (int i = 0, n = int(rng() % 200); i < n; ++i) {
      std::vector<std::string> sources;
      // Zero to two networks. With none, a route can still be found by destination or by the
      // client's return, but not by the other two checks.
      for (int k = int(rng() % 3); k > 0; --k) sources.push_back(cidrs[rng() % 4]);
      p.lan_routes.push_back(Route("res" + std::to_string(i), nodes[rng() % 3], mesh(), lan(),
                                   protos[rng() % 6], {portTexts[rng() % 5]}, sources));
    }
    aclStore store;
    ASSERT_TRUE(store.Update(p));
    // The scan walks the routes as the store keeps them and not those of the payload, since
    // normalising drops some, for example those with an empty protocol.
    const auto routes = store.LANRoutes();
    for (int k = 0; k < 200; ++k) {
      const base::IPAddr host = IP(lan()), client = IP(mesh());
      const uint8_t proto = packetProtos[rng() % 4];
      const uint16_t port = packetPorts[rng() % 4];
      const std::string node = nodes[rng() % 3];
      const std::vector<std::string> senders = {mesh()};
      // Each pair holds the store's answer and then the scan's. The scan's conditions leave out
      // that the client must be in the mesh, which holds for the addresses drawn here; with a
      // wider pool of clients the two sides would differ.
      std::pair<std::optional<control::LANRoute>, std::optional<control::LANRoute>> pairs[] = {
          {store.SiteGatewayRouteForDestination(host, proto, port),
           scan(routes,
                [&](const control::LANRoute& r) {
                  return same(host, r.destination) && lanRouteMatchesProtocol(r, proto, port);
                })},
          {store.SiteGatewayForwardAllowed(client, host, proto, port, node),
           scan(routes,
                [&](const control::LANRoute& r) {
                  return r.router_peer_id == node && same(host, r.destination) &&
                         lanRouteMatchesProtocol(r, proto, port) &&
                         ipInCIDRStrings(client, r.mesh_source_cidrs);
                })},
          {store.SiteGatewayProviderReturnAllowed(host, client, node),
           scan(routes,
                [&](const control::LANRoute& r) {
                  return r.router_peer_id == node && same(host, r.destination) &&
                         ipInCIDRStrings(client, r.mesh_source_cidrs);
                })},
          {store.SiteGatewayClientReturnAllowed(host, client, senders),
           scan(routes,
                [&](const control::LANRoute& r) {
                  return same(host, r.destination) && same(IP(senders[0]), r.router_peer_ip);
                })},
      };
      for (size_t i = 0; i < std::size(pairs); ++i) {
        const auto& [got, want] = pairs[i];
        // Presence is compared first, because the ids can be read only when both sides found a
        // route.
        ASSERT_EQ(got.has_value(), want.has_value()) << "set " << set << " check " << i;
        // The ids are numbered within a set, so equal ids mean the same route and not just an
        // equivalent one.
        if (want) ASSERT_EQ(got->resource_id, want->resource_id) << "set " << set << " check " << i;
        found += want.has_value();
        ++compared;
      }
    }
  }
  // 50 sets of 200 queries with 4 checks each. The two floors below make sure that both found and
  // not found occur often; if nearly all look-ups missed, the agreement would say little.
  EXPECT_EQ(compared, 40000);
  EXPECT_GT(found, 5000);
  EXPECT_GT(compared - found, 5000);
}

// The index must give the reference walk's verdict on every packet. Rule sets and packets
// are drawn from small pools so that rules overlap and packets hit them.
TEST(ACLStoreDifferentialTest, IndexAgreesWithReferenceWalk) {
  std::mt19937 rng(20261217);
  auto pick = [&](const auto& pool) { return pool[rng() % std::size(pool)]; };
  // The entries overlap on purpose: single hosts lie inside a /30, which lies inside a /10, which
  // lies inside the network of everything. Mapped, IPv6 and unreadable texts are mixed in, so one
  // packet can meet rules from several of the index's address forms.
  const std::vector<std::string> addrs = {"",
                                          "any",
                                          "100.64.0.1",
                                          "100.64.0.2",
                                          "100.64.0.3",
                                          "100.64.0.0/30",
                                          "100.64.0.0/10",
                                          "100.64.1.0/24",
                                          "::ffff:100.64.0.2",
                                          "fd74:6176:656c::1",
                                          "fd74:6176:656c::/48",
                                          "fd74:6176:656c::/127",
                                          "0.0.0.0/0",
                                          "::/0",
                                          "10.0.0.0/8",
                                          "bogus"};
  const std::vector<std::string> protos = {"", "any", "tcp", "udp", "icmp", "icmpv6", "TCP", "gre"};
  // The empty text is listed twice to draw rules without a port limit more often.
  const std::vector<std::string> ports = {"",    "",      "22", "80,443", "1000-2000",
                                          "abc", "22, x", "0",  "20-30"};
  // "drop" is neither allow nor deny, so both paths must also agree on an action that they do not
  // know.
  const std::vector<std::string> actions = {"allow", "allow", "deny", "Deny ", "drop"};
  const std::vector<std::string> directions = {"in", "out", "", "Inbound"};
  const std::vector<std::string> packetAddrs = {
      "100.64.0.1",        "100.64.0.2",        "100.64.0.3",  "100.64.1.9",  "10.1.2.3",
      "fd74:6176:656c::1", "fd74:6176:656c::2", "2001:db8::1", "192.168.1.10"};
  const uint8_t packetProtos[] = {kTCP, kUDP, kICMP, kICMPv6, kGRE};
  const uint16_t packetPorts[] = {22, 80, 443, 1500, 3000, 53};

  int compared = 0, allowed = 0, matched = 0;
  for (int set = 0; set < 200; ++set) {
    control::ACLSyncResponse p;
    p.updated_at = At(set);
    p.open_mesh = rng() % 2;
    const int n = int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      auto r = Rule("r" + std::to_string(i), pick(addrs), pick(addrs), pick(protos), pick(ports),
                    pick(actions));
      // About one rule in eight is switched off, and both paths have to leave it out.
      r.enabled = rng() % 8 != 0;
      p.rules.push_back(r);
    }
    for (int i = int(rng() % 4); i > 0; --i)
      p.peer_rules.push_back(PeerRule(pick(addrs), pick(directions), pick(protos), pick(actions),
                                      "p" + std::to_string(i)));
    // In about a third of the sets a LAN route is added. A usable one ends the open mesh, so sets
    // without rules get tested both ways.
    if (rng() % 3 == 0)
      p.lan_routes.push_back(
          Route("res", "router", "100.64.0.7", "192.168.1.10", pick(protos), {pick(ports)}));
    aclStore store;
    ASSERT_TRUE(store.Update(p));
    for (int k = 0; k < 100; ++k) {
      // The two addresses are drawn separately and may be of different families. Packet then
      // builds an IPv6 packet with the IPv4 side in mapped form.
      const Bytes packet =
          Packet(pick(packetAddrs), pick(packetAddrs), pick(packetProtos), pick(packetPorts));
      const aclDecision got = store.Evaluate(base::parsePacket(packet));
      const aclDecision want = store.EvaluateReference(base::parsePacket(packet));
      ASSERT_EQ(got.Allowed, want.Allowed) << "set " << set << " packet " << k;
      // The id says which rule decided. Two paths could agree on the outcome and still have picked
      // different rules.
      ASSERT_EQ(got.PolicyID, want.PolicyID) << "set " << set << " packet " << k;
      ASSERT_EQ(got.ContextID, want.ContextID);
      ASSERT_EQ(got.RuleAction, want.RuleAction);
      ASSERT_EQ(got.Matched, want.Matched);
      ++compared;
      allowed += want.Allowed;
      matched += want.Matched;
    }
  }
  // The pools must exercise both outcomes, or the comparison proves little.
  EXPECT_EQ(compared, 20000);
  EXPECT_GT(allowed, 2000);
  EXPECT_GT(matched, 4000);
  EXPECT_GT(compared - allowed, 2000);
}

// Large rule sets: thousands of distinct addresses and networks, so the address tables hold
// many keys and probe past collisions.
TEST(ACLStoreDifferentialTest, LargeRuleSets) {
  std::mt19937 rng(4242);
  // Half of the draws are single IPv4 hosts out of 1024, and a sixth each are empty, one of four
  // /24 networks or one of 512 IPv6 addresses. The networks cover the hosts, so exact and network
  // matches compete for the same packet.
  auto addr = [&] {
    switch (rng() % 6) {
      case 0:
        return std::string();
      case 1:
        return "100.64." + std::to_string(rng() % 4) + ".0/24";
      case 2:
        return "fd74:6176:656c::" + std::to_string(rng() % 512);
      default:
        return "100.64." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 256);
    }
  };
  const char* protos[] = {"", "any", "tcp", "udp", "icmp"};
  int matched = 0;
  for (int set = 0; set < 4; ++set) {
    // The payload has no date of its own. That is enough here, because each set goes into a new
    // store.
    control::ACLSyncResponse p;
    for (int i = 0; i < 3000; ++i)
      p.rules.push_back(Rule("r" + std::to_string(i), addr(), addr(), protos[rng() % 5],
                             rng() % 3 ? std::to_string(1 + rng() % 50) : "",
                             rng() % 5 ? "allow" : "deny"));
    aclStore store;
    ASSERT_TRUE(store.Update(p));
    for (int k = 0; k < 2000; ++k) {
      std::string a = addr(), b = addr();
      // A packet needs one address, while addr may return an empty text or a network. Those draws
      // are replaced by a fixed address, IPv4 for the source and IPv6 for the destination, which
      // also gives more packets of mixed families.
      if (a.empty() || a.find('/') != std::string::npos) a = "100.64.1.7";
      if (b.empty() || b.find('/') != std::string::npos) b = "fd74:6176:656c::9";
      const uint8_t proto = std::array<uint8_t, 4>{kTCP, kUDP, kICMP, kICMPv6}[rng() % 4];
      // Ports run from 1 to 50, the same span as in the rules, so that port rules are hit and
      // missed.
      const Bytes packet = Packet(a, b, proto, uint16_t(1 + rng() % 50));
      const aclDecision got = store.Evaluate(base::parsePacket(packet));
      const aclDecision want = store.EvaluateReference(base::parsePacket(packet));
      ASSERT_EQ(got.PolicyID, want.PolicyID) << "set " << set << " packet " << k;
      ASSERT_EQ(got.Allowed, want.Allowed);
      ASSERT_EQ(got.Matched, want.Matched);
      matched += want.Matched;
    }
  }
  // Out of 8000 packets; guards against rule sets that hardly any packet meets.
  EXPECT_GT(matched, 1000);
}

// Readers never see half a payload while the writer swaps: every verdict is one of the two
// payloads' verdicts.
TEST(ACLStoreTest, ReadersSeeWholePayloads) {
  aclStore store;
  auto allow = Payload({Rule("a", "", "", "", "", "allow")});
  // Two denies against one allow make the payloads differ in length as well as in outcome. The
  // first deny is the one reported, so d2 in a verdict is wrong too.
  auto deny = Payload({Rule("d1", "", "", "", "", "deny"), Rule("d2", "", "", "", "", "deny")});
  ASSERT_TRUE(store.Update(allow));
  const Bytes tcp = Packet("100.64.0.1", "100.64.0.2", kTCP, 22);
  std::atomic<bool> done{false};
  // The readers only count. The check itself runs on the main thread after they have ended.
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        aclDecision d = store.Evaluate(base::parsePacket(tcp));
        // The id and the outcome must belong together: a with a refusal, d1 with an allow, or an
        // empty id would each mean that a reader saw a mix or a gap between payloads.
        if (!(d.PolicyID == "a" && d.Allowed) && !(d.PolicyID == "d1" && !d.Allowed)) ++bad;
      }
    });
  // Even rounds install the deny and odd ones the allow, so the content changes each time and
  // Update has to accept it. The last round is 499, which is odd, so the store ends with the
  // allow.
  for (int i = 0; i < 500; ++i) {
    auto p = i % 2 ? allow : deny;
    p.updated_at = At(i + 1);
    ASSERT_TRUE(store.Update(p));
  }
  // Must come before clear, which joins the threads: the readers watch this flag and not their
  // stop token, so the join would otherwise not return.
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(store.Allow(base::parsePacket(tcp)));  // the last payload allows
}

}  // namespace
}  // namespace tavelo::access
