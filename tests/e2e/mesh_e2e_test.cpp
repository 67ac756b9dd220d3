// Two built agents in two network namespaces joined by a veth pair, both enrolled with the
// scripted coordinator (which serves the peer list and the ACL payload), one listening and
// one dialling it as its static peer: host traffic between their mesh addresses crosses the
// whole packet path, sealed on the wire and filtered by the coordinator's rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/coordinator_double.h"
#include "testutil/mesh_agents.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::CoordinatorDouble;
using testing::DoubleReply;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;

using testing::Event;
using testing::InNs;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

size_t Events(const std::string& out, const std::string& msg) {
  return Count(out, "\"msg\":\"" + msg + "\"");
}

// UDP datagrams the kernel of `ns` delivered to a socket so far.
uint64_t UdpInDatagrams(const std::string& ns) {
  std::istringstream in(InNs(ns, {"cat", "/proc/net/snmp"}).out);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Udp: ")) continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> row{std::istream_iterator<std::string>(fields), {}};
    if (names.empty()) {
      names = row;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "InDatagrams") return std::stoull(row[i]);
    }
  }
  ADD_FAILURE() << "no Udp InDatagrams in " << ns;
  return 0;
}

// The packets of a capture file, one summary line each.
std::vector<std::string> PcapLines(const std::filesystem::path& pcap) {
  auto r = testing::Run({"tcpdump", "-n", "-r", pcap.string()});
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// UDP datagrams carrying `marker` from B to A's mesh address (nobody needs to listen).
void SendMarker(const std::string& ns, const std::string& to, const std::string& marker, int n) {
  for (int i = 0; i < n; ++i) {
    InNs(ns, {"bash", "-c", "printf '%s' '" + marker + "' > /dev/udp/" + to + "/9"});
  }
}

// Capture time of the last packet in a capture file, in Unix seconds; 0 when it holds none.
double LastPacketTime(const std::filesystem::path& pcap) {
  auto r = testing::Run({"tcpdump", "-n", "-tt", "-r", pcap.string()});
  double last = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) last = std::atof(line.c_str());
  return last;
}

class MeshE2ETest : public testing::MeshAgentsFixture {};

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
  // iperf3 ends once its data is written, not delivered, so its count can fall short; the
  // transfer below must arrive whole.
  EXPECT_GT(report["end"]["sum_received"]["bytes"].get<double>(), 0);
  EXPECT_EQ(
      testing::TcpTransfer(b_.netns, a_.netns, a_.mesh_ip, 2'000'000, tmp_.path() / "transfer.log"),
      2'000'000u);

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

// A datagram captured on the underlay and sent into the link again never reaches the TUN
// device a second time: inside the connection that carried it QUIC refuses the repeated
// packet numbers before the agent's own layers see them, and once its sender has restarted
// the listener no longer knows its connection id and answers with a stateless reset. A keeps
// the same connection and carries fresh traffic throughout.
TEST_F(MeshE2ETest, CapturedDatagramsReplayedIntoTheLinkAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  const std::string id = std::to_string(::getpid());
  const std::string veth_a = "tqva" + id, veth_b = "tqvb" + id;
  const std::string old_marker = "TAVELO-REPLAYED-MARKER-" + id;
  auto tun = tmp_.path() / "tun.pcap";
  auto wire = tmp_.path() / "wire.pcap";
  auto replay = tmp_.path() / "replay.pcap";
  BackgroundProcess cap_tun({"ip", "netns", "exec", a_.netns, "tcpdump", "-U", "-n", "-i", a_.tun,
                             "-w", tun.string(), "udp", "port", "9"},
                            tmp_.path() / "cap-tun.log");
  BackgroundProcess cap_wire({"ip", "netns", "exec", a_.netns, "tcpdump", "-U", "-n", "-i", veth_a,
                              "-w", wire.string(), "udp and src host 10.77.0.2 and dst port 4443"},
                             tmp_.path() / "cap-wire.log");
  ASSERT_TRUE(WaitFor(
      [&] {
        return cap_wire.Output().find("listening on") != std::string::npos &&
               cap_tun.Output().find("listening on") != std::string::npos;
      },
      10s));
  auto tun_count = [&](const std::string& m) { return Count(ReadFile(tun), m); };
  SendMarker(b_.netns, a_.mesh_ip, old_marker, 5);
  ASSERT_TRUE(WaitFor([&] { return tun_count(old_marker) == 5; }, 10s))
      << "the marker reached A's TUN device " << tun_count(old_marker) << " times";
  // The marker's datagrams crossed the veth before it reached the TUN device; a packet
  // captured later proves the capture holds them all.
  const double delivered =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(WaitFor(
      [&] {
        Pings(b_, a_.mesh_ip, 1);
        return LastPacketTime(wire) > delivered;
      },
      10s));
  cap_wire.Stop();
  // Sent again from B's side of the veth, the frames reach A exactly as the originals did;
  // the UDP checksums are recomputed, as the veth may have left them to offload.
  auto fixed =
      testing::Run({"tcprewrite", "--fixcsum", "-i", wire.string(), "-o", replay.string()});
  ASSERT_EQ(fixed.exit_code, 0) << fixed.out << fixed.err;
  auto lines = PcapLines(replay);
  ASSERT_GE(lines.size(), 5u);
  // "... IP 10.77.0.2.<port> > 10.77.0.1.4443: UDP, length n": the old connection's port.
  const auto from = lines.front().find("10.77.0.2.");
  ASSERT_NE(from, std::string::npos) << lines.front();
  const std::string old_port =
      lines.front().substr(from + 10, lines.front().find(' ', from) - from - 10);
  auto send_replay = [&] {
    auto r = InNs(b_.netns, {"tcpreplay", "-q", "-t", "-i", veth_b, replay.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  auto errors_at_a = [&] {
    auto out = agent_a_->Output();
    return Events(out, "hybrid_decrypt_error") + Events(out, "e2e_decrypt_error") +
           Events(out, "datagram_decode_error");
  };

  // (a) In the same connection.
  const uint64_t udp_before = UdpInDatagrams(a_.netns);
  send_replay();
  EXPECT_TRUE(WaitFor([&] { return UdpInDatagrams(a_.netns) >= udp_before + lines.size(); }, 10s))
      << "the replayed datagrams never reached A's socket";
  // Fresh traffic after the replay: datagrams are handled in order, so once it shows on the
  // TUN device every replayed one has been dealt with.
  const std::string fresh = "TAVELO-FRESH-MARKER-" + id;
  SendMarker(b_.netns, a_.mesh_ip, fresh, 3);
  EXPECT_TRUE(WaitFor([&] { return tun_count(fresh) == 3; }, 10s));
  EXPECT_EQ(tun_count(old_marker), 5u) << "a replayed datagram was delivered again";
  EXPECT_EQ(Events(agent_a_->Output(), "quic_connection_accepted"), 1u) << agent_a_->Output();
  EXPECT_EQ(errors_at_a(), 0u) << "QUIC let a repeated packet through to the agent's layers";

  // (b) After the sender restarted.
  agent_b_->Signal(SIGTERM);
  ASSERT_EQ(agent_b_->Wait(30s), 0) << agent_b_->Output();
  agent_b_ = StartAgent(b_, {"--quic-peer=10.77.0.1:4443", "--quic-peer-id=node-a"});
  ASSERT_TRUE(WaitFor([&] { return Pings(b_, a_.mesh_ip, 1); }, 30s)) << agent_b_->Output();
  auto from_a = tmp_.path() / "from-a.pcap";
  BackgroundProcess cap_from_a(
      {"ip", "netns", "exec", a_.netns, "tcpdump", "-U", "-n", "-i", veth_a, "-w", from_a.string(),
       "udp and src port 4443 and dst host 10.77.0.2"},
      tmp_.path() / "cap-from-a.log");
  ASSERT_TRUE(
      WaitFor([&] { return cap_from_a.Output().find("listening on") != std::string::npos; }, 10s));
  auto answers = [&] {
    size_t n = 0;
    for (const auto& l : PcapLines(from_a)) {
      if (l.find(" > 10.77.0.2." + old_port + ":") != std::string::npos) ++n;
    }
    return n;
  };
  // The listener answers every packet for an id it does not know with a stateless reset; a
  // connection in its closing period answers only the 1st, 2nd, 4th, 8th... So one answer per
  // replayed packet shows the old connection is gone; until then the replay is repeated.
  EXPECT_TRUE(WaitFor(
      [&] {
        const size_t before = answers();
        send_replay();
        return WaitFor([&] { return answers() >= before + lines.size(); }, 2s);
      },
      20s))
      << "A did not answer each of the old connection's datagrams with a reset:\n"
      << testing::Run({"tcpdump", "-n", "-r", from_a.string()}).out << "replayed:\n"
      << testing::Run({"tcpdump", "-n", "-r", replay.string()}).out;
  const std::string fresh_again = "TAVELO-FRESH-AGAIN-" + id;
  SendMarker(b_.netns, a_.mesh_ip, fresh_again, 3);
  EXPECT_TRUE(WaitFor([&] { return tun_count(fresh_again) == 3; }, 10s));
  EXPECT_EQ(tun_count(old_marker), 5u) << "a replayed datagram was delivered again";
  EXPECT_EQ(errors_at_a(), 0u) << agent_a_->Output();
  EXPECT_TRUE(Pings(a_, b_.mesh_ip, 2));
  auto health = InNs(a_.netns, {"curl", "-fsS", "http://127.0.0.1:18081/healthz/tun"});
  EXPECT_EQ(health.exit_code, 0) << health.out << health.err;
}

}  // namespace
}  // namespace tavelo
