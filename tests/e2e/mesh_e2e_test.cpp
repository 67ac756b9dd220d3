// Two built agents in two network namespaces joined by a veth pair, both enrolled with the
// scripted coordinator (which serves the peer list and the ACL payload), one listening and
// one dialling it as its static peer: host traffic between their mesh addresses crosses the
// whole packet path, sealed on the wire and filtered by the coordinator's rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dataplane/netns_pair.h"
#include "testutil/coordinator_double.h"
#include "testutil/mesh_nodes.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using dataplane::testing::NetnsPair;
using testing::BackgroundProcess;
using testing::CoordinatorDouble;
using testing::DoubleReply;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;

using Node = testing::MeshNodeFiles;
using testing::Event;
using testing::InNs;
using testing::PeerEntry;

class MeshE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid());
    a_ = MakeNode("node-a", "100.64.0.1", "fd74:6176:656c::1", net_.a(), "10.77.0.1", "tma" + id);
    b_ = MakeNode("node-b", "100.64.0.2", "fd74:6176:656c::2", net_.b(), "10.77.0.2", "tmb" + id);
    nlohmann::json peers = nlohmann::json::array({PeerEntry(a_), PeerEntry(b_)});
    coord_.Script("GET", "/v1/peers", {{.body = peers.dump()}});
    SetACL(nlohmann::json{{"updated_at", "2026-12-01T00:00:00Z"}, {"open_mesh", true}});
  }

  Node MakeNode(const std::string& id, const std::string& ip4, const std::string& ip6,
                const std::string& ns, const std::string& underlay, const std::string& tun) {
    return nodes_.Make({.id = id,
                        .mesh_ip = ip4,
                        .mesh_ipv6 = ip6,
                        .netns = ns,
                        .underlay = underlay,
                        .tun = tun});
  }

  void SetACL(const nlohmann::json& payload) {
    coord_.Script("GET", "/v1/acls/sync", {{.body = payload.dump()}});
  }

  std::unique_ptr<BackgroundProcess> StartAgent(const Node& n, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     n.netns,
                                     testing::BuiltProgram("src/tavelo-agent").string(),
                                     "--coordinator-url=" + coord_.url(),
                                     "--identity=" + n.identity.string(),
                                     "--tun=" + n.tun,
                                     "--listen=127.0.0.1:18081",
                                     "--insecure-http",
                                     "--remote-ssh-enabled=false",
                                     "--trust-mesh-ca=false",
                                     "--magic-dns-addr=",
                                     "--magic-dns-doh-addr="};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto log = tmp_.path() / (n.id + "-" + std::to_string(++starts_) + ".log");
    return std::make_unique<BackgroundProcess>(
        argv, log, std::vector<std::string>{"HOME=" + tmp_.path().string()});
  }

  // Both agents up: the listener in A, B dialling it as its static peer.
  void StartMesh() {
    agent_a_ = StartAgent(a_, {"--quic-listen=10.77.0.1:4443"});
    ASSERT_TRUE(WaitFor(
        [&] {
          return Event(agent_a_->Output(), "tun_opened").has_value() &&
                 InNs(a_.netns, {"ss", "-lun", "sport = :4443"}).out.find("4443") !=
                     std::string::npos;
        },
        30s))
        << agent_a_->Output();
    agent_b_ = StartAgent(b_, {"--quic-peer=10.77.0.1:4443", "--quic-peer-id=node-a"});
    ASSERT_TRUE(WaitFor([&] { return Pings(b_, a_.mesh_ip, 1); }, 30s))
        << "A:\n"
        << agent_a_->Output() << "\nB:\n"
        << agent_b_->Output();
  }

  static bool Pings(const Node& from, const std::string& to, int count,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ping", "-c", std::to_string(count), "-W", "2", "-i", "0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(to);
    return InNs(from.netns, argv).exit_code == 0;
  }

  TempDir tmp_;
  testing::MeshNodes nodes_{tmp_.path()};
  NetnsPair net_;
  CoordinatorDouble coord_{{.netns = net_.a(), .bind = "10.77.0.1"}};
  Node a_, b_;
  int starts_ = 0;
  std::unique_ptr<BackgroundProcess> agent_a_, agent_b_;
};

TEST_F(MeshE2ETest, PingAndTcpCrossTheMeshSealedOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  EXPECT_TRUE(Pings(b_, a_.mesh_ip, 3));
  EXPECT_TRUE(Pings(a_, b_.mesh_ip, 3));
  EXPECT_TRUE(Pings(b_, a_.mesh_ipv6, 3, {"-6"}));
  // IPv4 options survive the envelope.
  EXPECT_TRUE(Pings(b_, a_.mesh_ip, 2, {"-R"}));

  // TCP both ways, with a marker that must never show on the underlay in the clear while it
  // does show on the TUN device (so the capture itself is known to work).
  BackgroundProcess iperf({"ip", "netns", "exec", a_.netns, "iperf3", "-s", "-1", "-B", a_.mesh_ip},
                          tmp_.path() / "iperf-s.log");
  ASSERT_TRUE(WaitFor(
      [&] {
        return InNs(a_.netns, {"ss", "-ltn", "sport = :5201"}).out.find("5201") !=
               std::string::npos;
      },
      10s));
  auto r = InNs(b_.netns, {"iperf3", "-c", a_.mesh_ip, "-n", "2M", "-J"}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto report = nlohmann::json::parse(r.out);
  EXPECT_GT(report["end"]["sum_received"]["bytes"].get<double>(), 1e6);

  const std::string marker = "TAVELO-PLAINTEXT-MARKER-" + std::to_string(::getpid());
  auto wire = tmp_.path() / "wire.pcap";
  auto tun = tmp_.path() / "tun.pcap";
  auto veth = "tqva" + std::to_string(::getpid());
  BackgroundProcess cap_wire({"ip", "netns", "exec", a_.netns, "tcpdump", "-U", "-n", "-i", veth,
                              "-w", wire.string(), "udp", "port", "4443"},
                             tmp_.path() / "cap-wire.log");
  BackgroundProcess cap_tun(
      {"ip", "netns", "exec", a_.netns, "tcpdump", "-U", "-n", "-i", a_.tun, "-w", tun.string()},
      tmp_.path() / "cap-tun.log");
  // Both captures are live once tcpdump says it listens.
  ASSERT_TRUE(WaitFor(
      [&] {
        return cap_wire.Output().find("listening on") != std::string::npos &&
               cap_tun.Output().find("listening on") != std::string::npos;
      },
      10s));
  // UDP carrying the marker from B to A's mesh address (nobody needs to listen).
  for (int i = 0; i < 5; ++i) {
    InNs(b_.netns, {"bash", "-c", "printf '%s' '" + marker + "' > /dev/udp/" + a_.mesh_ip + "/9"});
  }
  EXPECT_TRUE(WaitFor([&] { return ReadFile(tun).find(marker) != std::string::npos; }, 10s))
      << "the marker never reached A's TUN device";
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::file_size(wire) > 200u; }, 10s))
      << "no mesh datagrams captured";
  cap_wire.Stop();
  cap_tun.Stop();
  EXPECT_EQ(ReadFile(wire).find(marker), std::string::npos) << "plaintext on the underlay";
}

TEST_F(MeshE2ETest, DenyRuleBlocksTcpPortWhilePingPassesAndFlowsAreReported) {
  SetACL(nlohmann::json{{"updated_at", "2026-12-02T00:00:00Z"},
                        {"open_mesh", true},
                        {"rules", nlohmann::json::array({{{"id", "deny-5201"},
                                                          {"name", "no iperf"},
                                                          {"enabled", true},
                                                          {"source", "any"},
                                                          {"destination", a_.mesh_ip},
                                                          {"protocol", "tcp"},
                                                          {"ports", "5201"},
                                                          {"action", "deny"}},
                                                         {{"id", "allow-rest"},
                                                          {"name", "rest"},
                                                          {"enabled", true},
                                                          {"source", "any"},
                                                          {"destination", "any"},
                                                          {"protocol", "any"},
                                                          {"ports", ""},
                                                          {"action", "allow"}}})}});
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  BackgroundProcess iperf({"ip", "netns", "exec", a_.netns, "iperf3", "-s", "-1", "-B", a_.mesh_ip},
                          tmp_.path() / "iperf-s.log");
  ASSERT_TRUE(WaitFor(
      [&] {
        return InNs(a_.netns, {"ss", "-ltn", "sport = :5201"}).out.find("5201") !=
               std::string::npos;
      },
      10s));
  auto r =
      InNs(b_.netns, {"timeout", "5", "bash", "-c", "exec 3<>/dev/tcp/" + a_.mesh_ip + "/5201"});
  EXPECT_NE(r.exit_code, 0) << "a denied port accepted a connection";
  EXPECT_TRUE(Pings(b_, a_.mesh_ip, 2));
  ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/firewall/mesh/observe:batch", 1, 30s));
  bool saw_deny = false;
  for (const auto& req : coord_.Requests("POST", "/v1/firewall/mesh/observe:batch")) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) continue;
    for (const auto& o : body.value("observations", nlohmann::json::array())) {
      if (o.value("policy_id", "") == "deny-5201") saw_deny = true;
    }
  }
  EXPECT_TRUE(saw_deny) << "no denied flow among the reported observations";
}

TEST_F(MeshE2ETest, RestartedPeerIsAcceptedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  agent_b_->Signal(SIGTERM);
  ASSERT_EQ(agent_b_->Wait(30s), 0) << agent_b_->Output();
  EXPECT_TRUE(Event(agent_b_->Output(), "shutdown_signal_received").has_value());
  EXPECT_TRUE(Event(agent_b_->Output(), "tun_closed").has_value());
  agent_b_ = StartAgent(b_, {"--quic-peer=10.77.0.1:4443", "--quic-peer-id=node-a"});
  EXPECT_TRUE(WaitFor([&] { return Pings(b_, a_.mesh_ip, 1); }, 30s)) << agent_b_->Output();
  EXPECT_TRUE(Pings(a_, b_.mesh_ip, 2));
}

}  // namespace
}  // namespace tavelo
