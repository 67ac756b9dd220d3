// Enrolled mesh nodes for whole-agent tests: each node's identity file (id, mesh addresses,
// end-to-end keys, token and mesh certificates under one test mesh CA) in a folder of its
// own, its entry in the coordinator's peer list, and the helpers the namespace tests share
// (a program run inside a namespace, an event of an agent's JSON log).
//
//   MeshNodes nodes(tmp.path());
//   MeshNodeFiles a = nodes.Make({.id = "node-a", .mesh_ip = "100.64.0.1", ...});
//   coord.Script("GET", "/v1/peers", {{.body = nlohmann::json::array({PeerEntry(a)}).dump()}});
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::testing {

struct MeshNodeFiles {
  std::string id, mesh_ip, mesh_ipv6, netns, underlay;
  std::string e2e_public, e2e_private;
  CertFiles cert;
  std::filesystem::path identity;
  std::string tun;
};

class MeshNodes {
 public:
  // Writes the PKI and each node's folder under `dir`.
  explicit MeshNodes(const std::filesystem::path& dir);

  // A node with fresh keys and a leaf "/CN=<id>" under the test mesh CA, or under `ca` when
  // given; `n` gives id, addresses, namespace, underlay address and TUN name.
  MeshNodeFiles Make(MeshNodeFiles n, const CertFiles* ca = nullptr);
  const CertFiles& mesh_ca() const { return mesh_ca_; }
  TestPki& pki() { return pki_; }

 private:
  std::filesystem::path dir_;
  TestPki pki_;
  CertFiles mesh_ca_;
};

// The node's entry in the coordinator's peer list.
nlohmann::json PeerEntry(const MeshNodeFiles& n);

// The identity record of the one enrolled node ("node-1", "edge", 100.64.0.2) that tests of a
// single agent start with: `leaf` is its mesh certificate under `ca`.
nlohmann::json EdgeNodeIdentity(const CertFiles& ca, const CertFiles& leaf);

// Runs `argv` inside the network namespace `ns`.
ProgramResult InNs(const std::string& ns, std::vector<std::string> argv,
                   std::chrono::seconds timeout = std::chrono::seconds(30));

// Sends `bytes` bytes over one TCP connection from namespace `from` to `to_ip`:5202, served in
// namespace `to`, and returns how many the receiver read before the sender closed (nothing
// when either side failed). Unlike a timed iperf3 run, every byte written must arrive.
std::optional<size_t> TcpTransfer(const std::string& from, const std::string& to,
                                  const std::string& to_ip, size_t bytes,
                                  const std::filesystem::path& log);

// The first line of an agent's JSON log whose "msg" is `msg`.
std::optional<nlohmann::json> Event(const std::string& out, const std::string& msg);

}  // namespace tavelo::testing
