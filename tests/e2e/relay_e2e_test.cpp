// Two built agents in two network namespaces that cannot reach each other directly (an nft
// drop of every UDP packet between them) and the relay double in a third namespace beside
// them, reachable from both over a bridge. Neither agent has a static peer: the coordinator's
// peer list fills their directories, one agent finds the relay in its `relays` setting and
// the other in the coordinator's relay list, and host traffic between their mesh addresses
// crosses the relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dataplane/netns_pair.h"
#include "testutil/coordinator_double.h"
#include "testutil/mesh_nodes.h"
#include "testutil/relay_double.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using dataplane::testing::NetnsPair;
using testing::BackgroundProcess;
using testing::CoordinatorDouble;
using testing::Event;
using testing::InNs;
using testing::MeshNodeFiles;
using testing::PeerEntry;
using testing::TempDir;
using testing::WaitFor;

void Must(const std::vector<std::string>& argv) {
  auto r = testing::Run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv.back() << ": " << r.err;
}

// A third namespace with a bridge (10.78.0.3/24) that one veth from each of the pair's
// namespaces joins (A 10.78.0.1, B 10.78.0.2); removed again at the end.
class RelayNetns {
 public:
  RelayNetns(const std::string& a, const std::string& b) {
    const std::string id = std::to_string(::getpid());
    ns_ = "trn" + id;
    const std::string br = "trbr" + id;
    Must({"ip", "netns", "add", ns_});
    Must({"ip", "-n", ns_, "link", "set", "lo", "up"});
    Must({"ip", "-n", ns_, "link", "add", br, "type", "bridge"});
    Must({"ip", "-n", ns_, "addr", "add", "10.78.0.3/24", "dev", br});
    Must({"ip", "-n", ns_, "link", "set", br, "up"});
    Join(a, "tra" + id, "trxa" + id, br, "10.78.0.1/24");
    Join(b, "trb" + id, "trxb" + id, br, "10.78.0.2/24");
  }
  ~RelayNetns() { testing::Run({"ip", "netns", "del", ns_}); }
  const std::string& name() const { return ns_; }

 private:
  void Join(const std::string& ns, const std::string& end, const std::string& port,
            const std::string& br, const std::string& addr) {
    Must({"ip", "link", "add", end, "netns", ns, "type", "veth", "peer", "name", port, "netns",
          ns_});
    Must({"ip", "-n", ns_, "link", "set", port, "master", br});
    Must({"ip", "-n", ns_, "link", "set", port, "up"});
    Must({"ip", "-n", ns, "addr", "add", addr, "dev", end});
    Must({"ip", "-n", ns, "link", "set", end, "up"});
  }
  std::string ns_;
};

class RelayE2ETest : public ::testing::Test {
 protected:
  static constexpr char kRelayAddr[] = "10.78.0.3:4500";

  void SetUp() override {
    a_ = nodes_.Make({.id = "node-a",
                      .mesh_ip = "100.64.0.1",
                      .mesh_ipv6 = "fd74:6176:656c::1",
                      .netns = net_.a(),
                      .underlay = "10.77.0.1",
                      .tun = testing::UniqueTunName()});
    b_ = nodes_.Make({.id = "node-b",
                      .mesh_ip = "100.64.0.2",
                      .mesh_ipv6 = "fd74:6176:656c::2",
                      .netns = net_.b(),
                      .underlay = "10.77.0.2",
                      .tun = testing::UniqueTunName()});
    // The peer list carries the endpoints the heartbeats advertise, so discovery tries the
    // direct path (and meets the drop) while traffic rides the relay.
    coord_.ServePeersWithAdvertisedEndpoints(
        nlohmann::json::array({PeerEntry(a_), PeerEntry(b_)}).dump());
    coord_.Script(
        "GET", "/v1/acls/sync",
        {{.body =
              nlohmann::json{{"updated_at", "2026-12-01T00:00:00Z"}, {"open_mesh", true}}.dump()}});
    // The coordinator names the relay by its certificate's id.
    coord_.Script(
        "GET", "/v1/relays",
        {{.body =
              nlohmann::json::array({{{"id", "relay-1"}, {"public_addr", kRelayAddr}}}).dump()}});
    ASSERT_NO_FATAL_FAILURE(BlockDirect());
    auto relay_cert =
        nodes_.pki().MakeLeaf("relay-1", nodes_.mesh_ca(), testing::MeshNode("/CN=relay-1"));
    relay_ = std::make_unique<testing::RelayDouble>(
        testing::RelayDouble::Options{.ca = nodes_.mesh_ca(),
                                      .cert = relay_cert,
                                      .netns = relay_net_.name(),
                                      .listen = std::string("0.0.0.0:4500")});
  }

  // Every UDP packet from one agent's namespace to the other's addresses is dropped.
  void BlockDirect() {
    for (const auto& [ns, peer] : {std::pair{a_.netns, std::string("10.77.0.2, 10.78.0.2")},
                                   std::pair{b_.netns, std::string("10.77.0.1, 10.78.0.1")}}) {
      testing::RunOptions opts;
      opts.stdin_data =
          "table inet tavelo_relay_test {\n chain out {\n  type filter hook output "
          "priority 0; policy accept;\n  meta l4proto udp ip daddr { " +
          peer + " } drop\n }\n}\n";
      auto r = testing::Run({"ip", "netns", "exec", ns, "nft", "-f", "-"}, opts);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }

  // Lets UDP between the two namespaces through again.
  void UnblockDirect() {
    for (const auto& ns : {a_.netns, b_.netns}) {
      auto r = InNs(ns, {"nft", "delete", "table", "inet", "tavelo_relay_test"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }

  // Starts the agent with no static peer; extra flags after the common ones.
  std::unique_ptr<BackgroundProcess> StartAgent(const MeshNodeFiles& n,
                                                std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     n.netns,
                                     testing::BuiltProgram("src/tavelo-agent").string(),
                                     "--coordinator-url=" + coord_.url(),
                                     "--identity=" + n.identity.string(),
                                     "--listen=127.0.0.1:18081",
                                     "--insecure-http"};
    auto isolated = testing::IsolatedAgentFlags(n.tun);
    argv.insert(argv.end(), isolated.begin(), isolated.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto log = tmp_.path() / (n.id + "-" + std::to_string(++starts_) + ".log");
    return std::make_unique<BackgroundProcess>(
        argv, log, std::vector<std::string>{"HOME=" + tmp_.path().string()});
  }

  // A from its `relays` setting, B from the coordinator's relay list; both identified.
  void StartMesh() {
    // Each listens on its own underlay address, where a direct dial would reach it but for
    // the drop (this also sizes the packets for QUIC).
    agent_a_ =
        StartAgent(a_, {std::string("--relays=") + kRelayAddr, "--quic-listen=10.77.0.1:4443"});
    agent_b_ = StartAgent(b_, {"--quic-listen=10.77.0.2:4443"});
    ASSERT_TRUE(relay_->WaitForEvent("identified", 2, 40s)) << "relay:\n"
                                                            << relay_->Output() << "\nA:\n"
                                                            << agent_a_->Output() << "\nB:\n"
                                                            << agent_b_->Output();
    ASSERT_TRUE(WaitFor([&] { return Pings(b_, a_.mesh_ip, 1); }, 30s)) << Diagnostics();
  }

  std::string Diagnostics() const {
    return "relay:\n" + relay_->Output() + "\nA:\n" + agent_a_->Output() + "\nB:\n" +
           agent_b_->Output();
  }

  static bool Pings(const MeshNodeFiles& from, const std::string& to, int count) {
    return InNs(from.netns, {"ping", "-c", std::to_string(count), "-W", "2", "-i", "0.2", to})
               .exit_code == 0;
  }

  // The path of the route to `mesh_ip` in the agent `id`'s latest heartbeat that has one.
  std::string HeartbeatPath(const std::string& id, const std::string& mesh_ip) {
    std::string path;
    for (const auto& req : coord_.Requests("POST", "/v1/heartbeat")) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || body.value("id", "") != id) continue;
      auto stats = body.value("stats", nlohmann::json::object());
      for (const auto& r : stats.value("mesh_routes", nlohmann::json::array())) {
        if (r.value("mesh_ip", "") == mesh_ip) path = r.value("path", "");
      }
    }
    return path;
  }

  TempDir tmp_;
  testing::MeshNodes nodes_{tmp_.path()};
  NetnsPair net_;
  RelayNetns relay_net_{net_.a(), net_.b()};
  CoordinatorDouble coord_{{.netns = net_.a(), .bind = "10.77.0.1"}};
  MeshNodeFiles a_, b_;
  std::unique_ptr<testing::RelayDouble> relay_;
  int starts_ = 0;
  std::unique_ptr<BackgroundProcess> agent_a_, agent_b_;
};

TEST_F(RelayE2ETest, PingAndTcpCrossTheMeshThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  // Really no direct path: UDP between the namespaces goes nowhere.
  EXPECT_NE(
      InNs(b_.netns, {"bash", "-c", "echo x > /dev/udp/10.77.0.1/9"}).err.find("not permitted"),
      std::string::npos);
  EXPECT_TRUE(Pings(b_, a_.mesh_ip, 3));
  EXPECT_TRUE(Pings(a_, b_.mesh_ip, 3));

  BackgroundProcess iperf({"ip", "netns", "exec", a_.netns, "iperf3", "-s", "-1", "-B", a_.mesh_ip},
                          tmp_.path() / "iperf-s.log");
  ASSERT_TRUE(WaitFor(
      [&] {
        return InNs(a_.netns, {"ss", "-ltn", "sport = :5201"}).out.find("5201") !=
               std::string::npos;
      },
      10s));
  auto r = InNs(b_.netns, {"iperf3", "-c", a_.mesh_ip, "-n", "2M", "-J"}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << Diagnostics();
  auto report = nlohmann::json::parse(r.out);
  // iperf3 ends once its data is written, not delivered, so its count can fall short; the
  // transfer below must arrive whole.
  EXPECT_GT(report["end"]["sum_received"]["bytes"].get<double>(), 0);
  EXPECT_EQ(
      testing::TcpTransfer(b_.netns, a_.netns, a_.mesh_ip, 2'000'000, tmp_.path() / "transfer.log"),
      2'000'000u);

  // The relay carried both directions, and each agent dialled it as its setting or the
  // coordinator's list named it.
  EXPECT_TRUE(relay_->WaitForEvent("forwarded", 2)) << relay_->Output();
  for (const auto& e : relay_->Events("identified")) {
    EXPECT_EQ(e.value("raw", ""),
              "{\"agent_id\":\"" + e.value("agent_id", "") + "\",\"type\":\"IDENTIFY\"}\n");
  }
  auto dial_a = Event(agent_a_->Output(), "relay_dial_start");
  auto dial_b = Event(agent_b_->Output(), "relay_dial_start");
  ASSERT_TRUE(dial_a && dial_b) << Diagnostics();
  EXPECT_EQ((*dial_a)["expected_id"], "") << "the setting's entry is dialled without an id";
  EXPECT_EQ((*dial_b)["expected_id"], "relay-1");
  // The route statistics of the next heartbeat show the relay path.
  EXPECT_TRUE(WaitFor([&] { return HeartbeatPath("node-b", a_.mesh_ip) == "relay"; }, 45s))
      << Diagnostics();
}

TEST_F(RelayE2ETest, DrainedRelayIsDialledAgainAndARedirectWakesTheManager) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  relay_->Redirect("node-a", "10.78.0.9:4500");
  ASSERT_TRUE(WaitFor([&] {
    return Event(agent_a_->Output(), "push_redirect_received").has_value();
  })) << Diagnostics();
  EXPECT_EQ((*Event(agent_a_->Output(), "push_redirect_received"))["target"], "10.78.0.9:4500");

  relay_->Redirect("node-b", "");
  ASSERT_TRUE(WaitFor([&] {
    return Event(agent_b_->Output(), "relay_graceful_drain").has_value();
  })) << Diagnostics();
  // B's manager notices the closed connection and dials the relay again.
  ASSERT_TRUE(relay_->WaitForEvent("identified", 3, 30s)) << Diagnostics();
  EXPECT_TRUE(Event(agent_b_->Output(), "relay_connection_dead").has_value());
  EXPECT_TRUE(WaitFor([&] { return Pings(b_, a_.mesh_ip, 1); }, 30s)) << Diagnostics();

  // Shutdown closes the relay connection with "shutdown".
  agent_a_->Signal(SIGTERM);
  ASSERT_EQ(agent_a_->Wait(30s), 0) << agent_a_->Output();
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : relay_->Events("closed")) {
      if (e.value("agent_id", "") == "node-a" && e.value("reason", "") == "shutdown") return true;
    }
    return false;
  })) << relay_->Output();
}

// Discovery keeps trying the direct path while traffic rides the relay; once the drop is
// lifted the route turns direct and stays usable.
TEST_F(RelayE2ETest, LiftedDropTurnsTheRouteDirect) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  ASSERT_TRUE(WaitFor([&] { return HeartbeatPath("node-b", a_.mesh_ip) == "relay"; }, 45s))
      << Diagnostics();
  // Discovery meets the drop first: its dial times out.
  ASSERT_TRUE(
      WaitFor([&] { return Event(agent_b_->Output(), "peer_dial_error").has_value(); }, 60s))
      << Diagnostics();

  ASSERT_NO_FATAL_FAILURE(UnblockDirect());
  EXPECT_TRUE(WaitFor([&] { return HeartbeatPath("node-b", a_.mesh_ip) == "direct"; }, 150s))
      << Diagnostics();
  EXPECT_TRUE(Event(agent_b_->Output(), "peer_connected").has_value() ||
              Event(agent_a_->Output(), "peer_connected").has_value())
      << Diagnostics();
  EXPECT_TRUE(Pings(b_, a_.mesh_ip, 3));
  EXPECT_TRUE(Pings(a_, b_.mesh_ip, 3));
}

}  // namespace
}  // namespace tavelo
