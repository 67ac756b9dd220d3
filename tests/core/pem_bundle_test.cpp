/*
 * Exercises the merging of PEM certificate bundles, in memory and in a file on disk. The fixture
 * makes three CAs and a leaf, and the tests feed the CAs' PEM text to UpdateTrustBundleFile as the
 * existing file, as the added text or as both. The subjects in the written file are read back
 * through the openssl program, not through the parser under test. Fixed validity dates decide the
 * expected order, and a key shared by two CAs produces the clash of subject key identifiers.
 */
#include "core/pem_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Subjects of the certificates in a PEM file, as openssl lists them.
std::vector<std::string> OpensslSubjects(const std::filesystem::path& file) {
  // crl2pkcs7 gathers the certificates of the file into one PKCS#7 structure and pkcs7 prints them
  // in turn. The shell reports the exit status of the second command.
  auto r = testing::Run({"sh", "-c",
                         "openssl crl2pkcs7 -nocrl -certfile '" + file.string() +
                             "' | openssl pkcs7 -print_certs -noout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> subjects;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // The offset 5 steps over "CN = ", so the line "subject=CN = ca-a" yields "ca-a".
    if (line.rfind("subject=", 0) == 0) subjects.push_back(line.substr(line.find("CN") + 5));
  }
  return subjects;
}

class PemBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = pki_.MakeCA("ca-a", {.not_before = "20240101000000Z"});
    // Without a subject key identifier, a second copy of B can't be recognised by that field,
    // which the duplicate tests below rely on.
    b_ = pki_.MakeCA("ca-b", {.subject_key_id = false, .not_before = "20250101000000Z"});
    // Same key (so same subject key identifier) as A, later validity.
    a2_ = pki_.MakeCA("ca-a2", {.not_before = "20260101000000Z", .key = a_.key});
    leaf_ = pki_.MakeLeaf("leaf-b", b_, testing::LocalServer());
  }
  std::string Pem(const testing::CertFiles& f) { return ReadFile(f.cert); }

  TempDir dir_;
  // Must stay below dir_: members are built in declaration order and this one takes its path.
  testing::TestPki pki_{dir_.path()};
  testing::CertFiles a_, b_, a2_, leaf_;
};

TEST_F(PemBundleTest, UpdateMissingTargetWritesOneCertMode0600) {
  auto target = dir_ / "mesh_ca.pem";
  ASSERT_TRUE(UpdateTrustBundleFile(target, Pem(a_)));
  EXPECT_EQ(OpensslSubjects(target), std::vector<std::string>{"ca-a"});
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto parsed = ParsePEMCertificates(ReadFile(target));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
}

TEST_F(PemBundleTest, MergeKeepsOldCAsSortedByValidityAndVerifiesWithOpenssl) {
  auto target = dir_ / "mesh_ca.pem";
  // B (2025) is added before A (2024) but the file is sorted by start of validity.
  ASSERT_TRUE(UpdateTrustBundleFile(target, Pem(b_)));
  ASSERT_TRUE(UpdateTrustBundleFile(target, Pem(a_) + Pem(b_)));
  EXPECT_EQ(OpensslSubjects(target), (std::vector<std::string>{"ca-a", "ca-b"}));
  // B is absent from the added text yet stays in the file: an update adds to the bundle and does
  // not replace it.
  ASSERT_TRUE(UpdateTrustBundleFile(target, Pem(a_)));
  EXPECT_EQ(OpensslSubjects(target), (std::vector<std::string>{"ca-a", "ca-b"}));
  // The CA without a subject key identifier still verifies its leaf from the bundle.
  auto r = testing::Run({"openssl", "verify", "-CAfile", target.string(), leaf_.cert.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Written blocks are canonical: 64-column base64 lines, nothing between blocks.
  std::string text = ReadFile(target);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST_F(PemBundleTest, DropsOtherBlocksDuplicatesAndSameSubjectKeyId) {
  struct Case {
    const char* name;
    std::string existing, add;
    std::vector<std::string> want;
  };
  std::string key_block = ReadFile(a_.key);
  // With A2 ahead of A in the existing text, A2 stays although A's validity starts two years
  // earlier, so input order settles a clash, not the date.
  std::vector<Case> cases = {
      {"private key block dropped", key_block + Pem(b_), "", {"ca-b"}},
      {"same certificate twice", Pem(b_) + Pem(b_), "", {"ca-b"}},
      {"same subject key id: existing wins", Pem(a_), Pem(a2_), {"ca-a"}},
      {"same subject key id: first in existing wins", Pem(a2_) + Pem(a_), "", {"ca-a2"}},
      {"no certificates at all", "", "junk text\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir_ / "bundle.pem";
    // Each case starts without a target; an empty `existing` therefore means a missing file, not
    // an empty one.
    std::filesystem::remove(target);
    if (!c.existing.empty()) WriteFile(target, c.existing);
    ASSERT_TRUE(UpdateTrustBundleFile(target, c.add));
    // Text without certificates is no error: the update succeeds and leaves an empty file, which
    // is compared directly.
    if (c.want.empty()) {
      EXPECT_EQ(ReadFile(target), "");
    } else {
      EXPECT_EQ(OpensslSubjects(target), c.want);
    }
  }
}

TEST_F(PemBundleTest, CorruptExistingLeavesFileUnchanged) {
  auto target = dir_ / "mesh_ca.pem";
  // The markers are well formed but the body is no certificate, so the failure comes from parsing
  // the certificate.
  std::string corrupt = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
  WriteFile(target, corrupt);
  auto r = UpdateTrustBundleFile(target, Pem(a_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("merge bundle: parse existing: parse certificate: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(ReadFile(target), corrupt);
  // No temporary file is left beside it.
  int files = 0;
  // The folder also serves pki_, so only names that begin with the target's name are counted.
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    files += e.path().filename().string().rfind("mesh_ca.pem", 0) == 0;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(PemBundleTest, UpdateErrors) {
  EXPECT_EQ(UpdateTrustBundleFile("", Pem(a_)).error().message(), "target path is empty");
  // The missing parent folder already stops the creation of the temporary file, before any target
  // exists.
  auto r = UpdateTrustBundleFile(dir_ / "missing-dir" / "ca.pem", Pem(a_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("create tmp file: ", 0), 0u) << r.error().message();
  // Called directly, the merge reports its error without the "merge bundle: " prefix that the file
  // update puts before it.
  auto n = MergePEMBundles("", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().rfind("parse new: parse certificate: ", 0), 0u);
}

TEST_F(PemBundleTest, BundleContainsAllCerts) {
  EXPECT_TRUE(BundleContainsAllCerts(Pem(a_) + Pem(b_), Pem(b_) + Pem(a_)));
  EXPECT_TRUE(BundleContainsAllCerts(Pem(a_), Pem(a2_)));  // same subject key identifier
  EXPECT_FALSE(BundleContainsAllCerts(Pem(a_), Pem(a_) + Pem(b_)));
  // Nothing to look for counts as not contained, unlike the usual rule for an empty set.
  EXPECT_FALSE(BundleContainsAllCerts(Pem(a_), ""));
  EXPECT_FALSE(BundleContainsAllCerts("", Pem(a_)));
  EXPECT_FALSE(BundleContainsAllCerts(
      Pem(a_), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace tavelo::core
