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

#include "dataplane/netns_pair.h"
#include "testutil/coordinator_double.h"
#include "testutil/mesh_nodes.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::testing {

using namespace std::chrono_literals;
using dataplane::testing::NetnsPair;

using Node = MeshNodeFiles;

// Sets up two nodes and their scripted coordinator, then starts real agents on demand. SetUp makes
// the identities and scripts the peer list and an open ACL; only StartMesh launches processes, so
// a test can change the script or the nodes before that. StartMesh brings A up completely before B
// dials it, and ends when a ping from B crosses the mesh.
class MeshAgentsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid());
    // The process id in the TUN name keeps test processes that run at once apart: process 4242
    // gets tma4242 and tmb4242. A Linux interface name holds at most 15 characters, so the prefix
    // has to stay short.
    a_ = MakeNode("node-a", "100.64.0.1", "fd74:6176:656c::1", net_.a(), "10.77.0.1", "tma" + id);
    b_ = MakeNode("node-b", "100.64.0.2", "fd74:6176:656c::2", net_.b(), "10.77.0.2", "tmb" + id);
    nlohmann::json peers = nlohmann::json::array({PeerEntry(a_), PeerEntry(b_)});
    coord_.Script("GET", "/v1/peers", {{.body = peers.dump()}});
    SetACL(nlohmann::json{{"updated_at", "2026-12-01T00:00:00Z"}, {"open_mesh", true}});
  }

  // A node whose mesh certificate and CA are `ca`'s, or the test mesh CA's.
  Node MakeNode(const std::string& id, const std::string& ip4, const std::string& ip6,
                const std::string& ns, const std::string& underlay, const std::string& tun,
                const CertFiles* ca = nullptr) {
    return nodes_.Make(
        {.id = id, .mesh_ip = ip4, .mesh_ipv6 = ip6, .netns = ns, .underlay = underlay, .tun = tun},
        ca);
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
    // The counter gives each start a log of its own, such as node-a-1.log and then node-b-2.log,
    // so restarting a node keeps the earlier output.
    auto log = tmp_.path() / (n.id + "-" + std::to_string(++starts_) + ".log");
    return std::make_unique<BackgroundProcess>(
        argv, log, std::vector<std::string>{"HOME=" + tmp_.path().string()});
  }

  // Both agents up: the listener in A (with `a_flags` besides), B dialling it as its static peer.
  void StartMesh(std::vector<std::string> a_flags = {}) {
    a_flags.push_back("--quic-listen=10.77.0.1:4443");
    agent_a_ = StartAgent(a_, a_flags);
    // B has its peer's address fixed on the command line, so A's UDP socket must be bound before B
    // starts. A failed ASSERT returns from StartMesh only; the calling test goes on unless it
    // checks HasFatalFailure().
    ASSERT_TRUE(WaitFor(
        [&] {
          // ss runs inside A's namespace because sockets of other namespaces are not listed. It
          // prints its header even when nothing matches, hence the search for the port in the
          // text.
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

  // With a count but no -w deadline, ping exits with 0 as soon as one reply came back. True
  // therefore does not mean that all `count` packets were answered, unless `extra` changes that.
  static bool Pings(const Node& from, const std::string& to, int count,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ping", "-c", std::to_string(count), "-W", "2", "-i", "0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(to);
    return InNs(from.netns, argv).exit_code == 0;
  }

  // The member order matters: nodes_ reads tmp_ and coord_ reads net_ while they are constructed.
  // Destruction runs in reverse, so the agents go before the coordinator, the namespaces and the
  // folder with their logs.
  TempDir tmp_;
  MeshNodes nodes_{tmp_.path()};
  NetnsPair net_;
  CoordinatorDouble coord_{{.netns = net_.a(), .bind = "10.77.0.1"}};
  Node a_, b_;
  int starts_ = 0;
  std::unique_ptr<BackgroundProcess> agent_a_, agent_b_;
};

}  // namespace tavelo::testing
