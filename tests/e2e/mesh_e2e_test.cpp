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

#include "base/base64.h"
#include "base/crypto/crypto.h"
#include "dataplane/netns_pair.h"
#include "testutil/coordinator_double.h"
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

struct Node {
  std::string id, mesh_ip, mesh_ipv6, netns, underlay;
  std::string e2e_public, e2e_private;
  testing::CertFiles cert;
  std::filesystem::path identity;
  std::string tun;
};

testing::ProgramResult InNs(const std::string& ns, std::vector<std::string> argv,
                            std::chrono::seconds timeout = 30s) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  testing::RunOptions opts;
  opts.timeout = timeout;
  return testing::Run(argv, opts);
}

std::optional<nlohmann::json> Event(const std::string& out, const std::string& msg) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) return j;
  }
  return std::nullopt;
}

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

class MeshE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "pki");
    mesh_ca_ = pki_.MakeCA("mesh-ca");
    const std::string id = std::to_string(::getpid());
    a_ = MakeNode("node-a", "100.64.0.1", "fd74:6176:656c::1", net_.a(), "10.77.0.1", "tma" + id);
    b_ = MakeNode("node-b", "100.64.0.2", "fd74:6176:656c::2", net_.b(), "10.77.0.2", "tmb" + id);
    nlohmann::json peers = nlohmann::json::array({PeerEntry(a_), PeerEntry(b_)});
    coord_.Script("GET", "/v1/peers", {{.body = peers.dump()}});
    SetACL(nlohmann::json{{"updated_at", "2026-12-01T00:00:00Z"}, {"open_mesh", true}});
  }

  Node MakeNode(const std::string& id, const std::string& ip4, const std::string& ip6,
                const std::string& ns, const std::string& underlay, const std::string& tun) {
    Node n{.id = id, .mesh_ip = ip4, .mesh_ipv6 = ip6, .netns = ns, .underlay = underlay};
    n.tun = tun;
    auto keys = base::X25519Generate();
    EXPECT_TRUE(keys.has_value());
    n.e2e_public = base::Base64Encode(keys->public_key.data(), 32);
    n.e2e_private = base::Base64Encode(keys->private_key.data(), 32);
    n.cert = pki_.MakeLeaf(id, mesh_ca_, testing::MeshNode("/CN=" + id));
    // Each node's mesh files land beside its identity, so each gets a folder of its own.
    std::filesystem::create_directories(tmp_.path() / id);
    n.identity = tmp_.path() / id / "identity.json";
    nlohmann::json j = {{"id", id},
                        {"name", id},
                        {"mesh_ip", ip4},
                        {"mesh_ipv6", ip6},
                        {"dns_name", id + ".tavelo.mesh"},
                        {"e2e_public_key", n.e2e_public},
                        {"e2e_private_key", n.e2e_private},
                        {"token", "token-" + id},
                        {"mesh_ca_cert", ReadFile(mesh_ca_.cert)},
                        {"mesh_cert", ReadFile(n.cert.cert)},
                        {"mesh_key", ReadFile(n.cert.key)}};
    testing::WriteFile(n.identity, j.dump());
    return n;
  }

  static nlohmann::json PeerEntry(const Node& n) {
    return {{"id", n.id},
            {"name", n.id},
            {"mesh_ip", n.mesh_ip},
            {"mesh_ipv6", n.mesh_ipv6},
            {"dns_name", n.id + ".tavelo.mesh"},
            {"status", "online"},
            {"last_seen", "2026-12-01T00:00:00Z"},
            {"e2e_public_key", n.e2e_public}};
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
  testing::TestPki pki_{tmp_.path() / "pki"};
  testing::CertFiles mesh_ca_;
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
