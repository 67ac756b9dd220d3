// The decision and the local answers, checked through an independent parser: mesh names,
// synced zones (wildcards, CNAME chains, filters), forwarders and the refusals.
#include "dns/magic_dns_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dns/dns_names.h"
#include "dns/ldns_view.h"

namespace tavelo::dns {
namespace {

using testing::BuildQuery;
using ::testing::ElementsAre;
using testing::MessageView;
using testing::ParseMessage;
using ::testing::UnorderedElementsAre;

// Zone records below use other TTLs, so 30 in an answer shows that the record came from the peer
// list. In the chain for peer.corp.example the CNAME carries its own 60 and the address 30.
constexpr uint32_t kMeshTTL = 30;

// A failed conversion is recorded with EXPECT because ASSERT needs a void function; the test then
// goes on with whatever r holds. Text that is not JSON at all throws from parse.
control::DNSSyncResponse SyncFromJson(const std::string& text) {
  control::DNSSyncResponse r;
  auto st = control::FromJson(nlohmann::json::parse(text), r);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return r;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<control::PeerStatus> peers(4);
    peers[0].dns_name = "node1.tavelo.mesh";
    peers[0].mesh_ip = "100.64.0.9";
    peers[1].dns_name = "v6only.tavelo.mesh.";
    peers[1].mesh_ipv6 = "fd74:6176:656c::9";
    peers[2].dns_name = "outside.tavelo.mesh";
    peers[2].mesh_ip = "192.0.2.1";  // not a mesh address: no record
    peers[3].dns_name = "db.other.example";
    peers[3].mesh_ip = "100.64.0.10";  // not under the mesh domain: ignored
    state.replace(magicDNSRecordsFromPeers(peers, "tavelo.mesh"));
  }

  // Sends one query through resolveDNSQuery and hands back the parsed reply. It expects
  // dnsResolveLocal, so a test for a forward, a drop or a refusal by kind has to call
  // resolveDNSQuery directly. If parsing fails the caller gets an empty MessageView, and its own
  // expectations fail next.
  MessageView Ask(const std::string& name, uint16_t type, uint16_t cls = 1, uint8_t opcode = 0) {
    auto q = BuildQuery({.name = name, .type = type, .cls = cls, .id = 0xBEEF, .opcode = opcode});
    auto res = state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, upstreams);
    EXPECT_EQ(res.kind, dnsResolveLocal) << name;
    auto v = ParseMessage(res.response);
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(MessageView{});
  }

  magicDNSState state;
  std::vector<std::string> upstreams;
};

TEST_F(StateTest, OpcodesOtherThanQueryAreNotImplemented) {
  // An ordinary query for this name gets an address, so rcode 4 shows that the opcode outweighs
  // the name. The values include STATUS (2), NOTIFY (4) and UPDATE (5) and end at 15, the largest
  // that four bits can hold.
  for (uint8_t opcode : {1, 2, 4, 5, 15}) {
    SCOPED_TRACE(int(opcode));
    MessageView v = Ask("node1.tavelo.mesh.", 1, 1, opcode);
    EXPECT_EQ(v.id, 0xBEEF);
    EXPECT_TRUE(v.qr);
    EXPECT_EQ(v.opcode, opcode);
    EXPECT_EQ(v.rcode, 4);  // NOTIMP
    ASSERT_EQ(v.question.size(), 1u);
    EXPECT_EQ(v.question[0].owner, "node1.tavelo.mesh.");
    EXPECT_TRUE(v.answer.empty());
  }
  // Without a readable question the reply is the header alone.
  std::string bare = BuildQuery({.name = "x.", .id = 0x0102, .opcode = 5}).substr(0, 12);
  // Byte 5 is the low half of QDCOUNT. The cut at 12 bytes removed the question, so the count is
  // cleared too; otherwise the header would promise a question that is not there.
  bare[5] = 0;
  auto res = state.resolveDNSQuery(AsBytes(bare), "tavelo.mesh", kMeshTTL, upstreams);
  ASSERT_EQ(res.kind, dnsResolveLocal);
  ASSERT_EQ(res.response.size(), 12u);
  EXPECT_EQ(res.response.substr(0, 2), "\x01\x02");
  // This byte holds QR in the top bit and the opcode in the next four: 0x80 | (5 << 3) is 0xA8.
  // The mask 0xF8 leaves AA, TC and RD out of the comparison.
  EXPECT_EQ(uint8_t(res.response[2]) & 0xF8, 0x80 | (5 << 3));
  EXPECT_EQ(uint8_t(res.response[3]) & 0x0F, 4);
  EXPECT_EQ(res.response.substr(4), std::string(8, '\0'));
}

TEST_F(StateTest, MeshNameAnswersKeepTheQuestionAndHeaderRules) {
  // The lookup ignores case, yet the reply must repeat the client's spelling in the question and
  // as the owner of the answer.
  MessageView v = Ask("Node1.Tavelo.Mesh.", 1, 1);
  EXPECT_EQ(v.id, 0xBEEF);
  EXPECT_TRUE(v.qr && v.aa && v.rd && v.ra);
  EXPECT_FALSE(v.tc || v.ad || v.cd);
  EXPECT_EQ(v.opcode, 0);
  EXPECT_EQ(v.rcode, 0);
  ASSERT_EQ(v.question.size(), 1u);
  EXPECT_EQ(v.question[0].owner, "Node1.Tavelo.Mesh.");
  ASSERT_EQ(v.answer.size(), 1u);
  EXPECT_EQ(v.answer[0].owner, "Node1.Tavelo.Mesh.");
  EXPECT_EQ(v.answer[0].ttl, kMeshTTL);
  EXPECT_EQ(v.answer[0].rdata, "100.64.0.9");
  EXPECT_TRUE(v.authority.empty());
  EXPECT_TRUE(v.additional.empty());
}

TEST_F(StateTest, MeshNameTable) {
  struct Case {
    std::string name;
    uint16_t type, cls;
    uint8_t rcode;
    // The rcode tells two kinds of empty answer apart. A known peer without a record of the asked
    // type gives 0; a name without any record gives 3 (NXDOMAIN), and that includes the bare mesh
    // domain and the peer whose address was not a mesh address.
    std::string answer;  // empty: no answer
  } cases[] = {
      {"node1.tavelo.mesh.", 28, 1, 0, ""},  // no IPv6 address
      {"node1.tavelo.mesh.", 16, 1, 0, ""},  // TXT
      {"v6only.tavelo.mesh.", 28, 1, 0, "fd74:6176:656c::9"},
      {"v6only.tavelo.mesh.", 1, 1, 0, ""},
      {"ghost.tavelo.mesh.", 1, 1, 3, ""},
      {"tavelo.mesh.", 1, 1, 3, ""},
      {"outside.tavelo.mesh.", 1, 1, 3, ""},
      {"node1.tavelo.mesh.", 1, 3, 5, ""},  // class CH
  };
  for (const auto& c : cases) {
    // Ask expects dnsResolveLocal for the CH row as well: a wrong class is refused by a complete
    // reply with rcode 5, not by the result kind dnsResolveRefused.
    MessageView v = Ask(c.name, c.type, c.cls);
    EXPECT_EQ(v.rcode, c.rcode) << c.name << " " << c.type;
    if (c.answer.empty()) {
      EXPECT_TRUE(v.answer.empty()) << c.name << " " << c.type;
    } else {
      ASSERT_EQ(v.answer.size(), 1u) << c.name;
      EXPECT_EQ(v.answer[0].rdata, c.answer);
    }
  }
}

TEST_F(StateTest, OtherNamesAreForwardedOnlyToAllowedClientsOrRefused) {
  auto q = BuildQuery({.name = "host.example."});
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {}).kind, dnsResolveRefused);
  auto fwd = state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {"192.0.2.53:53"});
  EXPECT_EQ(fwd.kind, dnsResolveForward);
  EXPECT_THAT(fwd.upstreams, ElementsAre("192.0.2.53:53"));
  // The last argument can bar a source. When false it outweighs a usable upstream; left out, as in
  // the call above, it lets the query through.
  EXPECT_EQ(
      state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {"192.0.2.53:53"}, false).kind,
      dnsResolveRefused);
  // Mesh names and zones are answered only to mesh and loopback sources.
  auto mesh = BuildQuery({.name = "node1.tavelo.mesh."});
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(mesh), "tavelo.mesh", kMeshTTL, {}, false).kind,
            dnsResolveRefused);
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(mesh), "tavelo.mesh", kMeshTTL, {}, true).kind,
            dnsResolveLocal);
  // A reply is never answered; a message without a question is refused (no reply exists).
  auto reply = BuildQuery({.name = "node1.tavelo.mesh.", .qr = true});
  // The QR bit marks a reply. Dropping it silently keeps two servers from answering each other's
  // messages without end.
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(reply), "tavelo.mesh", kMeshTTL, {}).kind,
            dnsResolveDrop);
  std::string header_only = q.substr(0, 12);
  header_only[5] = 0;
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(header_only), "tavelo.mesh", kMeshTTL, {}).kind,
            dnsResolveRefused);
  // The refusal builder needs a full header and a question to repeat. It yields no value for a
  // header whose question count is zero, nor for 5 bytes, so a caller must test the result before
  // using it.
  EXPECT_FALSE(buildDNSResponseHeaderRefused(AsBytes(header_only)).has_value());
  EXPECT_FALSE(buildDNSResponseHeaderRefused(AsBytes(q.substr(0, 5))).has_value());
  auto refused = buildDNSResponseHeaderRefused(AsBytes(q));
  ASSERT_TRUE(refused.has_value());
  auto v = ParseMessage(*refused);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rcode, 5);
  EXPECT_EQ(v->question[0].owner, "host.example.");
  EXPECT_TRUE(v->answer.empty());
}

// The domain has capitals and a trailing dot, one type is written cname and one address has spaces
// around it; all of these must still work. The ttl entries sit on both sides of the accepted
// range, 5 to 3600. The c chain reaches its address after five CNAMEs; the d chain needs six, one
// too many.
constexpr const char* kCorpZone = R"({"version": 7, "full": true, "zones": [
  {"id": "z1", "domain": "Corp.Example.", "enabled": true, "version": 1, "records": [
    {"name": "@", "type": "A", "content": "192.0.2.1", "ttl": 60, "enabled": true},
    {"name": "*.dev", "type": "A", "content": " 192.0.2.5 ", "ttl": 120, "enabled": true},
    {"name": "*", "type": "A", "content": "192.0.2.99", "ttl": 60, "enabled": true},
    {"name": "web", "type": "cname", "content": "app.corp.example", "ttl": 300, "enabled": true},
    {"name": "app", "type": "A", "content": "192.0.2.7", "ttl": 90, "enabled": true},
    {"name": "two", "type": "A", "content": "192.0.2.21", "ttl": 60, "enabled": true},
    {"name": "two", "type": "A", "content": "192.0.2.22", "ttl": 60, "enabled": true},
    {"name": "peer", "type": "CNAME", "content": "node1.tavelo.mesh.", "ttl": 60, "enabled": true},
    {"name": "ttl4", "type": "A", "content": "192.0.2.4", "ttl": 4, "enabled": true},
    {"name": "ttl5", "type": "A", "content": "192.0.2.5", "ttl": 5, "enabled": true},
    {"name": "ttl3600", "type": "A", "content": "192.0.2.6", "ttl": 3600, "enabled": true},
    {"name": "ttl3601", "type": "A", "content": "192.0.2.8", "ttl": 3601, "enabled": true},
    {"name": "mx", "type": "MX", "content": "10 mail", "ttl": 60, "enabled": true},
    {"name": "off", "type": "A", "content": "192.0.2.9", "ttl": 60, "enabled": false},
    {"name": "c0", "type": "CNAME", "content": "c1.corp.example", "ttl": 60, "enabled": true},
    {"name": "c1", "type": "CNAME", "content": "c2.corp.example", "ttl": 60, "enabled": true},
    {"name": "c2", "type": "CNAME", "content": "c3.corp.example", "ttl": 60, "enabled": true},
    {"name": "c3", "type": "CNAME", "content": "c4.corp.example", "ttl": 60, "enabled": true},
    {"name": "c4", "type": "CNAME", "content": "c5.corp.example", "ttl": 60, "enabled": true},
    {"name": "c5", "type": "A", "content": "192.0.2.55", "ttl": 60, "enabled": true},
    {"name": "d0", "type": "CNAME", "content": "d1.corp.example", "ttl": 60, "enabled": true},
    {"name": "d1", "type": "CNAME", "content": "d2.corp.example", "ttl": 60, "enabled": true},
    {"name": "d2", "type": "CNAME", "content": "d3.corp.example", "ttl": 60, "enabled": true},
    {"name": "d3", "type": "CNAME", "content": "d4.corp.example", "ttl": 60, "enabled": true},
    {"name": "d4", "type": "CNAME", "content": "d5.corp.example", "ttl": 60, "enabled": true},
    {"name": "d5", "type": "CNAME", "content": "d6.corp.example", "ttl": 60, "enabled": true},
    {"name": "d6", "type": "A", "content": "192.0.2.66", "ttl": 60, "enabled": true},
    {"name": "v6", "type": "AAAA", "content": "2001:db8::6", "ttl": 60, "enabled": true}
  ]}]})";

TEST_F(StateTest, ZoneAnswerTable) {
  state.replaceDNSSync(SyncFromJson(kCorpZone));
  // The wildcard *.dev covers x.dev and a.b.dev but not dev itself, which gets rcode 3. Under it,
  // a type without a record gives rcode 0 and no answer. Records that are disabled, of type MX or
  // outside the TTL range count as absent. Of the two A records for two.corp.example, the first
  // alone is returned.
  struct Case {
    std::string name;
    uint16_t type;
    uint8_t rcode;
    std::vector<std::string> answers;  // "owner type ttl rdata"
  } cases[] = {
      {"corp.example.", 1, 0, {"corp.example. 1 60 192.0.2.1"}},
      {"X.Dev.corp.example.", 1, 0, {"X.Dev.corp.example. 1 120 192.0.2.5"}},
      {"a.b.dev.corp.example.", 1, 0, {"a.b.dev.corp.example. 1 120 192.0.2.5"}},
      {"dev.corp.example.", 1, 3, {}},
      {"dev.corp.example.", 16, 3, {}},
      {"x.dev.corp.example.", 28, 0, {}},
      {"x.dev.corp.example.", 16, 0, {}},  // covered by a wildcard
      {"foo.corp.example.", 1, 3, {}},     // a record named "*" matches nothing
      {"two.corp.example.", 1, 0, {"two.corp.example. 1 60 192.0.2.21"}},
      {"web.corp.example.",
       1,
       0,
       {"web.corp.example. 5 300 app.corp.example.", "app.corp.example. 1 90 192.0.2.7"}},
      {"web.corp.example.", 5, 0, {}},
      {"peer.corp.example.",
       1,
       0,
       {"peer.corp.example. 5 60 node1.tavelo.mesh.", "node1.tavelo.mesh. 1 30 100.64.0.9"}},
      {"c0.corp.example.",
       1,
       0,
       {"c0.corp.example. 5 60 c1.corp.example.", "c1.corp.example. 1 60 192.0.2.55"}},
      {"d0.corp.example.", 1, 0, {"d0.corp.example. 5 60 d1.corp.example."}},
      {"ttl4.corp.example.", 1, 3, {}},
      {"ttl5.corp.example.", 1, 0, {"ttl5.corp.example. 1 5 192.0.2.5"}},
      {"ttl3600.corp.example.", 1, 0, {"ttl3600.corp.example. 1 3600 192.0.2.6"}},
      {"ttl3601.corp.example.", 1, 3, {}},
      {"mx.corp.example.", 15, 3, {}},
      {"off.corp.example.", 1, 3, {}},
      {"v6.corp.example.", 28, 0, {"v6.corp.example. 28 60 2001:db8::6"}},
      {"v6.corp.example.", 1, 0, {}},
  };
  for (const auto& c : cases) {
    MessageView v = Ask(c.name, c.type);
    EXPECT_EQ(v.rcode, c.rcode) << c.name << " " << c.type;
    std::vector<std::string> got;
    for (const auto& a : v.answer) {
      got.push_back(a.owner + " " + std::to_string(a.type) + " " + std::to_string(a.ttl) + " " +
                    a.rdata);
    }
    EXPECT_EQ(got, c.answers) << c.name << " " << c.type;
  }
  // A class other than IN inside a zone is refused.
  EXPECT_EQ(Ask("corp.example.", 1, 3).rcode, 5);
}

TEST_F(StateTest, ZoneAnswersAreCompressed) {
  state.replaceDNSSync(SyncFromJson(kCorpZone));
  // The expected offsets depend on this name: web takes 4 bytes, corp 5, example 8, the root 1,
  // and type plus class 4, which makes 22. The corp label starts at 12 + 4 = 16, or 0x10, the
  // value in the second pointer.
  auto q = BuildQuery({.name = "web.corp.example."});
  auto res = state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {});
  ASSERT_EQ(res.kind, dnsResolveLocal);
  // header 12 + question 22: the CNAME's owner is a pointer to the question (c0 0c), and the
  // target's "corp.example" a pointer into the question too.
  EXPECT_EQ(res.response.substr(34, 2), std::string("\xc0\x0c", 2));
  // The literal is split after the first byte because a hex escape takes in all hex digits that
  // follow, and the a of app is one. The length 6 counts the label's length byte, three letters
  // and two pointer bytes.
  EXPECT_NE(res.response.find(std::string("\x03"
                                          "app\xc0\x10",
                                          6)),
            std::string::npos);
}

// Both targets break a DNS size limit, with different results. The long one has legal labels but 4
// x 63 + 3 + 2 = 257 characters, and leaves an empty answer with rcode 0. The other has a single
// label of 64 bytes, one over the limit, and the whole query ends as refused.
TEST_F(StateTest, LongOrBrokenCNAMETargets) {
  std::string label63(63, 'a');
  std::string long_target = label63 + "." + label63 + "." + label63 + "." + label63 + ".x";
  ASSERT_GE(long_target.size(), 255u);
  nlohmann::json reply = {{"version", 1},
                          {"full", true},
                          {"zones",
                           {{{"domain", "corp.example"},
                             {"enabled", true},
                             {"records",
                              {{{"name", "long"},
                                {"type", "CNAME"},
                                {"content", long_target},
                                {"ttl", 60},
                                {"enabled", true}},
                               {{"name", "label"},
                                {"type", "CNAME"},
                                {"content", std::string(64, 'b') + ".x"},
                                {"ttl", 60},
                                {"enabled", true}}}}}}}};
  state.replaceDNSSync(SyncFromJson(reply.dump()));
  MessageView v = Ask("long.corp.example.", 1);
  EXPECT_EQ(v.rcode, 0);
  EXPECT_TRUE(v.answer.empty());
  auto q = BuildQuery({.name = "label.corp.example."});
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {}).kind, dnsResolveRefused);
}

TEST_F(StateTest, SyncDeltasTombstonesAndForwarders) {
  state.replaceDNSSync(SyncFromJson(R"({"version": 3, "full": true,
    "zones": [{"domain": "a.example", "enabled": true, "records": [
                 {"name": "www", "type": "A", "content": "192.0.2.1", "ttl": 60, "enabled": true}]},
              {"domain": "b.example", "enabled": true, "records": []}],
    "forwarders": [{"domain": "corp.lan", "enabled": true,
                    "targets": "[\"192.0.2.53:53\", \"192.0.2.54\", \" [2001:db8::53]:5353 \", 7]"},
                   {"domain": "noport.lan", "enabled": true, "targets": "[\"192.0.2.54\"]"},
                   {"domain": "notalist.lan", "enabled": true, "targets": "192.0.2.1:53"},
                   {"domain": "bad\nname.lan", "enabled": true, "targets": "[\"192.0.2.1:53\"]"},
                   {"domain": "~.", "enabled": true, "targets": "[\"192.0.2.1:53\"]"}]})"));
  EXPECT_EQ(state.dnsSyncVersion(), 3);
  // The zone b.example is kept although it has no records. Of the five forwarders corp.lan alone
  // remains: two are left without a usable target, and the domains of the other two are not valid
  // names.
  EXPECT_THAT(state.dnsSyncDomains(), UnorderedElementsAre("a.example", "b.example", "corp.lan"));
  auto fwd = state.matchForwarder("x.corp.lan");
  ASSERT_TRUE(fwd);
  EXPECT_THAT(fwd->targets, ElementsAre("192.0.2.53:53", "[2001:db8::53]:5353"));
  EXPECT_THAT(state.dnsForwarderTargetHosts(), ElementsAre("192.0.2.53", "2001:db8::53"));

  // A delta replaces the zones it names and leaves the others; a tombstone listed with an
  // enabled zone of the same domain leaves the zone.
  state.replaceDNSSync(SyncFromJson(R"({"version": 4, "full": false,
    "tombstones": [{"domain": "b.example"}, {"domain": "corp.lan"}],
    "zones": [{"domain": "a.example", "enabled": true, "records": [
                {"name": "api", "type": "A", "content": "192.0.2.2", "ttl": 60, "enabled": true}]},
              {"domain": "b.example", "enabled": true, "records": []}]})"));
  EXPECT_EQ(state.dnsSyncVersion(), 4);
  EXPECT_THAT(state.dnsSyncDomains(), UnorderedElementsAre("a.example", "b.example"));
  // A zone in a delta is replaced as a whole, not merged record by record: www came with version 3
  // and is not in version 4, so it is gone.
  EXPECT_EQ(Ask("www.a.example.", 1).rcode, 3);
  EXPECT_EQ(Ask("api.a.example.", 1).answer.size(), 1u);

  // Zones come before forwarders, even deeper ones; a disabled zone is removed.
  state.replaceDNSSync(SyncFromJson(R"({"version": 5, "full": false,
    "forwarders": [{"domain": "deep.a.example", "enabled": true, "targets": "[\"192.0.2.53:53\"]"}]})"));
  auto q = BuildQuery({.name = "x.deep.a.example."});
  EXPECT_EQ(state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {}).kind, dnsResolveLocal);
  state.replaceDNSSync(SyncFromJson(R"({"version": 6, "full": false,
    "zones": [{"domain": "a.example", "enabled": false}]})"));
  // The upstream list passed in is empty, so the target in the result can come from the forwarder
  // alone, which outlived the removal of the zone.
  auto res = state.resolveDNSQuery(AsBytes(q), "tavelo.mesh", kMeshTTL, {});
  EXPECT_EQ(res.kind, dnsResolveForward);
  EXPECT_THAT(res.upstreams, ElementsAre("192.0.2.53:53"));

  // The mesh domain shadows a zone of the same domain.
  state.replaceDNSSync(SyncFromJson(R"({"version": 7, "full": true,
    "zones": [{"domain": "tavelo.mesh", "enabled": true, "records": [
      {"name": "node1", "type": "A", "content": "192.0.2.1", "ttl": 60, "enabled": true}]}]})"));
  EXPECT_EQ(Ask("node1.tavelo.mesh.", 1).answer.at(0).rdata, "100.64.0.9");

  // A full reply with empty lists clears everything.
  state.replaceDNSSync(SyncFromJson(R"({"version": 8, "full": true})"));
  EXPECT_TRUE(state.dnsSyncDomains().empty());
}

TEST(DNSNames, NormalisingAndDomainRules) {
  EXPECT_EQ(normalizeDNSName("  Node1.Tavelo.Mesh. "), "node1.tavelo.mesh");
  EXPECT_EQ(normalizeDNSDomain(" ..Tavelo.Mesh.. "), "tavelo.mesh");
  EXPECT_TRUE(matchesDNSDomain("a.tavelo.mesh", "tavelo.mesh"));
  EXPECT_TRUE(matchesDNSDomain("tavelo.mesh", "tavelo.mesh"));
  // A plain suffix test would accept this name. The match must begin after a dot or cover the
  // whole name.
  EXPECT_FALSE(matchesDNSDomain("atavelo.mesh", "tavelo.mesh"));
  for (std::string ok : std::vector<std::string>{"corp.example", "a_b-c.d", std::string(63, 'a')})
    EXPECT_TRUE(isValidSyncDomain(ok)) << ok;
  // Names must already be in normal form, so capitals and a final dot fail. The newline case
  // matters because domains are written into line-based resolver settings, where the rest of the
  // string would become a setting of its own. The last name has legal labels but 4 x 63 + 3 = 255
  // characters in total.
  for (std::string bad :
       std::vector<std::string>{"", "~.", "a..b", "a.b.", "corp.example\nDNS=1.1.1.1", "Upper.case",
                                "sp ace", std::string(64, 'a'),
                                std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                    std::string(63, 'a') + "." + std::string(63, 'a')})
    EXPECT_FALSE(isValidSyncDomain(bad)) << bad;
  EXPECT_TRUE(sameStringSet({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(sameStringSet({"a", "b"}, {"a", "c"}));
  EXPECT_FALSE(sameStringSet({"a"}, {"a", "a"}));
}

}  // namespace
}  // namespace tavelo::dns
