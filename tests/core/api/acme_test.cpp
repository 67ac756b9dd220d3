// ACME against pebble, a local RFC 8555 server, with pebble-challtestsrv answering its DNS
// queries with 127.0.0.1 so validations reach the server under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/crypto/x509_cert.h"
#include "base/logger.h"
#include "core/api/acme_client.h"
#include "core/api/http_serve.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::TempDir;

// Runs a DNS helper and pebble as child processes and RunACME on a thread of the test itself. The
// ports tie them together: pebble sends its validations to http_port_ and tls_port_, which are the
// ports the agent listens on.
class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This CA signs only pebble's own HTTPS certificate. It is not the root that pebble issues
    // under, which FetchRoot downloads.
    auto ca = pki_.MakeCA("pebble-ca");
    auto leaf = pki_.MakeLeaf("pebble-tls", ca, testing::LocalServer());
    pebble_ca_ = ca.cert;
    // All ports are picked before anything starts, because pebble's configuration and the command
    // lines have to name them in advance.
    dns_port_ = testing::FreePort();
    acme_port_ = testing::FreePort();
    mgmt_port_ = testing::FreePort();
    http_port_ = testing::FreePort();
    tls_port_ = testing::FreePort();
    testing::WriteFile(
        dir_ / "pebble.json",
        "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(acme_port_) +
            "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(mgmt_port_) +
            "\", \"certificate\": \"" + leaf.cert.string() + "\", \"privateKey\": \"" +
            leaf.key.string() + "\", \"httpPort\": " + std::to_string(http_port_) +
            ", \"tlsPort\": " + std::to_string(tls_port_) +
            ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}");
    chall_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6",
                                 "", "-dns01", "127.0.0.1:" + std::to_string(dns_port_), "-http01",
                                 "", "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(testing::FreePort())},
        dir_ / "challtestsrv.log");
    // DNS must be answering before pebble starts, since pebble looks up the hosts it validates
    // there.
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", dns_port_); }))
        << chall_->Output();
    StartPebble();
  }

  void StartPebble() {
    // The two variables switch off pebble's random pause before validation and its random
    // rejection of nonces, which keeps the timing and the outcome steady.
    pebble_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"pebble", "-config", (dir_ / "pebble.json").string(), "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns_port_)},
        dir_ / "pebble.log",
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"});
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", acme_port_); }))
        << pebble_->Output();
  }

  // Offers a single challenge type, so a certificate can only have been obtained through that one.
  AcmeDirectory Directory(std::string challenge) {
    return AcmeDirectory{.url = "https://localhost:" + std::to_string(acme_port_) + "/dir",
                         .ca_file = pebble_ca_.string(),
                         .challenges = {std::move(challenge)}};
  }

  // RunACME on its own thread until Stop.
  struct Agent {
    std::stop_source stop;
    std::thread thread;
    // Written by the thread, so it may be read only after Stop has joined it.
    Result<> result;
    std::unique_ptr<base::Logger> log;
    // May be called more than once: a repeated stop request has no effect and a joined thread is
    // no longer joinable. The destructor relies on this after an explicit Stop.
    void Stop() {
      stop.request_stop();
      if (thread.joinable()) thread.join();
    }
    ~Agent() { Stop(); }
  };

  std::unique_ptr<Agent> StartAgent(const std::string& host, const AcmeDirectory& directory) {
    auto agent = std::make_unique<Agent>();
    // Opened for appending, because the restarted agent writes to the same log as the first. The
    // descriptor stays open until TearDown, by which time the agents, local to the test body, have
    // been joined.
    int fd = ::open((dir_ / "agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    log_fds_.push_back(fd);
    agent->log = std::make_unique<base::Logger>("agent", fd);
    // The Agent lives on the heap, so this pointer stays valid when the owner is handed to the
    // caller. host and directory are captured by copy because the thread outlives this call.
    Agent* a = agent.get();
    agent->thread = std::thread([this, a, host, directory] {
      // The blanks around the host and the empty second entry check that names are cleaned up; the
      // rest of the test expects the bare host as cache file name and in the certificate.
      a->result = RunACME(
          a->stop.get_token(), "agent", "127.0.0.1:" + std::to_string(tls_port_),
          "127.0.0.1:" + std::to_string(http_port_), {" " + host + " ", ""},
          (dir_ / "acme-cache").string(), "ops@example.com",
          [](base::ResponseWriter& w, base::HttpRequest&) { w.Write("hello"); }, a->log.get(), "",
          directory);
    });
    // An accepting port shows only that the server is up. Whether a certificate exists yet is for
    // the caller to wait for.
    EXPECT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", tls_port_); }));
    return agent;
  }
  void TearDown() override {
    for (int fd : log_fds_) ::close(fd);
  }

  // The server's chain for `host` as openssl sees it, verified against `root`.
  testing::ProgramResult Handshake(const std::string& host, const std::filesystem::path& root) {
    // -verify_return_error makes a chain that does not verify fail the run, so the exit code
    // covers both the chain and the host name.
    return testing::Run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port_), "-servername",
         host, "-CAfile", root.string(), "-verify_return_error", "-verify_hostname", host},
        {.timeout = 60s});
  }

  // Pebble creates a new root each time it starts, so it has to be fetched from the management
  // port while this instance is still running.
  std::filesystem::path FetchRoot() {
    auto root = dir_ / "pebble-root.pem";
    auto r = testing::Run({"curl", "-sS", "--cacert", pebble_ca_.string(), "-o", root.string(),
                           "https://localhost:" + std::to_string(mgmt_port_) + "/roots/0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return root;
  }

  // Takes one challenge type from the first order to a restart. The order of steps matters: the
  // root and the log checks need pebble running, and then it is stopped so that the second agent
  // has only the cache directory to work from.
  void ObtainVerifyAndReuse(const std::string& challenge) {
    const std::string host = "agent-" + challenge + ".example.com";
    auto agent = StartAgent(host, Directory(challenge));
    auto cache = dir_ / "acme-cache";
    // The cache entry is named after the host, and its appearance marks a finished order. The log
    // and pebble's output are printed if it never comes.
    ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(cache / host); }, 90s))
        << testing::ReadFile(dir_ / "agent.log") << pebble_->Output();
    auto root = FetchRoot();

    auto first = Handshake(host, root);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("Verify return code: 0 (ok)"), std::string::npos) << first.out;
    EXPECT_NE(pebble_->Output().find(challenge), std::string::npos);

    // The cached chain on its own verifies against pebble's root.
    auto certs = base::ParsePemCertificatesLenient(testing::ReadFile(cache / host));
    // The leaf comes first and at least one intermediate follows. openssl takes them separately,
    // because -untrusted offers certificates for building the chain without making them trust
    // anchors.
    ASSERT_GE(certs.size(), 2u);
    testing::WriteFile(dir_ / "leaf.pem", certs[0].ToPem());
    std::string rest;
    for (size_t i = 1; i < certs.size(); ++i) rest += certs[i].ToPem();
    testing::WriteFile(dir_ / "intermediates.pem", rest);
    auto verify =
        testing::Run({"openssl", "verify", "-CAfile", root.string(), "-untrusted",
                      (dir_ / "intermediates.pem").string(), (dir_ / "leaf.pem").string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

    struct stat st {};
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner only for the directory,
    // and owner read and write for the certificate and the account key.
    EXPECT_EQ(st.st_mode & 0777, 0700);
    for (auto name : {host, std::string("acme_account+key")}) {
      ASSERT_EQ(stat((cache / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600) << name;
    }

    // Only challenge paths are answered on the challenge port.
    auto other = testing::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               "http://127.0.0.1:" + std::to_string(http_port_) + "/"});
    EXPECT_EQ(other.out, "404");

    // A name outside the allow-list gets no certificate and nothing is ordered for it.
    auto stranger = Handshake("stranger.example.com", root);
    EXPECT_NE(stranger.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(cache / "stranger.example.com"));
    EXPECT_EQ(pebble_->Output().find("stranger.example.com"), std::string::npos);

    // Restart without the CA: the cached certificate is served as before.
    agent->Stop();
    // Being asked to stop counts as success, not as an error.
    EXPECT_TRUE(agent->result) << agent->result.error().message();
    pebble_->Stop();
    // Binds the same ports again, which works only because the first agent has been joined.
    auto again = StartAgent(host, Directory(challenge));
    auto second = Handshake(host, root);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    // Cuts out the first PEM block, the server's own certificate. Equal text means the very same
    // certificate and not a newly issued one for the same name.
    auto fingerprint = [](const std::string& s_client_out) {
      return s_client_out.substr(s_client_out.find("-----BEGIN CERTIFICATE-----"),
                                 s_client_out.find("-----END CERTIFICATE-----") -
                                     s_client_out.find("-----BEGIN CERTIFICATE-----"));
    };
    EXPECT_EQ(fingerprint(first.out), fingerprint(second.out));
    // The certificate serves both protocols on the one port.
    for (const char* proto : {"--http1.1", "--http2"}) {
      auto served =
          testing::Run({"curl", "-sS", proto, "-w", " %{http_version}", "--cacert", root.string(),
                        "--resolve", host + ":" + std::to_string(tls_port_) + ":127.0.0.1",
                        "https://" + host + ":" + std::to_string(tls_port_) + "/"});
      EXPECT_EQ(served.out, std::string("hello ") + (std::string(proto) == "--http2" ? "2" : "1.1"))
          << served.err;
    }
  }

  // Declared first because pki_ is built from its path, and destroyed last because the child
  // processes log into it.
  TempDir dir_;
  testing::TestPki pki_{dir_.path()};
  std::filesystem::path pebble_ca_;
  int dns_port_ = 0, acme_port_ = 0, mgmt_port_ = 0, http_port_ = 0, tls_port_ = 0;
  std::unique_ptr<BackgroundProcess> chall_, pebble_;
  std::vector<int> log_fds_;
};

TEST_F(AcmeTest, Http01CertificateVerifiesIsCachedAndReused) { ObtainVerifyAndReuse("http-01"); }

// Validation arrives on tls_port_ here, the same port that serves the certificate, and not on
// http_port_.
TEST_F(AcmeTest, TlsAlpn01CertificateVerifiesIsCachedAndReused) {
  ObtainVerifyAndReuse("tls-alpn-01");
}

TEST(RunAcmeTest, BlankHostnamesFailBeforeListening) {
  // A default stop token can never be triggered, so the call returning at all shows that it failed
  // before it began to serve.
  auto r = RunACME(
      std::stop_token{}, "agent", "127.0.0.1:0", "127.0.0.1:0", {" ", ""}, "", "",
      [](base::ResponseWriter&, base::HttpRequest&) {}, nullptr, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "acme hostnames are empty");
}

}  // namespace
}  // namespace tavelo::core
