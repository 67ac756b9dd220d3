/*
 * Builds the files and JSON records that describe enrolled nodes, and offers helpers for working
 * across network namespaces. MeshNodes::Make turns a partly filled MeshNodeFiles into a complete
 * one and writes its identity file; PeerEntry then derives the public view of the same node. InNs
 * wraps a command for one namespace, and TcpTransfer combines it with a background receiver in
 * another.
 */
#include "testutil/mesh_nodes.h"

#include <sstream>

#include "base/base64.h"
#include "base/crypto/crypto.h"

namespace tavelo::testing {

namespace {

// Called from the constructor's initializer list, so the folder exists before TestPki is
// constructed on it.
std::filesystem::path PkiDir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "pki");
  return dir / "pki";
}

}  // namespace

MeshNodes::MeshNodes(const std::filesystem::path& dir) : dir_(dir), pki_(PkiDir(dir)) {
  mesh_ca_ = pki_.MakeCA("mesh-ca");
}

MeshNodeFiles MeshNodes::Make(MeshNodeFiles n, const CertFiles* ca) {
  // The same issuer signs the leaf and is written as mesh_ca_cert. A node made with another CA is
  // thus consistent in itself but does not share a CA with the others.
  const CertFiles& issuer = ca ? *ca : mesh_ca_;
  auto keys = base::X25519Generate();
  if (!keys) throw std::runtime_error("x25519 key generation failed");
  // The raw 32-byte keys become 44 characters of Base64 each.
  n.e2e_public = base::Base64Encode(keys->public_key.data(), 32);
  n.e2e_private = base::Base64Encode(keys->private_key.data(), 32);
  n.cert = pki_.MakeLeaf(n.id, issuer, MeshNode("/CN=" + n.id));
  // Each node's mesh files land beside its identity, so each gets a folder of its own.
  std::filesystem::create_directories(dir_ / n.id);
  n.identity = dir_ / n.id / "identity.json";
  nlohmann::json j = {{"id", n.id},
                      {"name", n.id},
                      {"mesh_ip", n.mesh_ip},
                      {"mesh_ipv6", n.mesh_ipv6},
                      {"dns_name", n.id + ".tavelo.mesh"},
                      {"e2e_public_key", n.e2e_public},
                      {"e2e_private_key", n.e2e_private},
                      {"token", "token-" + n.id},
                      {"mesh_ca_cert", ReadFile(issuer.cert)},
                      {"mesh_cert", ReadFile(n.cert.cert)},
                      {"mesh_key", ReadFile(n.cert.key)}};
  // `n` is a copy, so the keys, certificate paths and identity path reach the caller only through
  // the returned value.
  WriteFile(n.identity, j.dump());
  return n;
}

nlohmann::json EdgeNodeIdentity(const CertFiles& ca, const CertFiles& leaf) {
  return {{"id", "node-1"},
          {"name", "edge"},
          {"mesh_ip", "100.64.0.2"},
          {"dns_name", "edge.tavelo.mesh"},
          {"e2e_public_key", "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP="},
          {"e2e_private_key", "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP="},
          {"token", "node-token-1"},
          {"mesh_ca_cert", ReadFile(ca.cert)},
          {"mesh_cert", ReadFile(leaf.cert)},
          {"mesh_key", ReadFile(leaf.key)}};
}

// Carries the public key only; the private key and token stay in the identity file. The dns_name
// must be formed as in Make so that both records agree.
nlohmann::json PeerEntry(const MeshNodeFiles& n) {
  return {{"id", n.id},
          {"name", n.id},
          {"mesh_ip", n.mesh_ip},
          {"mesh_ipv6", n.mesh_ipv6},
          {"dns_name", n.id + ".tavelo.mesh"},
          {"status", "online"},
          {"last_seen", "2026-12-01T00:00:00Z"},
          {"e2e_public_key", n.e2e_public}};
}

ProgramResult InNs(const std::string& ns, std::vector<std::string> argv,
                   std::chrono::seconds timeout) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  RunOptions opts;
  opts.timeout = timeout;
  return Run(argv, opts);
}

std::optional<size_t> TcpTransfer(const std::string& from, const std::string& to,
                                  const std::string& to_ip, size_t bytes,
                                  const std::filesystem::path& log) {
  // create_server already listens when "listening" is printed, so a sender that connects before
  // accept() is queued. recv returns empty bytes once the sender closes, which ends the loop.
  static constexpr char kReceiver[] =
      "import socket, sys\n"
      "s = socket.create_server((sys.argv[1], 5202))\n"
      "print('listening', flush=True)\n"
      "c, _ = s.accept()\n"
      "n = 0\n"
      "while (d := c.recv(65536)):\n"
      "    n += len(d)\n"
      "print('received', n, flush=True)\n";
  BackgroundProcess receiver({"ip", "netns", "exec", to, "python3", "-c", kReceiver, to_ip}, log);
  if (!WaitFor([&] { return receiver.Output().find("listening") != std::string::npos; },
               std::chrono::seconds(10))) {
    return std::nullopt;
  }
  // bash opens the connection through its /dev/tcp redirection and closes it when head ends, which
  // gives the receiver its end of stream.
  auto sent =
      InNs(from,
           {"bash", "-c",
            "head -c " + std::to_string(bytes) + " /dev/zero > /dev/tcp/" + to_ip + "/5202"},
           std::chrono::seconds(60));
  // Waiting for the receiver's exit ensures that its final count has been written before the
  // output is read.
  if (sent.exit_code != 0 || receiver.Wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  const std::string out = receiver.Output();
  const auto at = out.find("received ");
  if (at == std::string::npos) return std::nullopt;
  // "received " is 9 characters long and stoull stops at the newline, so "received 1048576" gives
  // 1048576.
  return std::stoull(out.substr(at + 9));
}

std::optional<nlohmann::json> Event(const std::string& out, const std::string& msg) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    // With exceptions off, a half-written last line comes back as discarded and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) return j;
  }
  return std::nullopt;
}

}  // namespace tavelo::testing
