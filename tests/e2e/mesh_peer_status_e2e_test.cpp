// "/v1/local/mesh-peer/status" on the running agent as local software reaches it: curl from
// 127.0.0.1 and ::1 (keys checked in order with jq), a POST, and a request from a veth
// address in another network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;

// Starts the built agent with a made-up identity and checks what its local status endpoint
// answers, and to whom. One class owns the agent process, the other a network namespace on the far
// side of a veth pair, and both clean up in their destructors. The test waits for the port to
// accept, reads the endpoint over both loopback addresses, tries a POST, then asks from the far
// namespace. The temporary directory is declared before the agent because it holds the identity
// and the output file, so it must outlive the process.
class StatusAgent {
 public:
  StatusAgent(const testing::TempDir& dir, int port) : out_(dir / "agent.out") {
    const std::string identity = (dir / "identity.json").string();
    testing::WriteFile(identity,
                       R"({"id":"node-7","name":"n7","mesh_ip":"100.64.0.7",)"
                       R"("mesh_ipv6":"fd74:6176:656c::7","dns_name":"n7.tavelo.mesh",)"
                       R"("e2e_public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                       R"("e2e_private_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="})");
    // Listening on the wildcard address matters for the veth case: the far namespace gets a
    // connection, so its refusal comes from the endpoint and not from a closed port.
    proc_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{
            testing::BuiltProgram("src/tavelo-agent").string(),
            "--coordinator-url=https://coord.example:8443", "--tun=" + tun_,
            "--quic-listen=", "--magic-dns-addr=", "--magic-dns-doh-addr=", "--trust-mesh-ca=false",
            "--identity=" + identity, "--remote-ssh-enabled=false", "--insecure-http",
            "--compatibility-report=" + (dir / "none.json").string(),
            "--listen=[::]:" + std::to_string(port)},
        out_, std::vector<std::string>{"HOME=" + dir.path().string()});
  }
  const std::string& tun() const { return tun_; }
  ~StatusAgent() {
    proc_->Signal(SIGTERM);
    proc_->Wait(40s);
  }
  std::string Log() const { return testing::ReadFile(out_); }

 private:
  // Set by its initialiser before the constructor body runs, so the command line can already use
  // it; the test later expects the same name in the reply.
  std::string tun_ = testing::UniqueTunName();
  std::filesystem::path out_;
  std::unique_ptr<testing::BackgroundProcess> proc_;
};

// A namespace joined to this one by a veth pair.
class VethPeer {
 public:
  VethPeer() {
    const std::string id = std::to_string(getpid() % 100000);
    ns_ = "tvl-mps-" + id;
    host_if_ = "tmh" + id;
    const std::string peer_if = "tmp" + id;
    const std::string net = "10.233." + std::to_string(10 + getpid() % 200) + ".";
    host_ip_ = net + "1";
    Sh("ip netns add " + ns_);
    Sh("ip link add " + host_if_ + " type veth peer name " + peer_if + " netns " + ns_);
    Sh("ip addr add " + host_ip_ + "/24 dev " + host_if_ + " && ip link set " + host_if_ + " up");
    Sh("ip -n " + ns_ + " addr add " + net + "2/24 dev " + peer_if + " && ip -n " + ns_ +
       " link set " + peer_if + " up");
  }
  ~VethPeer() {
    // Deleting one end of a veth pair removes the other too. Results are ignored so that both
    // deletions are tried even after an incomplete setup.
    testing::Run({"ip", "link", "del", host_if_});
    testing::Run({"ip", "netns", "del", ns_});
  }
  const std::string& host_ip() const { return host_ip_; }
  testing::ProgramResult Curl(const std::string& url) const {
    return testing::Run({"ip", "netns", "exec", ns_, "curl", "-sS", "--max-time", "10", "-w",
                         "\n%{http_code}", url});
  }

 private:
  // A separate void function because ASSERT_EQ returns without a value, which a constructor does
  // not allow.
  static void Sh(const std::string& cmd) {
    auto r = testing::Run({"sh", "-c", cmd});
    ASSERT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
  }
  std::string ns_, host_if_, host_ip_;
};

testing::ProgramResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv);
}

TEST(MeshPeerStatusE2ETest, LoopbackGetOnly) {
  testing::TempDir dir;
  VethPeer veth;
  const int port = testing::FreePort();
  StatusAgent agent(dir, port);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", port); }, 20s))
      << agent.Log();
  const std::string path = "/v1/local/mesh-peer/status";
  const std::string keys =
      "contract_version\npeer_id\ncoordinator_url\ncoordinator_id\nmesh_ipv4\nmesh_ipv6\n"
      "mesh_interface\nonline\nenrolled\ncapabilities\nrouter_lan_exit\nagent_version\n"
      "updated_at\n";
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const std::string url = "http://" + host + ":" + std::to_string(port) + path;
    // With -f curl exits non-zero on a status of 400 or above, so the exit code also checks the
    // HTTP status.
    auto body = Curl({"-f", url});
    ASSERT_EQ(body.exit_code, 0) << body.err;
    // keys_unsorted keeps the order of the document, whereas keys would sort it and hide a changed
    // order.
    auto jq = testing::Run({"jq", "-r", "keys_unsorted[]"}, {.stdin_data = body.out});
    EXPECT_EQ(jq.out, keys);
    auto fields = testing::Run(
        {"jq", "-r",
         "[.peer_id, .coordinator_id, .mesh_ipv4, .mesh_ipv6, .mesh_interface, .online, "
         ".router_lan_exit.state, .capabilities.exit_contract_version] | join(\" \")"},
        {.stdin_data = body.out});
    EXPECT_EQ(fields.out, "node-7 mesh-coord-example 100.64.0.7 fd74:6176:656c::7 " + agent.tun() +
                              " true disabled router-exit-client.v1\n");
  }
  auto post = Curl({"-X", "POST", "-D", "-", "-o", "/dev/null",
                    "http://127.0.0.1:" + std::to_string(port) + path});
  EXPECT_NE(post.out.find("HTTP/1.1 405"), std::string::npos) << post.out;
  EXPECT_NE(post.out.find("Allow: GET\r\n"), std::string::npos) << post.out;

  // No -f here, so the error body is kept: its own newline, the one from -w and then the status
  // give the two newlines before 403.
  auto remote = veth.Curl("http://" + veth.host_ip() + ":" + std::to_string(port) + path);
  EXPECT_EQ(remote.out, "local mesh peer status is only available from loopback\n\n403");
}

}  // namespace
}  // namespace tavelo
