// Two built agents in two network namespaces joined by a veth pair (10.77.0.1 and
// 10.77.0.2), both enrolled with the scripted coordinator, which serves in the first
// namespace: their identities, mesh certificates, the peer list, the ACL payload, and running
// them. The mesh end-to-end tests derive their fixtures from it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

namespace tavelo::testing {

using namespace std::chrono_literals;
using dataplane::testing::NetnsPair;

struct Node {
  std::string id, mesh_ip, mesh_ipv6, netns, underlay;
  std::string e2e_public, e2e_private;
  CertFiles cert;
  std::filesystem::path identity;
  std::string tun;
};

inline ProgramResult InNs(const std::string& ns, std::vector<std::string> argv,
                          std::chrono::seconds timeout = 30s) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  RunOptions opts;
  opts.timeout = timeout;
  return Run(argv, opts);
}

inline std::optional<nlohmann::json> Event(const std::string& out, const std::string& msg) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) return j;
  }
  return std::nullopt;
}

class MeshAgentsFixture : public ::testing::Test {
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
    return MakeNode(id, ip4, ip6, ns, underlay, tun, mesh_ca_);
  }
  // A node whose mesh certificate and CA are `ca`'s.
  Node MakeNode(const std::string& id, const std::string& ip4, const std::string& ip6,
                const std::string& ns, const std::string& underlay, const std::string& tun,
                const CertFiles& ca) {
    Node n{.id = id, .mesh_ip = ip4, .mesh_ipv6 = ip6, .netns = ns, .underlay = underlay};
    n.tun = tun;
    auto keys = base::X25519Generate();
    EXPECT_TRUE(keys.has_value());
    n.e2e_public = base::Base64Encode(keys->public_key.data(), 32);
    n.e2e_private = base::Base64Encode(keys->private_key.data(), 32);
    n.cert = pki_.MakeLeaf(id, ca, MeshNode("/CN=" + id));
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
                        {"mesh_ca_cert", ReadFile(ca.cert)},
                        {"mesh_cert", ReadFile(n.cert.cert)},
                        {"mesh_key", ReadFile(n.cert.key)}};
    WriteFile(n.identity, j.dump());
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
                                     BuiltProgram("src/tavelo-agent").string(),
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
  TestPki pki_{tmp_.path() / "pki"};
  CertFiles mesh_ca_;
  NetnsPair net_;
  CoordinatorDouble coord_{{.netns = net_.a(), .bind = "10.77.0.1"}};
  Node a_, b_;
  int starts_ = 0;
  std::unique_ptr<BackgroundProcess> agent_a_, agent_b_;
};

}  // namespace tavelo::testing
