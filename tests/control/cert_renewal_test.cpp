/*
 * Drives the renewal of a node's mesh certificate with real certificates and files: when a
 * certificate is due, how a heartbeat reply reaches the disk, and how a changed CA is noticed.
 * Many expected values come from the openssl command, so the code under test is not its own judge.
 * The fixture puts a CA, a certificate with three hours left and its key into a node folder, and
 * holds a second pair from the same CA as renewal material. Its tests apply a reply and then
 * compare the returned status, the logged events and the bytes on disk.
 */
#include "control/cert_renewal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/crypto/x509_cert.h"
#include "control/immutable_dir.h"
#include "control/trust_health.h"
#include "core/pem_bundle.h"
#include "metrics/metric_family.h"
#include "testutil/log_capture.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::CertFiles;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::TestPki;
using testing::WriteFile;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also fails on a stray special bit. If stat fails, the expectation records it and the zeroed
// struct yields 0.
int Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CertNeedsRenewal, AgreesWithOpensslCheckendAroundTheSixHourThreshold) {
  TempDir tmp;
  TestPki pki(tmp.path());
  CertFiles ca = pki.MakeCA("mesh-ca");
  struct Case {
    const char* name;
    std::chrono::seconds left;
    bool renew;
  } cases[] = {
      {"5h59m_left", 5h + 59min, true},
      {"6h2m_left", 6h + 2min, false},
      {"30d_left", std::chrono::hours(24 * 30), false},
      {"expired", -1h, true},
  };
  // The near cases stay a minute or two off the threshold because the clock runs on between making
  // the certificate and the two checks: 6h2m must still be more than 6h when the last one reads
  // the time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertFiles leaf = pki.MakeLeaf(c.name, ca, {.not_after = system_clock::now() + c.left});
    EXPECT_EQ(testing::OpensslExpiresWithin(leaf.cert, 6 * 3600), c.renew);
    EXPECT_EQ(CertNeedsRenewal(leaf.cert.string(), system_clock::now()), c.renew);
  }
}

TEST(CertNeedsRenewal, ExactlySixHoursLeftIsNotRenewedOneNanosecondLessIs) {
  TempDir tmp;
  TestPki pki(tmp.path());
  CertFiles leaf = pki.MakeLeaf("leaf", pki.MakeCA("ca"), {.not_after = system_clock::now() + 24h});
  // The end is read back from the certificate because its times hold whole seconds, so the
  // requested now() + 24h loses its fraction. Only with the stored end does end - 6h leave exactly
  // six hours.
  system_clock::time_point end{std::chrono::seconds(testing::OpensslNotAfterUnix(leaf.cert))};
  EXPECT_FALSE(CertNeedsRenewal(leaf.cert.string(), end - 6h));
  EXPECT_TRUE(CertNeedsRenewal(leaf.cert.string(), end - 6h + 1ns));
}

// Ends past January 2038 overflow a 32-bit time_t (armhf without 64-bit time): the ends must
// read as openssl reads them, and the renewal decision must not see them as long past.
TEST(CertNeedsRenewal, MeshCaAndLeafValidPast2038ReadTheirRealEnd) {
  TempDir tmp;
  TestPki pki(tmp.path());
  CertFiles ca =
      pki.MakeCA("mesh-ca", {.not_before = "20240101000000Z", .not_after = "20500101000000Z"});
  // One day, 86400 s, before the CA's end of 2524608000. Both numbers lie above 2147483647, the
  // largest value of a signed 32-bit integer.
  const system_clock::time_point leaf_end{std::chrono::seconds(2524521600)};  // 2049-12-31
  CertFiles leaf = pki.MakeLeaf("node", ca, {.not_after = leaf_end});
  EXPECT_EQ(testing::OpensslNotAfterUnix(ca.cert), 2524608000);  // 2050-01-01
  ASSERT_EQ(testing::OpensslNotAfterUnix(leaf.cert), 2524521600);

  for (const auto& [path, unix_end] :
       {std::pair{ca.cert, int64_t{2524608000}}, std::pair{leaf.cert, int64_t{2524521600}}}) {
    SCOPED_TRACE(path.string());
    auto cert = base::ReadFirstCertificateFile(path);
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(cert->not_after().time_since_epoch())
                  .count(),
              unix_end);
    ASSERT_TRUE(cert->not_after_seconds());
    EXPECT_EQ(cert->not_after_seconds()->time_since_epoch().count(), unix_end);
  }

  EXPECT_FALSE(CertNeedsRenewal(leaf.cert.string(), system_clock::now()));
  EXPECT_FALSE(CertNeedsRenewal(leaf.cert.string(), leaf_end - 6h));
  EXPECT_TRUE(CertNeedsRenewal(leaf.cert.string(), leaf_end - 6h + 1s));
  // The trust health report is another reader of the same certificate, so it must give the same
  // end without cutting it to 32 bits.
  auto report = CollectTrustHealthReport(ca.cert.string(), leaf.cert.string(), 0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cert_not_after_unix, 2524521600);
}

TEST(CertNeedsRenewal, UnsetPathNeverRenewsUnreadableCertificateAlwaysDoes) {
  TempDir tmp;
  TestPki pki(tmp.path());
  CertFiles leaf =
      pki.MakeLeaf("leaf", pki.MakeCA("ca"), {.not_after = system_clock::now() + 24h * 30});
  // An empty path means there is no certificate to look after, so nothing is due. A path that is
  // set but cannot be read or parsed counts as due instead, so a lost or damaged certificate does
  // not pass for a valid one.
  EXPECT_FALSE(CertNeedsRenewal("", system_clock::now()));
  EXPECT_TRUE(CertNeedsRenewal((tmp / "missing.pem").string(), system_clock::now()));
  WriteFile(tmp / "garbage.pem", "not a certificate");
  EXPECT_TRUE(CertNeedsRenewal((tmp / "garbage.pem").string(), system_clock::now()));
  // Only the first PEM block counts: a key before the certificate makes it unreadable.
  WriteFile(tmp / "key_first.pem", ReadFile(leaf.key) + ReadFile(leaf.cert));
  EXPECT_TRUE(CertNeedsRenewal((tmp / "key_first.pem").string(), system_clock::now()));
  EXPECT_FALSE(CertNeedsRenewal(leaf.cert.string(), system_clock::now()));
}

TEST(CertMetrics, ExpiryGaugeInDaysAndRenewalDurationInSeconds) {
  TempDir tmp;
  TestPki pki(tmp.path());
  CertFiles leaf =
      pki.MakeLeaf("leaf", pki.MakeCA("ca"), {.not_after = system_clock::now() + 24h * 10});
  system_clock::time_point end{std::chrono::seconds(testing::OpensslNotAfterUnix(leaf.cert))};
  metrics::GaugeVec days("tavelo_certificate_expiry_days", "h", {"component"});
  // The gauge keeps fractions and goes below zero: 36 h before the end is 36 / 24 = 1.5 days, and
  // 12 h after it is -12 / 24 = -0.5.
  RecordCertExpiryDays(leaf.cert.string(), &days, "agent", end - 36h);
  EXPECT_DOUBLE_EQ(days.Get({{"component", "agent"}}), 1.5);
  RecordCertExpiryDays(leaf.cert.string(), &days, "agent", end + 12h);
  EXPECT_DOUBLE_EQ(days.Get({{"component", "agent"}}), -0.5);
  // A missing file and an empty path leave the last value in place. Setting 0 instead would read
  // as a certificate that ends right now.
  RecordCertExpiryDays((tmp / "missing").string(), &days, "agent", end);
  RecordCertExpiryDays("", &days, "agent", end);
  EXPECT_DOUBLE_EQ(days.Get({{"component", "agent"}}), -0.5);

  metrics::HistogramVec dur("tavelo_certificate_renewal_duration_seconds", "h",
                            {"component", "status"}, {1, 2});
  // The unit is seconds, so 1500 ms must arrive as 1.5. The second call shows that a caller
  // without a histogram may pass null and nothing is recorded.
  RecordCertRenewal(&dur, "agent", "success", 1500ms);
  RecordCertRenewal(nullptr, "agent", "success", 1500ms);
  std::vector<metrics::MetricSnapshot> snaps;
  dur.getAllMetrics(snaps);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Count, 1u);
  EXPECT_DOUBLE_EQ(snaps[0].Value, 1.5);
  EXPECT_EQ(snaps[0].Labels.at("status"), "success");
}

// A node with a CA bundle, a certificate and key on disk, and a second pair to renew to.
class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_dir_ = tmp_.path() / "node";
    std::filesystem::create_directories(node_dir_);
    // pki_ was built on this same path before SetUp ran; the folder is made here, ahead of the
    // first certificate asked of it.
    pki_dir_ = tmp_.path() / "pki";
    std::filesystem::create_directories(pki_dir_);
    ca_ = pki_.MakeCA("mesh-ca");
    // Three hours is below the six-hour threshold, so the pair on disk is one that is due for
    // renewal.
    old_ = pki_.MakeLeaf("old", ca_, {.not_after = system_clock::now() + 3h});
    new_ = pki_.MakeLeaf("new", ca_, {.not_after = system_clock::now() + 24h * 30});
    files_ = {(node_dir_ / "mesh_ca.pem").string(), (node_dir_ / "mesh_cert.pem").string(),
              (node_dir_ / "mesh_key.pem").string()};
    WriteFile(files_.ca_path, ReadFile(ca_.cert));
    WriteFile(files_.cert_path, ReadFile(old_.cert));
    WriteFile(files_.key_path, ReadFile(old_.key));
  }

  // Builds a complete reply: the CA already on disk plus the certificate and key of the given
  // pair. Tests make their faulty replies from it by clearing or swapping single fields.
  HeartbeatResponse RenewalReply(const CertFiles& pair) const {
    HeartbeatResponse r;
    r.mesh_ca_cert = ReadFile(ca_.cert);
    r.mesh_cert = ReadFile(pair.cert);
    r.mesh_key = ReadFile(pair.key);
    return r;
  }

  // Both files are compared, because a new key beside an old certificate is just as unusable as a
  // lost one, and looking at one file would miss it.
  void ExpectOldPairOnDisk() const {
    EXPECT_EQ(ReadFile(files_.cert_path), ReadFile(old_.cert));
    EXPECT_EQ(ReadFile(files_.key_path), ReadFile(old_.key));
  }

  // tmp_ has to stay above pki_: members are initialised in order of declaration, and pki_ takes
  // its path from tmp_.
  TempDir tmp_;
  std::filesystem::path node_dir_, pki_dir_;
  TestPki pki_{tmp_.path() / "pki"};
  CertFiles ca_, old_, new_;
  MeshCertSettings files_;
  LogCapture log_;
};

TEST_F(RenewalTest, RenewedPairIsWrittenVerifiesAndMatches) {
  EXPECT_EQ(ApplyRenewalReply(RenewalReply(new_), files_, &log_, "node-1"), "success");
  // ElementsAre also rules out further events. The reply carries the CA that is already in the
  // bundle, so no merge is logged.
  EXPECT_THAT(log_.Messages(), ::testing::ElementsAre("cert_renewed"));
  EXPECT_EQ(log_.Find("cert_renewed")["node_id"], "node-1");
  EXPECT_EQ(ReadFile(files_.cert_path), ReadFile(new_.cert));
  auto verify = testing::Run({"openssl", "verify", "-CAfile", files_.ca_path, files_.cert_path});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  // openssl prints the public key held in the certificate and the one derived from the private
  // key; equal text shows that the two files belong together. The path is passed as $0, so the
  // shell does not parse it as part of the command. The check for empty output keeps two failed
  // commands from counting as a match.
  auto pub_cert =
      testing::Run({"sh", "-c", "openssl x509 -in \"$0\" -noout -pubkey", files_.cert_path});
  auto pub_key = testing::Run({"openssl", "pkey", "-in", files_.key_path, "-pubout"});
  EXPECT_EQ(pub_cert.out, pub_key.out);
  EXPECT_FALSE(pub_cert.out.empty());
  EXPECT_EQ(Mode(files_.cert_path), 0600);
  EXPECT_EQ(Mode(files_.key_path), 0600);
  // The three entries are the CA bundle, the certificate and the key; a default-built iterator
  // marks the end of the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(node_dir_), {}), 3)
      << "no temporary file may stay behind";
}

TEST_F(RenewalTest, HeartbeatReplyJsonReachesTheFiles) {
  // Starting from JSON covers the field names too. The CA in this reply is a fresh one that did
  // not sign the new certificate, so it has to be added beside the old CA: replacing the bundle
  // would leave one entry and a certificate that no longer verifies.
  nlohmann::json reply_json = {{"id", "node-1"},
                               {"is_exit_node", false},
                               {"selected_exit_node_id", ""},
                               {"masquerade", false},
                               {"mesh_ca_cert", ReadFile(pki_.MakeCA("rotated").cert)},
                               {"mesh_cert", ReadFile(new_.cert)},
                               {"mesh_key", ReadFile(new_.key)}};
  HeartbeatResponse reply;
  ASSERT_TRUE(FromJson(reply_json, reply));
  EXPECT_EQ(ApplyRenewalReply(reply, files_, &log_, "node-1"), kRenewalSuccess);
  EXPECT_EQ(ReadFile(files_.cert_path), ReadFile(new_.cert));
  EXPECT_EQ(ReadFile(files_.key_path), ReadFile(new_.key));
  auto bundle = core::ParsePEMCertificates(ReadFile(files_.ca_path));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->size(), 2u) << "the rotated CA joins the bundle";
}

TEST_F(RenewalTest, RepliesWithoutUsableMaterial) {
  // A certificate without its key counts as no material, not as an error, and logs nothing. A
  // refusal reason turns the same absence into a refusal with an event. A complete pair whose
  // halves do not match is an error, and must be found out before either file is touched.
  struct Case {
    const char* name;
    bool cert, key;
    const char* refusal;
    bool swap_key;  // key of another certificate
    std::string_view status;
    const char* event;
  } cases[] = {
      {"cert_without_key", true, false, "", false, kRenewalNoMaterial, nullptr},
      {"nothing", false, false, "", false, kRenewalNoMaterial, nullptr},
      {"refused", false, false, "epoch too old", false, kRenewalRefused, "cert_renew_refused"},
      {"key_of_other_cert", true, true, "", true, kRenewalError, "cert_write_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HeartbeatResponse reply = RenewalReply(new_);
    if (!c.cert) reply.mesh_cert.clear();
    if (!c.key) reply.mesh_key.clear();
    if (c.swap_key) reply.mesh_key = ReadFile(old_.key);
    reply.renew_refused_reason = c.refusal;
    EXPECT_EQ(ApplyRenewalReply(reply, files_, &log, "node-1"), c.status);
    ExpectOldPairOnDisk();
    if (c.event) {
      EXPECT_THAT(log.Messages(), ::testing::ElementsAre(c.event));
    } else {
      EXPECT_TRUE(log.Messages().empty());
    }
  }
  LogCapture log;
  // This reply holds nothing but the reason, not even a CA. The event must repeat the reason as
  // received and tell the operator what to do.
  HeartbeatResponse reply;
  reply.renew_refused_reason = "epoch too old";
  ApplyRenewalReply(reply, files_, &log, "node-1");
  auto refused = log.Find("cert_renew_refused");
  EXPECT_EQ(refused["reason"], "epoch too old");
  EXPECT_EQ(refused["hint"],
            "operator: re-enroll this node, or arm --trust-remediation-until on the coordinator");
}

TEST_F(RenewalTest, MaterialWinsOverRefusalAndUnsetPathsWriteNothing) {
  HeartbeatResponse reply = RenewalReply(new_);
  reply.renew_refused_reason = "ignored";
  EXPECT_EQ(ApplyRenewalReply(reply, files_, &log_, "n"), kRenewalSuccess);
  EXPECT_EQ(ReadFile(files_.cert_path), ReadFile(new_.cert));

  LogCapture log;
  // Without a CA path nothing is written, yet the status is still success. The reply offers the
  // old pair while the disk holds the new one from the step above, so an unwanted write would
  // show. A caller therefore cannot take success alone as proof that files changed.
  MeshCertSettings no_ca = files_;
  no_ca.ca_path.clear();
  EXPECT_EQ(ApplyRenewalReply(RenewalReply(old_), no_ca, &log, "n"), kRenewalSuccess);
  EXPECT_EQ(ReadFile(files_.cert_path), ReadFile(new_.cert));
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(RenewalTest, FailedWriteKeepsTheOldPairAndReportsAnError) {
  // The guard lives to the end of the test, so the folder is still frozen while the files are
  // compared.
  testing::ImmutableDir frozen(node_dir_);
  EXPECT_EQ(ApplyRenewalReply(RenewalReply(new_), files_, &log_, "node-1"), kRenewalError);
  ExpectOldPairOnDisk();
  auto msgs = log_.Messages();
  // Other events may be logged beside the write error, so only its presence and the absence of
  // cert_renewed are fixed here.
  EXPECT_THAT(msgs, ::testing::Contains("cert_write_error"));
  EXPECT_THAT(msgs, ::testing::Not(::testing::Contains("cert_renewed")));
}

TEST_F(RenewalTest, CertificateRenameFailureRestoresTheOldKey) {
  // The key is renamed into place first; a certificate path that cannot be replaced must
  // not leave the new key beside the old certificate.
  MeshCertSettings files = files_;
  files.cert_path = (node_dir_ / "cert_dir").string();
  // rename() refuses to put a file over a folder whatever the permissions are, so the certificate
  // step fails even when the test runs as root.
  std::filesystem::create_directories(std::filesystem::path(files.cert_path) / "occupied");
  EXPECT_EQ(ApplyRenewalReply(RenewalReply(new_), files, &log_, "n"), kRenewalError);
  EXPECT_EQ(ReadFile(files_.key_path), ReadFile(old_.key));
}

TEST_F(RenewalTest, NormalBeatMergesRotatedCAAndDetectsStaleIssuer) {
  CertFiles ca2 = pki_.MakeCA("mesh-ca-2");
  HeartbeatResponse reply;
  reply.mesh_ca_cert = ReadFile(ca_.cert);
  // The callback notes each key and id it is given. The first reply below has no SSH key, so the
  // single entry expected at the end also shows that a beat without one does not call it.
  std::vector<std::pair<std::string, int64_t>> rotations;
  SSHCARotationFn rotate = [&](std::string_view key, int64_t id) {
    rotations.emplace_back(std::string(key), id);
    return true;
  };

  // Covered and issued by a current CA: nothing to log.
  EXPECT_FALSE(ApplyNormalBeatTrust(reply, files_, &log_, "n", rotate));
  EXPECT_TRUE(log_.Messages().empty());

  // The coordinator now signs with a second CA only.
  reply.mesh_ca_cert = ReadFile(ca2.cert);
  reply.sshca_pubkey = "ssh-ed25519 AAAA";
  reply.sshca_rotation_id = 4;
  // True means that none of the CAs in the reply issued the certificate on disk. The reply decides
  // this, not the merged bundle: the bundle still holds the first CA, which is why openssl goes on
  // verifying the old certificate below.
  EXPECT_TRUE(ApplyNormalBeatTrust(reply, files_, &log_, "n", rotate));
  EXPECT_THAT(log_.Messages(),
              ::testing::ElementsAre("mesh_ca_rotated_detected", "mesh_ca_bundle_merged",
                                     "cert_issuer_stale_detected"));
  auto bundle = core::ParsePEMCertificates(ReadFile(files_.ca_path));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->size(), 2u);
  EXPECT_EQ(
      testing::Run({"openssl", "verify", "-CAfile", files_.ca_path, files_.cert_path}).exit_code,
      0);
  EXPECT_THAT(rotations,
              ::testing::ElementsAre(std::pair<std::string, int64_t>("ssh-ed25519 AAAA", 4)));
}

TEST_F(RenewalTest, IssuerCheckByKeyIdentifierElseByName) {
  // Same name, different key: the authority key identifier decides.
  CertFiles impostor = pki_.MakeCA("mesh-ca-other");
  std::filesystem::create_directories(pki_dir_ / "same-name");
  // A second TestPki in a folder of its own yields another CA with the name mesh-ca but a
  // different key.
  CertFiles same_name = TestPki(pki_dir_ / "same-name").MakeCA("mesh-ca");
  // Neither this CA nor its leaf carries a key identifier, which leaves only the issuer name to
  // compare.
  CertFiles no_ski_ca = pki_.MakeCA("no-ski-ca", {.subject_key_id = false});
  CertFiles no_aki_leaf = pki_.MakeLeaf(
      "no-aki", no_ski_ca, {.authority_key_id = false, .not_after = system_clock::now() + 24h});
  // The reply may list several CAs and a match with a later one is enough. The two failures go
  // opposite ways: CA text that cannot be parsed is not held against the certificate, while a
  // certificate that cannot be read counts as stale.
  struct Case {
    const char* name;
    std::filesystem::path cert;
    std::string ca_pem;
    bool stale;
  } cases[] = {
      {"issued_by_current", old_.cert, ReadFile(ca_.cert), false},
      {"issued_by_second_of_two", old_.cert, ReadFile(impostor.cert) + ReadFile(ca_.cert), false},
      {"same_name_other_key", old_.cert, ReadFile(same_name.cert), true},
      {"no_aki_issuer_name_matches", no_aki_leaf.cert, ReadFile(no_ski_ca.cert), false},
      {"unparsable_ca_text", old_.cert,
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"missing_certificate", tmp_.path() / "nope.pem", ReadFile(ca_.cert), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertIssuerStale(c.cert.string(), c.ca_pem), c.stale);
  }
}

TEST_F(RenewalTest, BundleCoverage) {
  CertFiles ca2 = pki_.MakeCA("mesh-ca-2");
  // With no bundle to compare against, be it an unset path, a missing file or one with only white
  // space, the answer is true, so nothing is reported as a rotation.
  EXPECT_TRUE(OnDiskBundleCoversResponseCA("", ReadFile(ca2.cert)));
  EXPECT_TRUE(OnDiskBundleCoversResponseCA((tmp_.path() / "missing").string(), ReadFile(ca2.cert)));
  WriteFile(tmp_.path() / "blank.pem", " \n\t\n");
  EXPECT_TRUE(
      OnDiskBundleCoversResponseCA((tmp_.path() / "blank.pem").string(), ReadFile(ca2.cert)));
  EXPECT_TRUE(OnDiskBundleCoversResponseCA(files_.ca_path, ReadFile(ca_.cert)));
  EXPECT_FALSE(OnDiskBundleCoversResponseCA(files_.ca_path, ReadFile(ca2.cert)));
  // Reply text without a certificate in it is not covered, although it holds nothing that could be
  // merged.
  EXPECT_FALSE(OnDiskBundleCoversResponseCA(files_.ca_path, "garbage"));
}

}  // namespace
}  // namespace tavelo::control
