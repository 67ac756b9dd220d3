#include "base/http/cert_pinner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::CertFiles;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A CA placed in the system folder libcurl reads, so it counts as publicly trusted on this
// machine for as long as the test runs.
class SystemTrustedCA {
 public:
  explicit SystemTrustedCA(const CertFiles& ca) {
    auto r = testing::Run({"openssl", "x509", "-hash", "-noout", "-in", ca.cert.string()});
    std::string hash = r.out.substr(0, r.out.find('\n'));
    for (int i = 0; i < 10; ++i) {
      link_ = "/etc/ssl/certs/" + hash + "." + std::to_string(i);
      if (!std::filesystem::exists(link_)) break;
    }
    file_ = "/etc/ssl/certs/tavelo-test-" + hash + ".pem";
    std::filesystem::copy_file(ca.cert, file_, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_symlink(file_, link_);
  }
  ~SystemTrustedCA() {
    std::filesystem::remove(link_);
    std::filesystem::remove(file_);
  }

 private:
  std::filesystem::path file_, link_;
};

class PinnedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pinned hash covers the first PEM block as it is; the test hashes the key as SEC1.
    pinned_ca_ = pki_.MakeCA("pinned-ca", {.sec1_key = true});
    other_ca_ = pki_.MakeCA("other-ca");
  }

  // openssl s_server with a leaf of `ca` for localhost; returns its port.
  int StartServer(const CertFiles& ca, const std::string& name) {
    auto leaf = pki_.MakeLeaf(name, ca, testing::LocalServer());
    int port = testing::FreePort();
    servers_.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                                 leaf.cert.string(), "-key", leaf.key.string(), "-www", "-quiet"},
        dir_ / (name + ".log")));
    EXPECT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", port); }))
        << servers_.back()->Output();
    return port;
  }

  Result<OutboundResponse> Get(const CertificatePinner& pinner, int port) {
    return pinner.CreateHTTPClient(10s)->Send(
        {}, {.url = "https://localhost:" + std::to_string(port) + "/"});
  }

  TempDir dir_;
  testing::TestPki pki_{dir_.path()};
  CertFiles pinned_ca_, other_ca_;
  std::vector<std::unique_ptr<BackgroundProcess>> servers_;
};

TEST_F(PinnedClientTest, TrustsOnlyThePinnedCAAndIgnoresProxies) {
  int good = StartServer(pinned_ca_, "good");
  int other = StartServer(other_ca_, "other");
  SystemTrustedCA public_root(other_ca_);
  // A proxy that does not exist: a client honouring it could not connect at all.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);

  auto pinner = NewCertificatePinner(pinned_ca_.cert);
  ASSERT_TRUE(pinner) << pinner.error().message();
  // The adapter never proxies loopback, so the dead proxy below cannot show a pinned client
  // that honours proxies; its transport must turn them off for every host.
  EXPECT_FALSE(pinner->CreateHTTPTransport().proxy_from_environment);
  auto ok = Get(*pinner, good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);

  auto refused = Get(*pinner, other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();

  // The same server is accepted by a client using the system store, so the refusal above
  // comes from the pin, not from the server.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  auto system = CurlHttpClient({.timeout = 10s})
                    .Send({}, {.url = "https://localhost:" + std::to_string(other) + "/"});
  ASSERT_TRUE(system) << system.error().message();
  EXPECT_EQ(system->status, 200);
}

TEST_F(PinnedClientTest, RefusesTLS11) {
  auto leaf = pki_.MakeLeaf("old", pinned_ca_, testing::LocalServer());
  int port = testing::FreePort();
  BackgroundProcess server(
      {"openssl", "s_server", "-accept", std::to_string(port), "-cert", leaf.cert.string(), "-key",
       leaf.key.string(), "-www", "-quiet", "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"},
      dir_ / "old.log");
  ASSERT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", port); }));
  auto pinner = NewCertificatePinner(pinned_ca_.cert);
  ASSERT_TRUE(pinner);
  EXPECT_FALSE(Get(*pinner, port));
}

TEST_F(PinnedClientTest, PinnedHashAndErrors) {
  auto sha = testing::Run({"sh", "-c",
                           "openssl x509 -in '" + pinned_ca_.cert.string() +
                               "' -outform DER | sha256sum | cut -d' ' -f1"});
  auto pinner = NewCertificatePinner(pinned_ca_.cert);
  ASSERT_TRUE(pinner);
  EXPECT_EQ(pinner->GetPinnedHash() + "\n", sha.out);

  // First block a private key: the pool holds the certificate, the hash covers the key block.
  auto mixed = dir_ / "mixed.pem";
  WriteFile(mixed, ReadFile(pinned_ca_.key) + ReadFile(pinned_ca_.cert));
  auto key_sha = testing::Run({"sh", "-c",
                               "openssl ec -in '" + pinned_ca_.key.string() +
                                   "' -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1"});
  auto p2 = NewCertificatePinner(mixed);
  ASSERT_TRUE(p2) << p2.error().message();
  EXPECT_EQ(p2->GetPinnedHash() + "\n", key_sha.out);
  int port = StartServer(pinned_ca_, "mixed-leaf");
  EXPECT_TRUE(Get(*p2, port));

  struct Case {
    std::filesystem::path path;
    std::string content;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"", "", "CA certificate path is required for certificate pinning"},
      {dir_ / "absent.pem", "", "read CA certificate: "},
      {dir_ / "key-only.pem", ReadFile(pinned_ca_.key), "failed to parse CA certificate"},
      {dir_ / "empty.pem", "not pem", "failed to parse CA certificate"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) WriteFile(c.path, c.content);
    auto r = NewCertificatePinner(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace tavelo::base
