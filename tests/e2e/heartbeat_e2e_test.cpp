// The built agent beating to the scripted coordinator: the first beat at start, a command
// answered and kept across a restart in its private cache file, a renewed certificate pair on
// disk, and the refusal of an expired node token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "routing/stun_fixtures.h"
#include "testutil/coordinator_double.h"
#include "testutil/mesh_nodes.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::CoordinatorDouble;
using testing::ReadFile;
using testing::TempDir;

int Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

nlohmann::json Event(const std::string& out, const std::string& msg) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["msg"] == msg) return j;
  }
  return nullptr;
}

class HeartbeatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "pki");
    std::filesystem::create_directories(state_);
    ca_ = pki_.MakeCA("mesh-ca");
  }

  // An enrolled identity whose certificate ends at `not_after`.
  void WriteIdentity(system_clock::time_point not_after) {
    auto leaf = pki_.MakeLeaf("node-1", ca_, {.not_after = not_after});
    nlohmann::json id = testing::EdgeNodeIdentity(ca_, leaf);
    testing::WriteFile(state_ / "identity.json", id.dump());
    ::chmod((state_ / "identity.json").c_str(), 0600);
  }

  std::unique_ptr<testing::BackgroundProcess> Start(const std::string& name,
                                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{testing::BuiltProgram("src/tavelo-agent").string(),
                                  "--coordinator-url=" + coord_.url(),
                                  "--identity=" + (state_ / "identity.json").string(),
                                  "--insecure-http",
                                  "--listen=127.0.0.1:" + std::to_string(testing::FreePort()),
                                  "--tun=" + testing::UniqueTunName(),
                                  "--quic-listen=",
                                  "--magic-dns-addr=",
                                  "--magic-dns-doh-addr=",
                                  "--remote-ssh-enabled=false",
                                  "--trust-mesh-ca=false"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testing::BackgroundProcess>(
        argv, tmp_ / (name + ".out"), std::vector<std::string>{"HOME=" + tmp_.path().string()});
  }

  bool WaitForLog(const testing::BackgroundProcess& agent, const std::string& msg) {
    return testing::WaitFor([&] { return !Event(agent.Output(), msg).is_null(); }, 20s);
  }

  std::vector<nlohmann::json> Beats() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : coord_.Requests("POST", "/v1/heartbeat")) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  TempDir tmp_;
  std::filesystem::path state_ = tmp_ / "state";
  testing::TestPki pki_{tmp_ / "pki"};
  testing::CertFiles ca_;
  CoordinatorDouble coord_;
};

TEST_F(HeartbeatE2ETest, FirstBeatAtStartAndAnAnsweredCommandSurvivesARestart) {
  WriteIdentity(system_clock::now() + 24h * 30);
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = R"({"id":"node-1","commands":[{"id":"cmd-1","type":"reboot"}]})"}});
  {
    auto agent = Start("first");
    // The first beat goes at start, not a period later (the period is 30 s).
    ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/heartbeat", 1, 15s)) << agent->Output();
    ASSERT_TRUE(WaitForLog(*agent, "agent_command_failed")) << agent->Output();
    auto failed = Event(agent->Output(), "agent_command_failed");
    EXPECT_EQ(failed["command_id"], "cmd-1");
    EXPECT_EQ(failed["error"], "unsupported command type \"reboot\"");
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(40s), 0) << agent->Output();
  }
  auto req = coord_.Requests("POST", "/v1/heartbeat").at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer node-token-1");
  auto first = nlohmann::json::parse(req.body);
  EXPECT_EQ(first["id"], "node-1");
  EXPECT_EQ(first["e2e_public_key"], "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  EXPECT_FALSE(first.contains("command_results"));
  EXPECT_FALSE(first.contains("renew_cert"));

  // The answer waits in the private cache file beside the identity, unacknowledged.
  const auto cache = state_ / "agent_command_results.json";
  EXPECT_EQ(Mode(cache), 0600);
  auto stored = nlohmann::json::parse(ReadFile(cache));
  EXPECT_EQ(stored["cmd-1"]["synced"], false);
  EXPECT_EQ(stored["cmd-1"]["result"]["status"], "failed");

  coord_.Script("POST", "/v1/heartbeat", {{.body = R"({"id":"node-1"})"}});
  const size_t before = coord_.Requests("POST", "/v1/heartbeat").size();
  auto again = Start("second");
  ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/heartbeat", before + 1, 15s)) << again->Output();
  auto resent = Beats().at(before);
  ASSERT_EQ(resent["command_results"].size(), 1u);
  EXPECT_EQ(resent["command_results"][0], stored["cmd-1"]["result"]);
  // Acknowledged by that beat's success.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return nlohmann::json::parse(ReadFile(cache))["cmd-1"]["synced"] == true; }, 10s));
  EXPECT_TRUE(Event(again->Output(), "agent_command_failed").is_null());
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(40s), 0) << again->Output();
}

// SIGTERM while the trust-store pass hangs in an update-ca-certificates that closed its
// outputs and ignores SIGTERM (with a grandchild in its group that does too): the agent ends within
// 5 s with status 0 and its close lines, and leaves nothing of the program running. Once with a
// reply of many commands just taken, once with the beat's own call still waiting for its reply. The
// agent runs in a mount namespace of its own where the stand-in is the host's program and the
// bundle folder is a fresh tmpfs, so the host's trust store stays as it is.
struct HungShutdownCase {
  std::string name;
  std::vector<testing::DoubleReply> beats;
  std::string wait_for_log;  // written once the agent is where the case wants it
};

TEST_F(HeartbeatE2ETest, SigtermEndsTheAgentAndItsHungHostProgramsWithinFiveSeconds) {
  WriteIdentity(system_clock::now() + 24h * 30);
  nlohmann::json commands = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i)
    commands.push_back({{"id", "cmd-" + std::to_string(i)}, {"type", "reboot"}});
  const std::vector<HungShutdownCase> cases = {
      {"many commands",
       {{.body = nlohmann::json{{"id", "node-1"}, {"commands", commands}}.dump()}},
       "agent_commands_refused"},
      {"beat in flight", {{.body = R"({"id":"node-1"})", .delay_ms = 120000}}, ""},
  };
  const std::filesystem::path stand_in = tmp_ / "update-ca-certificates";
  const std::filesystem::path pids = tmp_ / "pids";
  testing::WriteFile(stand_in,
                     "#!/bin/sh\nexec >/dev/null 2>&1\ntrap '' TERM\nsleep 600 &\necho $! >> " +
                         pids.string() + "\necho $$ >> " + pids.string() + "\nwait\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms(0755));
  const std::string agent = testing::BuiltProgram("src/tavelo-agent").string();
  const std::string script =
      "mount -t tmpfs tmpfs /usr/local/share/ca-certificates && "
      "mount --bind \"$0\" /usr/sbin/update-ca-certificates && exec \"$@\"";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pids);
    coord_.Script("POST", "/v1/heartbeat", c.beats);
    const size_t beats_before = coord_.Requests("POST", "/v1/heartbeat").size();
    testing::BackgroundProcess proc(
        {"unshare", "-m", "--propagation", "private", "sh", "-c", script, stand_in.string(), agent,
         "--coordinator-url=" + coord_.url(), "--identity=" + (state_ / "identity.json").string(),
         "--insecure-http", "--listen=127.0.0.1:" + std::to_string(testing::FreePort()),
         "--tun=" + testing::UniqueTunName(), "--quic-listen=", "--magic-dns-addr=",
         "--magic-dns-doh-addr=", "--remote-ssh-enabled=false", "--trust-mesh-ca=true",
         // No account's NSS database: only the bundle program runs.
         "--trust-mesh-ca-users=tavelo-no-such-user"},
        tmp_ / "hung.out", {"HOME=" + tmp_.path().string()});
    const auto pid_lines = [&] {
      std::vector<std::string> out;
      std::istringstream in(ReadFile(pids));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      return out;
    };
    ASSERT_TRUE(testing::WaitFor([&] { return pid_lines().size() == 2; }, 30s)) << proc.Output();
    ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/heartbeat", beats_before + 1, 30s))
        << proc.Output();
    if (!c.wait_for_log.empty()) {
      ASSERT_TRUE(
          testing::WaitFor([&] { return !Event(proc.Output(), c.wait_for_log).is_null(); }, 30s))
          << proc.Output();
    }

    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(5s), 0) << proc.Output();
    const std::string out = proc.Output();
    const auto at = [&](const std::string& msg) { return out.find("\"msg\":\"" + msg + "\""); };
    ASSERT_NE(at("shutdown_signal_received"), std::string::npos) << out;
    EXPECT_LT(at("shutdown_signal_received"), at("tun_closed")) << out;
    EXPECT_NE(at("graceful_shutdown_complete"), std::string::npos) << out;
    // The program and its grandchild: gone, or zombies left for init to reap.
    for (const std::string& pid : pid_lines()) {
      const bool gone = testing::WaitFor(
          [&] {
            std::string stat = ReadFile("/proc/" + pid + "/stat");
            const auto close = stat.rfind(')');
            return close == std::string::npos || stat[close + 2] == 'Z';
          },
          2s);
      EXPECT_TRUE(gone) << "pid " << pid << " still runs";
      if (!gone) ::kill(std::stoi(pid), SIGKILL);  // leave nothing behind
    }
  }
}

TEST_F(HeartbeatE2ETest, ACertificateAboutToExpireIsRenewedIntoAVerifiablePair) {
  WriteIdentity(system_clock::now() + 1h);
  auto fresh = pki_.MakeLeaf("node-1-renewed", ca_, {.not_after = system_clock::now() + 24h * 30});
  nlohmann::json reply = {{"id", "node-1"},
                          {"mesh_cert", ReadFile(fresh.cert)},
                          {"mesh_key", ReadFile(fresh.key)},
                          {"mesh_ca_cert", ReadFile(ca_.cert)}};
  coord_.Script("POST", "/v1/heartbeat", {{.body = reply.dump()}});
  auto agent = Start("renew");
  ASSERT_TRUE(WaitForLog(*agent, "cert_renewed")) << agent->Output();
  EXPECT_EQ(Beats().at(0)["renew_cert"], true);
  auto verify = testing::Run({"openssl", "verify", "-CAfile", (state_ / "mesh_ca.pem").string(),
                              (state_ / "mesh_cert.pem").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(ReadFile(state_ / "mesh_cert.pem"), ReadFile(fresh.cert));
  auto cert_pub = testing::Run(
      {"openssl", "x509", "-in", (state_ / "mesh_cert.pem").string(), "-noout", "-pubkey"});
  auto key_pub =
      testing::Run({"openssl", "pkey", "-in", (state_ / "mesh_key.pem").string(), "-pubout"});
  EXPECT_EQ(cert_pub.out, key_pub.out);
  EXPECT_EQ(Mode(state_ / "mesh_key.pem"), 0600);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(40s), 0) << agent->Output();
}

TEST_F(HeartbeatE2ETest, AnExpiredNodeTokenIsLoggedAndTheAgentRunsOn) {
  WriteIdentity(system_clock::now() + 24h * 30);
  coord_.Script("POST", "/v1/heartbeat",
                {{.status = 401,
                  .body = R"({"id":"node-1","commands":[{"id":"cmd-9","type":"reboot"}]})",
                  .headers = {{"X-Node-Token-Expired", "1"}}}});
  auto agent = Start("expired");
  ASSERT_TRUE(WaitForLog(*agent, "heartbeat_error")) << agent->Output();
  auto err = Event(agent->Output(), "heartbeat_error");
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["error"], "node token expired");
  EXPECT_EQ(err["node_id"], "node-1");
  // Nothing of the refused reply was applied.
  EXPECT_TRUE(Event(agent->Output(), "agent_command_failed").is_null());
  EXPECT_EQ(agent->Wait(1s), -1);  // still running
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(40s), 0) << agent->Output();
  EXPECT_FALSE(
      nlohmann::json::parse(ReadFile(state_ / "agent_command_results.json")).contains("cmd-9"));
}

// The address a real STUN server reports reaches the coordinator as the advertised endpoint
// (with no QUIC listener, alone on the default QUIC port). The first beat may leave before the
// first probe has answered, so any beat may carry it.
TEST_F(HeartbeatE2ETest, BeatsAdvertiseTheAddressLearnedByStun) {
  WriteIdentity(system_clock::now() + 24h * 30);
  coord_.Script("POST", "/v1/heartbeat", {{.body = R"({"id":"node-1"})"}});
  const int port = testing::FreePort();
  routing::testing::Turnserver stun("127.0.0.1", port);
  ASSERT_TRUE(stun.WaitReady()) << stun.Output();
  auto agent = Start("stun", {"--stun-servers= ,127.0.0.1:" + std::to_string(port)});
  const nlohmann::json want = {"127.0.0.1:4242"};
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& beat : Beats())
          if (beat["endpoints"] == want) return true;
        return false;
      },
      50s))
      << agent->Output();
  auto learned = Event(agent->Output(), "stun_probe_success");
  EXPECT_EQ(learned["public_ip"], "127.0.0.1");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(40s), 0) << agent->Output();
}

}  // namespace
}  // namespace tavelo
