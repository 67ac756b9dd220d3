// The service bridge of a built agent, reached by an independent QUIC peer (quic-go, the
// bridge_dial tool) holding a "platform-" certificate, as the coordinator's nodes do: the SSH
// server by the node's static id (banner, then an OpenSSH certificate login through a
// ProxyCommand), an HTTP target by both ids of its ingress resource, every status byte, a
// half-closed request, and 1,000 streams that leave the agent's descriptors as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testutil/mesh_agents.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::InNs;
using testing::WaitFor;

constexpr int kWebPort = 8091;

nlohmann::json Resource(const std::string& id, const std::string& bridge_id, int port) {
  return {{"id", id},
          {"bridge_service_id", bridge_id},
          {"name", id},
          {"public_host", id + ".example"},
          {"path", "/"},
          {"target_ip", ""},
          {"target_port", port},
          {"target_peer_id", ""},
          {"local_forward", ""},
          {"type", ""},
          {"protocol", "http"},
          {"pass_host_header", false},
          {"rewrite_redirects", false},
          {"allowed_user_ids", nlohmann::json::array()},
          {"allowed_team_ids", nlohmann::json::array()},
          {"updated_at", "2026-12-01T00:00:00Z"}};
}

class ServiceBridgeE2ETest : public testing::MeshAgentsFixture {
 protected:
  void SetUp() override {
    MeshAgentsFixture::SetUp();
    const auto dir = tmp_.path();
    // The HTTP target, on A's loopback only.
    std::filesystem::create_directories(dir / "www");
    testing::WriteFile(dir / "www" / "index.html", std::string(300000, 'w') + "\nend\n");
    web_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ip", "netns", "exec", a_.netns, "python3", "-m", "http.server",
                                 std::to_string(kWebPort), "--bind", "127.0.0.1", "--directory",
                                 (dir / "www").string()},
        dir / "web.log");
    ASSERT_TRUE(WaitFor([&] {
      return InNs(a_.netns, {"ss", "-ltn", "sport = :" + std::to_string(kWebPort)})
                 .out.find("127.0.0.1") != std::string::npos;
    }));
    const int closed_port = testing::FreePort();
    coord_.ServeIngressServices(nlohmann::json::array({Resource("web-res", "web-bridge", kWebPort),
                                                       Resource("down-res", "", closed_port)})
                                    .dump());
    // The peer's certificate: a "platform-" node of the coordinator, under the mesh CA.
    platform_ = nodes_.pki().MakeLeaf("platform", nodes_.mesh_ca(),
                                      testing::MeshNode("/CN=platform-bridge-test"));
    // SSH keys: a CA whose key A pins, and a user key it signed for alice.
    for (const char* k : {"sshca", "user"}) {
      auto r =
          testing::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto s = testing::Run({"ssh-keygen", "-q", "-s", (dir / "sshca").string(), "-I", "op-7", "-n",
                           "alice", "-z", "7", (dir / "user.pub").string()});
    ASSERT_EQ(s.exit_code, 0) << s.err;
  }

  // A with its QUIC listener and remote SSH on, in a mount namespace whose /etc is a copy
  // holding the SSH CA pin and the account alice, so the host stays unchanged.
  void StartNodeA() {
    const auto dir = tmp_.path();
    std::filesystem::create_directories(dir / "home-alice");
    const std::string setup =
        "set -e; d=" + dir.string() +
        "; cp -a /etc $d/etc"
        "; echo \"alice:x:41001:41001::$d/home-alice:/bin/sh\" >> $d/etc/passwd"
        "; echo 'alice:x:41001:' >> $d/etc/group"
        "; echo 'alice:!:19000:0:99999:7:::' >> $d/etc/shadow"
        "; mkdir -p $d/etc/tavelo; cp $d/sshca.pub $d/etc/tavelo/agent_sshca_pubkey"
        "; mount --make-rprivate /; mount --bind $d/etc /etc"
        "; exec \"$0\" \"$@\"";
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     a_.netns,
                                     "unshare",
                                     "-m",
                                     "sh",
                                     "-c",
                                     setup,
                                     testing::BuiltProgram("src/tavelo-agent").string(),
                                     "--coordinator-url=" + coord_.url(),
                                     "--identity=" + a_.identity.string(),
                                     "--tun=" + a_.tun,
                                     "--listen=127.0.0.1:18081",
                                     "--insecure-http",
                                     "--remote-ssh-enabled=true",
                                     "--trust-mesh-ca=false",
                                     "--magic-dns-addr=",
                                     "--magic-dns-doh-addr=",
                                     "--quic-listen=10.77.0.1:4443"};
    agent_a_ = std::make_unique<BackgroundProcess>(
        argv, dir / "node-a.log", std::vector<std::string>{"HOME=" + dir.string()});
    ASSERT_TRUE(WaitFor(
        [&] {
          auto out = agent_a_->Output();
          return testing::Event(out, "remote_ssh_bridge_registered").has_value() &&
                 testing::Event(out, "ingress_services_synced").has_value() &&
                 InNs(a_.netns, {"ss", "-lun", "sport = :4443"}).out.find("4443") !=
                     std::string::npos;
        },
        30s))
        << agent_a_->Output();
  }

  std::vector<std::string> Dial(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     b_.netns,
                                     TAVELO_BRIDGE_DIAL,
                                     "-ca",
                                     nodes_.mesh_ca().cert.string(),
                                     "-cert",
                                     platform_.cert.string(),
                                     "-key",
                                     platform_.key.string(),
                                     "-addr",
                                     "10.77.0.1:4443"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::string SshId() const { return "tavelo.remote-ssh:" + a_.id; }
  int AgentFds() const {
    return static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(agent_a_->pid()) + "/fd"),
        std::filesystem::directory_iterator{}));
  }

  // bridge_dial's TCP port in B: each connection to it becomes one bridged stream to `id`.
  std::unique_ptr<BackgroundProcess> Forward(const std::string& id) {
    return std::make_unique<BackgroundProcess>(Dial({"-id", id, "-listen", "127.0.0.1:0"}),
                                               tmp_.path() / ("fwd-" + std::to_string(++fwds_)));
  }
  static std::string ForwardAddress(const BackgroundProcess& fwd) {
    std::string addr;
    WaitFor([&] {
      auto out = fwd.Output();
      auto at = out.find("listening ");
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      addr = out.substr(at + 10, out.find('\n', at) - at - 10);
      return true;
    });
    return addr;
  }

  int fwds_ = 0;
  testing::CertFiles platform_;
  std::unique_ptr<BackgroundProcess> web_;
};

TEST_F(ServiceBridgeE2ETest, SshAndHttpThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(StartNodeA());
  const auto dir = tmp_.path();

  // The SSH server's banner by the node's static id, read over a connection that stays open.
  {
    auto fwd = Forward(SshId());
    const std::string addr = ForwardAddress(*fwd);
    ASSERT_FALSE(addr.empty()) << fwd->Output();
    auto banner = InNs(b_.netns, {"timeout", "10", "bash", "-c",
                                  "exec 3<>/dev/tcp/" + addr.substr(0, addr.find(':')) + "/" +
                                      addr.substr(addr.find(':') + 1) + "; head -1 <&3"});
    EXPECT_EQ(banner.out.rfind("SSH-2.0-", 0), 0u) << banner.out << banner.err << fwd->Output();
  }

  // An OpenSSH certificate login through a ProxyCommand that opens the stream.
  std::string proxy;
  for (const auto& a : Dial({"-id", SshId()})) proxy += (proxy.empty() ? "" : " ") + a;
  // The server opens login shells only: the commands go to the shell's terminal.
  auto ssh = testing::Run({"ip",
                           "netns",
                           "exec",
                           b_.netns,
                           "ssh",
                           "-F",
                           "/dev/null",
                           "-i",
                           (dir / "user").string(),
                           "-o",
                           "IdentitiesOnly=yes",
                           "-o",
                           "BatchMode=yes",
                           "-o",
                           "StrictHostKeyChecking=no",
                           "-o",
                           "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                           "-o",
                           "ProxyCommand=" + proxy.substr(proxy.find(TAVELO_BRIDGE_DIAL)),
                           "-tt",
                           "alice@" + a_.id},
                          {.stdin_data = "echo logged-in-as-$(id -un); exit 0\n", .timeout = 30s});
  EXPECT_NE(ssh.out.find("logged-in-as-alice"), std::string::npos)
      << ssh.out << ssh.err << agent_a_->Output();
  auto auth = testing::Event(agent_a_->Output(), "remote_ssh_cert_auth");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ((*auth)["key_id"], "op-7");

  // curl to the HTTP target by the bridge id and by the resource id.
  for (std::string id : {"web-bridge", "web-res"}) {
    SCOPED_TRACE(id);
    auto fwd = Forward(id);
    const std::string addr = ForwardAddress(*fwd);
    ASSERT_FALSE(addr.empty()) << fwd->Output();
    auto curl =
        InNs(b_.netns, {"curl", "-sS", "--max-time", "20", "http://" + addr + "/index.html"});
    EXPECT_EQ(curl.exit_code, 0) << curl.err << fwd->Output();
    EXPECT_EQ(curl.out.size(), 300005u);
  }

  // A half-closed request (HTTP/1.0, the client's end sent with it) still gets its whole reply.
  auto half = testing::Run(Dial({"-id", "web-res"}),
                           {.stdin_data = "GET /index.html HTTP/1.0\r\n\r\n", .timeout = 20s});
  EXPECT_NE(half.out.find("200 OK"), std::string::npos) << half.err;
  EXPECT_NE(half.out.find("\nend\n"), std::string::npos) << "reply cut short";
}

TEST_F(ServiceBridgeE2ETest, StatusBytesAndDescriptors) {
  ASSERT_NO_FATAL_FAILURE(StartNodeA());
  const auto hash = [](const std::string& id) {
    auto r = testing::Run({"sh", "-c", "printf %s \"$0\" | sha256sum", id});
    return r.out.substr(0, 32);
  };
  struct Case {
    std::string name;
    std::string raw;    // hex
    std::string reply;  // what the peer reads before the agent's end
  };
  const std::vector<Case> cases = {
      {"unknown service", "01" + hash("nobody"), "reply 01 ended=true"},
      {"unreachable target", "01" + hash("down-res"), "reply 01 ended=true"},
      {"version 2", "02" + hash("web-res"), "reply 02 ended=true"},
      {"cut after 10 bytes", ("01" + hash("web-res")).substr(0, 20), "reply  ended=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Run(Dial({"-raw", c.raw}), {.timeout = 30s});
    EXPECT_EQ(r.out, c.reply + "\n") << r.err;
  }
  auto out = agent_a_->Output();
  EXPECT_NE(out.find("security_event event=peer_unauthorized ip=10.77.0.2 service_id_hash=" +
                     hash("nobody")),
            std::string::npos)
      << out;
  EXPECT_TRUE(testing::Event(out, "bridge_dial_error").has_value());
  EXPECT_TRUE(testing::Event(out, "bridge_version_mismatch").has_value());
  EXPECT_TRUE(testing::Event(out, "bridge_handshake_error").has_value());

  // 1,000 streams opened, used and closed leave the agent's descriptors where they were.
  auto warm = testing::Run(Dial({"-id", "web-res", "-count", "5"}), {.timeout = 60s});
  ASSERT_EQ(warm.out, "ok 5\n") << warm.err;
  const int before = AgentFds();
  auto many = testing::Run(Dial({"-id", SshId(), "-count", "1000"}), {.timeout = 240s});
  ASSERT_EQ(many.out, "ok 1000\n") << many.err;
  EXPECT_TRUE(WaitFor([&] { return AgentFds() <= before; }, 20s))
      << AgentFds() << " descriptors, " << before << " before";
}

}  // namespace
}  // namespace tavelo
