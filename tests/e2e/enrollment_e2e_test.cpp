// The built agent enrolling against the scripted coordinator over HTTPS: token enrollment,
// device authorization, reuse of the identity file, and the mesh certificate files it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/coordinator_double.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorDouble;
using testing::ProgramResult;
using testing::ReadFile;
using testing::RunOptions;
using testing::TempDir;

int Mode(const std::filesystem::path& p) {
  auto r = testing::Run({"stat", "-c", "%a", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::stoi(r.out, nullptr, 8);
}

std::vector<nlohmann::json> LogLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '{') lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

nlohmann::json Event(const std::string& out, const std::string& msg) {
  for (auto& l : LogLines(out)) {
    if (l["msg"] == msg) return l;
  }
  return nullptr;
}

class AgentEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "pki");
    std::filesystem::create_directories(tmp_ / "state");
    ca_ = pki_.MakeCA("mesh-ca");
    leaf_ =
        pki_.MakeLeaf("node-1", ca_, {.not_after = std::chrono::system_clock::now() + 24h * 30});
  }

  // The enrollment reply carrying the mesh PKI made above.
  std::string Approval(bool with_expiry = false) const {
    nlohmann::json j = {{"id", "node-1"},
                        {"name", "edge"},
                        {"mesh_ip", "100.64.0.2"},
                        {"dns_name", "edge.tavelo.mesh"},
                        {"token", "node-token-1"},
                        {"mesh_ca_cert", ReadFile(ca_.cert)},
                        {"mesh_cert", ReadFile(leaf_.cert)},
                        {"mesh_key", ReadFile(leaf_.key)}};
    if (with_expiry) j["token_expires_at"] = "2031-01-01T00:00:00Z";
    return j.dump();
  }

  ProgramResult RunAgent(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        testing::BuiltProgram("src/tavelo-agent").string(), "--coordinator-url=" + coord_.url(),
        "--mesh-ca-cert=" + coord_.ca_file().string(), "--identity=" + identity_.string()};
    auto isolated = testing::IsolatedAgentFlags(testing::UniqueTunName());
    argv.insert(argv.end(), isolated.begin(), isolated.end());
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.env = {{"HOME", tmp_.path().string()}};
    opts.timeout = 60s;
    return testing::Run(argv, opts);
  }

  TempDir tmp_;
  testing::TestPki pki_{tmp_.path() / "pki"};
  testing::CertFiles ca_, leaf_;
  CoordinatorDouble coord_{{.tls = true}};
  std::filesystem::path identity_ = tmp_.path() / "state" / "identity.json";
};

TEST_F(AgentEnrollmentTest, TokenEnrollmentWritesIdentityAndVerifiableMeshFiles) {
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = Approval(true)}});
  auto r = RunAgent({"--token=enroll-secret"});
  // No serving settings: start-up runs through enrollment, then ends.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Event(r.out, "tls_required")["level"], "fatal") << r.out;
  EXPECT_EQ(Event(r.out, "enrolled")["node_id"], "node-1");
  EXPECT_EQ(Event(r.out, "enrolled")["mesh_ipv6"], "fd74:6176:656c::2");
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("enroll-secret")));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("node-token-1")));

  auto reqs = coord_.Requests("POST", "/v1/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer enroll-secret");
  auto sent_key = nlohmann::json::parse(reqs[0].body)["e2e_public_key"].get<std::string>();

  EXPECT_EQ(Mode(identity_), 0600);
  auto id = nlohmann::json::parse(ReadFile(identity_));
  EXPECT_EQ(id["token"], "node-token-1");
  EXPECT_EQ(id["e2e_public_key"], sent_key);
  // The stored public key belongs to the stored private key.
  auto derived = testing::Run(
      {"sh", "-c",
       "{ printf "
       "'\\060\\056\\002\\001\\000\\060\\005\\006\\003\\053\\145\\156\\004\\042\\004\\040'; "
       "printf %s \"$1\" | base64 -d; } | openssl pkey -inform DER -pubout -outform DER | "
       "tail -c 32 | base64",
       "sh", id["e2e_private_key"].get<std::string>()});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  EXPECT_EQ(derived.out, sent_key + "\n");

  auto dir = identity_.parent_path();
  for (const char* f : {"mesh_ca.pem", "mesh_cert.pem", "mesh_key.pem"}) {
    EXPECT_EQ(Mode(dir / f), 0600) << f;
  }
  auto verify = testing::Run({"openssl", "verify", "-CAfile", (dir / "mesh_ca.pem").string(),
                              (dir / "mesh_cert.pem").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  auto cert_pub = testing::Run(
      {"openssl", "x509", "-in", (dir / "mesh_cert.pem").string(), "-noout", "-pubkey"});
  auto key_pub =
      testing::Run({"openssl", "pkey", "-in", (dir / "mesh_key.pem").string(), "-pubout"});
  EXPECT_EQ(cert_pub.out, key_pub.out);
  EXPECT_FALSE(key_pub.out.empty());

  // The next start reuses the identity: no enrollment, no certificate rewrite.
  auto again = RunAgent({"--token=enroll-secret"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(coord_.Requests("POST", "/v1/enroll").size(), 1u);
  EXPECT_FALSE(Event(again.out, "identity_loaded").is_null());
  EXPECT_TRUE(Event(again.out, "mesh_certs_written").is_null());
  EXPECT_FALSE(Event(again.out, "mesh_certs_ready").is_null());
}

TEST_F(AgentEnrollmentTest, IdentityWithoutTokenFetchesOneThroughThePinnedCA) {
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = Approval()}});
  ASSERT_EQ(RunAgent({"--api-token=api-secret"}).exit_code, 1);
  auto id = nlohmann::json::parse(ReadFile(identity_));
  id.erase("token");
  testing::WriteFile(identity_, id.dump());
  coord_.Script("POST", "/v1/auth/node-token", {{.status = 200, .body = R"({"token":"fresh"})"}});
  auto r = RunAgent({"--api-token=api-secret"});
  EXPECT_FALSE(Event(r.out, "requesting_node_token").is_null()) << r.out;
  auto reqs = coord_.Requests("POST", "/v1/auth/node-token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer api-secret");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(identity_))["token"], "fresh");
  EXPECT_EQ(Mode(identity_), 0600);
}

TEST_F(AgentEnrollmentTest, EnrollmentFailuresAreFatal) {
  coord_.Script("POST", "/v1/enroll", {{.status = 200, .body = Approval()}});
  auto r = RunAgent({"--auth-key=once"});
  EXPECT_EQ(r.exit_code, 1);
  auto fatal = Event(r.out, "enroll_error");
  EXPECT_EQ(fatal["level"], "fatal") << r.out;
  EXPECT_EQ(fatal["error"], "enroll failed: status 200");
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("BEGIN")));
  EXPECT_FALSE(std::filesystem::exists(identity_));

  // A pinned CA file without certificates: nothing is sent anywhere.
  testing::WriteFile(tmp_ / "bad-ca.pem", "nothing");
  size_t before = coord_.Requests().size();
  r = RunAgent({"--token=t", "--mesh-ca-cert=" + (tmp_ / "bad-ca.pem").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(Event(r.out, "enroll_error")["error"].get<std::string>(),
              ::testing::HasSubstr("bad-ca.pem is unusable"));
  EXPECT_EQ(coord_.Requests().size(), before);
}

TEST_F(AgentEnrollmentTest, DeviceAuthorizationPromptsAndPollsUntilRefused) {
  coord_.Script(
      "POST", "/v1/auth/device",
      {{.status = 200,
        .body =
            R"({"device_code":"dev","user_code":"WDJB-MJHT","verification_uri":"/device",)"
            R"("verification_uri_complete":"/device?code=WDJB-MJHT","expires_in":600,"interval":3})"}});
  coord_.Script("POST", "/v1/auth/device/poll",
                {{.status = 428, .body = R"({"error":"authorization_pending"})"},
                 {.status = 403, .body = R"({"error":"access_denied"})"},
                 {.status = 400, .body = R"({"error":"expired_token"})"}});
  auto r = RunAgent({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr("  " + coord_.url() + "/device?code=WDJB-MJHT\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("  Or visit " + coord_.url() +
                                          "/device and enter code: WDJB-MJHT\n"));
  EXPECT_EQ(Event(r.out, "enroll_error")["error"],
            "device authorization expired, please try again");
  EXPECT_EQ(coord_.Requests("POST", "/v1/auth/device/poll").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(identity_));
}

TEST_F(AgentEnrollmentTest, DeviceAuthorizationApprovedOrExpiredBeforeAnyPoll) {
  coord_.Script("POST", "/v1/auth/device",
                {{.status = 200,
                  .body = R"({"device_code":"dev","user_code":"U","verification_uri":"/d",)"
                          R"("verification_uri_complete":"/d?u","expires_in":0,"interval":3})"}});
  auto expired = RunAgent({});
  EXPECT_EQ(Event(expired.out, "enroll_error")["error"],
            "device authentication failed: status 200");
  EXPECT_TRUE(coord_.Requests("POST", "/v1/auth/device/poll").empty());

  coord_.Script("POST", "/v1/auth/device",
                {{.status = 200,
                  .body = R"({"device_code":"dev","user_code":"U","verification_uri":"/d",)"
                          R"("verification_uri_complete":"/d?u","expires_in":600,"interval":3})"}});
  coord_.Script("POST", "/v1/auth/device/poll", {{.status = 200, .body = Approval()}});
  auto r = RunAgent({});
  EXPECT_THAT(r.out, ::testing::HasSubstr("  Device approved!\n"));
  EXPECT_EQ(Event(r.out, "enrolled")["node_id"], "node-1") << r.out;
  EXPECT_EQ(Mode(identity_), 0600);
  EXPECT_EQ(testing::Run({"openssl", "verify", "-CAfile",
                          (identity_.parent_path() / "mesh_ca.pem").string(),
                          (identity_.parent_path() / "mesh_cert.pem").string()})
                .exit_code,
            0);
}

TEST_F(AgentEnrollmentTest, InstallNoticeGoesOnceAfterEnrollment) {
  // The notice uses the system's trust store, so this coordinator speaks plain HTTP.
  CoordinatorDouble plain;
  plain.Script("POST", "/v1/enroll", {{.status = 201, .body = Approval()}});
  plain.Script("POST", "/v1/install/complete", {{.status = 200, .body = "ok"}});
  int port = testing::FreePort();
  testing::BackgroundProcess agent(
      {testing::BuiltProgram("src/tavelo-agent").string(),
       "--coordinator-url=" + plain.url() + "//", "--identity=" + identity_.string(),
       "--token=enroll-secret", "--session-id=sess-7", "--insecure-http",
       "--listen=127.0.0.1:" + std::to_string(port), "--tun=" + testing::UniqueTunName(),
       "--quic-listen=", "--magic-dns-addr=", "--magic-dns-doh-addr=", "--remote-ssh-enabled=false",
       "--trust-mesh-ca=false"},
      tmp_ / "agent.out", {"HOME=" + tmp_.path().string()});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return agent.Output().find("install_complete_post_ok") != std::string::npos; }, 30s))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(40s), 0) << agent.Output();

  auto notices = plain.Requests("POST", "/v1/install/complete");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, R"({"session_id":"sess-7","node_id":"node-1"})");
  EXPECT_FALSE(notices[0].Header("Authorization").has_value());
  EXPECT_EQ(notices[0].Header("User-Agent"), "tavelo-agent-install-lifecycle/0.9.250.35");
  auto ok = Event(agent.Output(), "install_complete_post_ok");
  EXPECT_EQ(ok["session_id"], "sess-7");
  EXPECT_EQ(ok["node_id"], "node-1");
}

TEST_F(AgentEnrollmentTest, SigtermDuringTheFirstEnrollmentRequestEndsTheAgent) {
  // The coordinator would answer long after the request's own 15 s limit.
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = Approval(), .delay_ms = 60000}});
  testing::BackgroundProcess agent(
      {testing::BuiltProgram("src/tavelo-agent").string(), "--coordinator-url=" + coord_.url(),
       "--mesh-ca-cert=" + coord_.ca_file().string(), "--identity=" + identity_.string(),
       "--token=enroll-secret"},
      tmp_ / "agent.out", {"HOME=" + tmp_.path().string()});
  ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/enroll", 1)) << agent.Output();
  agent.Signal(SIGTERM);
  // Well before the request's own limit could end it.
  EXPECT_EQ(agent.Wait(5s), 1) << agent.Output();
  auto fatal = Event(agent.Output(), "enroll_error");
  EXPECT_EQ(fatal["level"], "fatal") << agent.Output();
  EXPECT_THAT(fatal["error"].get<std::string>(), ::testing::HasSubstr("context canceled"));
  EXPECT_FALSE(std::filesystem::exists(identity_));
}

TEST_F(AgentEnrollmentTest, TransportErrorsNeverShowTheURLPassword) {
  int port = testing::FreePort();  // nothing listens there
  auto r = testing::Run({testing::BuiltProgram("src/tavelo-agent").string(),
                         "--coordinator-url=http://op:hunter2@127.0.0.1:" + std::to_string(port),
                         "--insecure-http", "--identity=" + identity_.string(), "--token=t"},
                        {.env = {{"HOME", tmp_.path().string()}}, .timeout = 60s});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out + r.err, ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(Event(r.out, "enroll_error")["error"].get<std::string>(),
              ::testing::HasSubstr("http://op:***@127.0.0.1:"));
}

}  // namespace
}  // namespace tavelo
