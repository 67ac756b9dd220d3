// Peer discovery between built agents in two network namespaces: they find each other through
// the coordinator's peer list and the endpoints their heartbeats advertise, with no static
// peer; and dials that cannot succeed (a closed port, a dropped path, a listener under a
// foreign CA) end with their errors and events without banning anyone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/mesh_agents.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::InNs;
using testing::Node;
using testing::WaitFor;

// Every log line of `out` with that message.
std::vector<nlohmann::json> Lines(const std::string& out, const std::string& msg) {
  std::vector<nlohmann::json> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "").starts_with(msg)) found.push_back(j);
  }
  return found;
}

std::optional<nlohmann::json> LineFor(const std::string& out, const std::string& msg,
                                      const std::string& peer_id) {
  for (const auto& j : Lines(out, msg)) {
    if (j.value("peer_id", "") == peer_id) return j;
  }
  return std::nullopt;
}

// Security-event lines carry their fields in the message text.
std::optional<std::string> EventFor(const std::string& out, const std::string& event,
                                    const std::string& peer_id) {
  for (const auto& j : Lines(out, "security_event event=" + event + " ")) {
    const std::string msg = j.value("msg", "");
    if (msg.find(" peer_id=" + peer_id + " ") != std::string::npos) return msg;
  }
  return std::nullopt;
}

class DiscoveryE2ETest : public testing::MeshAgentsFixture {
 protected:
  void SetUp() override {
    MeshAgentsFixture::SetUp();
    // The peer list now comes with what each node's heartbeats advertise.
    coord_.ClearScript();
    SetACL(nlohmann::json{{"updated_at", "2026-12-01T00:00:00Z"}, {"open_mesh", true}});
  }
};

TEST_F(DiscoveryE2ETest, AgentsFindEachOtherThroughAdvertisedEndpoints) {
  coord_.ServePeersWithAdvertisedEndpoints(
      nlohmann::json::array({PeerEntry(a_), PeerEntry(b_)}).dump());
  agent_a_ = StartAgent(a_, {"--quic-listen=10.77.0.1:4443"});
  agent_b_ = StartAgent(b_, {"--quic-listen=10.77.0.2:4443"});
  // Heartbeats advertise the listen addresses; a discovery pass after them dials.
  ASSERT_TRUE(WaitFor([&] { return Pings(b_, a_.mesh_ip, 1); }, 90s))
      << "A:\n"
      << agent_a_->Output() << "\nB:\n"
      << agent_b_->Output();
  EXPECT_TRUE(Pings(a_, b_.mesh_ip, 3));
  EXPECT_TRUE(Pings(b_, a_.mesh_ipv6, 2, {"-6"}));

  // At least one side dialled the other at the address its heartbeat advertised.
  const auto by_a = LineFor(agent_a_->Output(), "peer_connected", "node-b");
  const auto by_b = LineFor(agent_b_->Output(), "peer_connected", "node-a");
  ASSERT_TRUE(by_a || by_b) << agent_a_->Output() << agent_b_->Output();
  if (by_a) EXPECT_EQ((*by_a)["peer_addr"], "10.77.0.2:4443");
  if (by_b) EXPECT_EQ((*by_b)["peer_addr"], "10.77.0.1:4443");
  bool advertised = false;
  for (const auto& hb : coord_.Requests("POST", "/v1/heartbeat")) {
    auto j = nlohmann::json::parse(hb.body, nullptr, false);
    if (!j.is_discarded() && j.value("id", "") == "node-a" && j["endpoints"].is_array() &&
        j["endpoints"].size() == 1 && j["endpoints"][0] == "10.77.0.1:4443")
      advertised = true;
  }
  EXPECT_TRUE(advertised) << "node-a never advertised its listen address";
  for (const auto* agent : {agent_a_.get(), agent_b_.get()}) {
    EXPECT_TRUE(Lines(agent->Output(), "peer_discovery_disabled").empty());
    EXPECT_TRUE(Lines(agent->Output(), "peer_dial_error").empty()) << agent->Output();
  }
}

TEST_F(DiscoveryE2ETest, FailedDialsEndWithTheirErrorsAndEvents) {
  // node-a listens with a certificate of a CA that B does not trust; node-c's endpoint is a
  // closed port; node-d's is dropped by nft in A's namespace.
  auto foreign_ca = nodes_.pki().MakeCA("foreign-ca");
  const std::string pid = std::to_string(::getpid());
  Node foreign = MakeNode("node-f", "100.64.0.6", "fd74:6176:656c::6", net_.a(), "10.77.0.1",
                          "tmf" + pid, &foreign_ca);
  auto drop = InNs(a_.netns, {"nft",
                              "add table inet disc_drop; add chain inet disc_drop c { type filter "
                              "hook input priority 0; }; add rule inet disc_drop c udp dport "
                              "4998 drop"});
  ASSERT_EQ(drop.exit_code, 0) << drop.err;
  auto entry = [](const Node& n, const std::string& endpoint) {
    auto e = PeerEntry(n);
    e["endpoints"] = nlohmann::json::array({endpoint});
    return e;
  };
  Node closed = a_, dropped = a_;
  closed.id = "node-c";
  closed.mesh_ip = "100.64.0.3";
  closed.mesh_ipv6 = "fd74:6176:656c::3";
  dropped.id = "node-d";
  dropped.mesh_ip = "100.64.0.4";
  dropped.mesh_ipv6 = "fd74:6176:656c::4";
  coord_.Script("GET", "/v1/peers",
                {{.body = nlohmann::json::array({entry(foreign, "10.77.0.1:4443"),
                                                 entry(closed, "10.77.0.1:4999"),
                                                 entry(dropped, "10.77.0.1:4998"), PeerEntry(b_)})
                              .dump()}});
  agent_a_ = StartAgent(foreign, {"--quic-listen=10.77.0.1:4443"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return InNs(a_.netns, {"ss", "-lun", "sport = :4443"}).out.find("4443") !=
               std::string::npos;
      },
      30s))
      << agent_a_->Output();
  agent_b_ = StartAgent(b_, {"--quic-listen="});
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto out = agent_b_->Output();
        return LineFor(out, "peer_dial_error", "node-f") &&
               LineFor(out, "peer_dial_error", "node-c") &&
               LineFor(out, "peer_dial_error", "node-d");
      },
      60s))
      << agent_b_->Output();
  const std::string out = agent_b_->Output();

  // The foreign CA: the trust-health event with its kind.
  const auto f = LineFor(out, "peer_dial_error", "node-f");
  EXPECT_EQ((*f)["peer_addr"], "10.77.0.1:4443");
  EXPECT_EQ((*f)["level"], "error");
  const auto trust = EventFor(out, "trust_health", "node-f");
  ASSERT_TRUE(trust) << out;
  EXPECT_NE(trust->find("ip=10.77.0.1:4443 "), std::string::npos) << *trust;
  EXPECT_NE(trust->find(" kind=peer_cert_verification_failed component=agent"), std::string::npos)
      << *trust;

  // The dropped path: the handshake time-out, and the event that bans nobody.
  const auto d = LineFor(out, "peer_dial_error", "node-d");
  EXPECT_EQ((*d)["error"], "timeout:_handshake_did_not_complete_in_time");
  const auto unreachable = EventFor(out, "peer_dial_failed", "node-d");
  ASSERT_TRUE(unreachable) << out;
  EXPECT_NE(unreachable->find(" kind=peer_blocked component=agent"), std::string::npos);
  EXPECT_FALSE(EventFor(out, "trust_health", "node-d"));

  // The closed port: the kernel's refusal ends the dial instead of the time-out.
  const auto c = LineFor(out, "peer_dial_error", "node-c");
  EXPECT_NE((*c)["error"].get<std::string>().find("connection_refused"), std::string::npos) << *c;
  EXPECT_TRUE(EventFor(out, "peer_dial_failed", "node-c"));
  EXPECT_TRUE(Lines(out, "security_event event=peer_blocked").empty());
}

}  // namespace
}  // namespace tavelo
