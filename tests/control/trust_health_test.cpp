/*
 * Checks the report on a node's certificates: which CAs its bundle holds, who issued its own
 * certificate and when that expires, plus the number of an SSH CA pin rotation. The fixture
 * creates two CAs and joins them into one PEM bundle, and tests issue leaves from these or from a
 * CA outside the bundle. Expected digests and dates come from separate test helpers, not from the
 * code under test. The last test checks that reports can be replaced in a holder while another
 * thread reads them.
 */
#include "control/trust_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::CertFiles;
using testing::ReadFile;
using testing::TempDir;
using testing::TestPki;
using testing::WriteFile;

class TrustHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca1_ = pki_.MakeCA("ca-one");
    ca2_ = pki_.MakeCA("ca-two");
    bundle_ = (tmp_ / "mesh_ca.pem").string();
    WriteFile(bundle_, ReadFile(ca1_.cert) + ReadFile(ca2_.cert));
  }
  // Must stay ahead of pki_, whose initializer uses this path; members are built in the order they
  // are declared.
  TempDir tmp_;
  TestPki pki_{tmp_.path()};
  CertFiles ca1_, ca2_;
  std::string bundle_;
};

TEST_F(TrustHealthTest, IdentifiersAreSpkiDigestsAsOpensslComputesThem) {
  std::vector<std::string> want = {testing::OpensslSpkiSha256(ca1_.cert),
                                   testing::OpensslSpkiSha256(ca2_.cert)};
  // The identifiers come back sorted, not in the order of the bundle, so the expected list is
  // sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(BundleCAIdentifiers(bundle_), want);

  // Issued by the second CA of the bundle, so a search that stopped at the first would miss the
  // issuer.
  CertFiles leaf = pki_.MakeLeaf("leaf", ca2_, {.not_after = system_clock::now() + 24h * 20});
  // A rotation number of 0 means none, and its key is missing from the JSON below.
  auto report = CollectTrustHealthReport(bundle_, leaf.cert.string(), 0);
  ASSERT_TRUE(report);
  const std::string want_issuer = testing::OpensslSpkiSha256(ca2_.cert);
  EXPECT_EQ(report->cert_issuer_id, want_issuer);
  EXPECT_EQ(report->cert_not_after_unix, testing::OpensslNotAfterUnix(leaf.cert));
  EXPECT_EQ(report->bundle_ca_ids, want);
  EXPECT_EQ(report->ToJson(), "{\"cert_issuer_id\":\"" + want_issuer + "\",\"bundle_ca_ids\":[\"" +
                                  want[0] + "\",\"" + want[1] + "\"],\"cert_not_after_unix\":" +
                                  std::to_string(report->cert_not_after_unix) + "}");
}

TEST_F(TrustHealthTest, IssuerOutsideTheBundleIsNamedByKeyIdentifierOrName) {
  CertFiles stranger = pki_.MakeCA("stranger");
  CertFiles by_aki = pki_.MakeLeaf("by-aki", stranger, {.not_after = system_clock::now() + 24h});
  // Without an authority key identifier in the leaf, only the issuer's name is left to identify
  // it.
  CertFiles no_aki = pki_.MakeLeaf(
      "no-aki", stranger, {.authority_key_id = false, .not_after = system_clock::now() + 24h});
  auto a = base::ReadFirstCertificateFile(by_aki.cert);
  auto n = base::ReadFirstCertificateFile(no_aki.cert);
  ASSERT_TRUE(a && n);
  EXPECT_THAT(CertIssuerIdentifier(*a, bundle_), ::testing::StartsWith("aki:"));
  // Four characters of prefix and 64 of identifier.
  EXPECT_EQ(CertIssuerIdentifier(*a, bundle_).size(), 4u + 64u);
  EXPECT_THAT(CertIssuerIdentifier(*n, bundle_), ::testing::StartsWith("issuer:"));
  // Leaves of one issuer share the identifier.
  CertFiles by_aki2 = pki_.MakeLeaf("by-aki2", stranger, {.not_after = system_clock::now() + 24h});
  // The empty bundle path changes nothing, as the identifier is taken from the leaf alone.
  EXPECT_EQ(CertIssuerIdentifier(*base::ReadFirstCertificateFile(by_aki2.cert), ""),
            CertIssuerIdentifier(*a, bundle_));
}

TEST_F(TrustHealthTest, OnlyTheFirstCertificateOfTheFileIsTheNodes) {
  CertFiles leaf = pki_.MakeLeaf("leaf", ca1_, {.not_after = system_clock::now() + 24h});
  WriteFile(tmp_ / "chain.pem", ReadFile(leaf.cert) + ReadFile(ca2_.cert));
  auto report = CollectTrustHealthReport(bundle_, (tmp_ / "chain.pem").string(), 0);
  ASSERT_TRUE(report);
  // The second certificate in the file is ca2's; naming ca1 here shows that the leaf in front was
  // used.
  EXPECT_EQ(report->cert_issuer_id, testing::OpensslSpkiSha256(ca1_.cert));
  EXPECT_EQ(report->cert_not_after_unix, testing::OpensslNotAfterUnix(leaf.cert));
}

TEST_F(TrustHealthTest, AbsentAndBrokenInputs) {
  EXPECT_FALSE(CollectTrustHealthReport("", "", 0));
  // Paths to absent files count the same as no paths: there is nothing to report, so no report is
  // made.
  EXPECT_FALSE(CollectTrustHealthReport((tmp_ / "none").string(), (tmp_ / "none").string(), 0));
  // The rotation number alone is enough for a report, and the empty fields stay out of its JSON.
  auto pin_only = CollectTrustHealthReport("", "", 7);
  ASSERT_TRUE(pin_only);
  EXPECT_EQ(pin_only->ToJson(), "{\"sshca_pin_rotation_id\":7}");
  // One broken certificate voids the whole bundle; the good one in front of it is not reported
  // alone.
  WriteFile(tmp_ / "broken.pem",
            ReadFile(ca1_.cert) + "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(BundleCAIdentifiers((tmp_ / "broken.pem").string()).empty());
}

TEST(TrustHealthHolder, ReadersSeeWholeReports) {
  TrustHealthHolder holder;
  holder.SetCurrentTrustHealthReport(std::nullopt);
  EXPECT_EQ(holder.CurrentTrustHealthReport(), nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto r = holder.CurrentTrustHealthReport();
      // Each report carries the same number in both fields, so a mix of two reports would show as
      // a difference. The pointer may be null until the first report is set.
      if (r && r->sshca_pin_rotation_id != r->cert_not_after_unix) ++bad;
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    holder.SetCurrentTrustHealthReport(
        TrustHealthReport{.sshca_pin_rotation_id = i, .cert_not_after_unix = i});
  }
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(holder.CurrentTrustHealthReport()->sshca_pin_rotation_id, 2000);
  holder.SetCurrentTrustHealthReport(std::nullopt);
  EXPECT_EQ(holder.CurrentTrustHealthReport(), nullptr);
}

}  // namespace
}  // namespace tavelo::control
