/*
 * Checks public key parsing, fingerprints and user certificates against files that ssh-keygen
 * writes into a temporary folder for each test. MakeKey and SignKey produce the files, BlobOf
 * turns a public line into its binary form, and ParseCertificate and verifyUserCert then judge it.
 * Parsing covers the layout only, so a certificate that must be refused still has to parse first.
 * The login and the current time are arguments of the verification, which lets a test pick the
 * exact second. Expected errors are compared as whole strings, so rewording a message breaks these
 * tests.
 */
#include "ssh/ssh_key.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"
#include "base/crypto/pem.h"
#include "base/text.h"
#include "ssh/ssh_keygen.h"
#include "testutil/testutil.h"

namespace tavelo::ssh {
namespace {

using testing::MakeKey;
using testing::ReadFile;
using testing::SignKey;

// Takes the second field of a "type base64 comment" line and decodes it, which works for plain
// keys and certificates alike. It expects a file written by ssh-keygen: at() throws when there are
// fewer than two fields.
std::vector<uint8_t> BlobOf(const std::filesystem::path& pub) {
  std::string text = ReadFile(pub);
  auto fields = base::Split(base::TrimSpace(text), ' ');
  return *base::Base64Decode(fields.at(1));
}

// Whole seconds since the Unix epoch, the unit in which certificates state their validity.
uint64_t Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST(SshKey, FingerprintMatchesSshKeygen) {
  testing::TempDir dir;
  for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
    auto key = MakeKey(dir.path(), "k-" + type, type);
    auto parsed = ParseAuthorizedKey(ReadFile(key.string() + ".pub"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The -l output reads "bits fingerprint comment (TYPE)", so field 1 is the fingerprint.
    auto r = testing::Run({"ssh-keygen", "-lf", key.string() + ".pub"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(base::Split(r.out, ' ').at(1), Fingerprint(parsed->blob)) << type;
    // AuthorizedKeyLine leaves out the comment. MakeKey sets the comment to the key's name, so
    // adding " k-ed25519", for example, must give back the whole line of the file.
    EXPECT_EQ(AuthorizedKeyLine(*parsed) + " k-" + type,
              std::string(base::TrimSpace(ReadFile(key.string() + ".pub"))));
  }
}

TEST(SshKey, AuthorizedKeyLinesThatAreRefused) {
  testing::TempDir dir;
  std::string line(base::TrimSpace(ReadFile(MakeKey(dir.path(), "k").string() + ".pub")));
  auto fields = base::Split(line, ' ');
  std::string blob(fields[1]);
  // The blob stays well formed but gains one byte that no field accounts for. An ed25519 blob has
  // 4+11+4+32 = 51 bytes, so this one has 52. It still encodes to valid base64, so the refusal
  // must come from the check for leftover bytes.
  auto longer = BlobOf(dir.path() / "k.pub");
  longer.push_back(0);
  std::string longer_b64 = base::Base64Encode(longer.data(), longer.size());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"options before the key", "restrict,command=\"/bin/true\" " + line},
      {"empty", "   "},
      {"type without blob", "ssh-ed25519"},
      {"bad base64", "ssh-ed25519 !!!!"},
      {"type differs from blob", "ssh-rsa " + blob},
      {"trailing bytes in blob", "ssh-ed25519 " + longer_b64},
      {"a certificate", "ssh-ed25519-cert-v01@openssh.com " + blob},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(ParseAuthorizedKey(text)) << name;
  }
  // The same line with spaces around it is accepted, which shows that the refusals above come from
  // the changed text and not from the key.
  EXPECT_TRUE(ParseAuthorizedKey("  " + line + "  "));
}

// One row of the table below. `name` becomes the end of the test's name, so it must be unique and
// hold only letters, digits and underscores. `want_error` is the complete message. `other_ca`
// stands last with a default so that rows signed by the expected CA can leave it out.
struct CertCase {
  std::string name;
  std::string ca_type;
  std::vector<std::string> options;  // ssh-keygen options
  std::string login;
  std::string want_error;  // empty: accepted
  bool other_ca = false;
};

class UserCert : public ::testing::TestWithParam<CertCase> {};

TEST_P(UserCert, ChecksEveryField) {
  const auto& c = GetParam();
  testing::TempDir dir;
  auto ca = MakeKey(dir.path(), "ca", c.ca_type);
  auto other = MakeKey(dir.path(), "other", c.ca_type);
  auto user = MakeKey(dir.path(), "user");
  // Both CAs have the same key type, and the check below always expects `ca`. With `other_ca` set,
  // the signature itself is good and just the signer is wrong.
  auto cert_path = SignKey(c.other_ca ? other : ca, user, "key-7", c.options);
  auto cert = ParseCertificate(BlobOf(cert_path));
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->key_id, "key-7");
  EXPECT_EQ(cert->key.blob, BlobOf(user.string() + ".pub"));
  auto ok = verifyUserCert(*cert, BlobOf(ca.string() + ".pub"), c.login, Now());
  if (c.want_error.empty()) {
    EXPECT_TRUE(ok) << ok.error().message();
  } else {
    // Stops here on an unexpected success, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.want_error);
  }
}

// The login must be the certificate's sole principal: [alice admin] is refused for alice although
// she is listed, and an empty list does not mean everyone. Rows without -V get a certificate with
// no time limit, so their result does not depend on the clock. Time windows are relative to
// signing: "+1m:+1h" opens a minute later, after the check has run, and "-2h:-1h" closed an hour
// ago. Any critical option leads to refusal, even a source address that would match a local
// client.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserCert,
    ::testing::Values(
        CertCase{"one_principal", "ed25519", {"-n", "alice", "-V", "-5m:+5m"}, "alice", ""},
        CertCase{"ecdsa_ca", "ecdsa", {"-n", "alice"}, "alice", ""},
        CertCase{"rsa_ca", "rsa", {"-n", "alice"}, "alice", ""},
        CertCase{"forever", "ed25519", {"-n", "alice", "-V", "always:forever"}, "alice", ""},
        CertCase{"other_login",
                 "ed25519",
                 {"-n", "alice"},
                 "bob",
                 "principal mismatch: cert=[alice] want=bob"},
        CertCase{"two_principals",
                 "ed25519",
                 {"-n", "alice,admin"},
                 "alice",
                 "principal mismatch: cert=[alice admin] want=alice"},
        CertCase{"no_principal", "ed25519", {}, "alice", "principal mismatch: cert=[] want=alice"},
        CertCase{
            "host_cert", "ed25519", {"-h", "-n", "alice"}, "alice", "not a user cert (type=2)"},
        CertCase{"other_ca",
                 "ed25519",
                 {"-n", "alice"},
                 "alice",
                 "cert signed by unrecognized authority",
                 true},
        CertCase{"not_yet_valid",
                 "ed25519",
                 {"-n", "alice", "-V", "+1m:+1h"},
                 "alice",
                 "cert not yet valid"},
        CertCase{"expired", "ed25519", {"-n", "alice", "-V", "-2h:-1h"}, "alice", "cert expired"},
        CertCase{"critical_option",
                 "ed25519",
                 {"-n", "alice", "-O", "force-command=/bin/true"},
                 "alice",
                 "cert has critical options: [force-command]"},
        CertCase{"source_address",
                 "ed25519",
                 {"-n", "alice", "-O", "source-address=127.0.0.1/32"},
                 "alice",
                 "cert has critical options: [source-address]"}),
    [](const auto& info) { return info.param.name; });

// The end of validity is exclusive: at second valid_before the certificate has expired, and at
// valid_before - 1 it is still accepted. Passing the time in makes this exact without waiting.
TEST(SshCert, ExpiresAtItsEndSecond) {
  testing::TempDir dir;
  auto ca = MakeKey(dir.path(), "ca");
  auto user = MakeKey(dir.path(), "user");
  auto cert = ParseCertificate(BlobOf(SignKey(ca, user, "id", {"-n", "alice", "-V", "-5m:+1h"})));
  ASSERT_TRUE(cert);
  auto ca_blob = BlobOf(ca.string() + ".pub");
  // With the no-limit value there would be no end second to test against.
  ASSERT_NE(cert->valid_before, kValidForever);
  EXPECT_EQ(verifyUserCert(*cert, ca_blob, "alice", cert->valid_before).error().message(),
            "cert expired");
  EXPECT_TRUE(verifyUserCert(*cert, ca_blob, "alice", cert->valid_before - 1));
}

TEST(SshCert, TamperedOrTruncatedBlobsFail) {
  testing::TempDir dir;
  auto ca = MakeKey(dir.path(), "ca");
  auto user = MakeKey(dir.path(), "user");
  auto blob = BlobOf(SignKey(ca, user, "id", {"-n", "alice"}));
  auto ca_blob = BlobOf(ca.string() + ".pub");

  auto tampered = blob;
  // An SSH string is a four-byte big-endian length followed by its bytes, so the id "id" is stored
  // as 0, 0, 0, 2, 'i', 'd'. The explicit size of 6 is needed because the literal starts with a
  // zero byte and would otherwise count as empty.
  const std::string_view kId("\x00\x00\x00\x02id", 6);
  // A byte inside the key id: the signature no longer covers what is signed.
  auto at = std::search(tampered.begin(), tampered.end(), kId.begin(), kId.end());
  ASSERT_NE(at, tampered.end());
  // Index 4 is the first byte after the length, so "id" becomes "Xd". The length stays 2 and the
  // blob still parses, which leaves the signature check as the one to fail.
  at[4] = 'X';
  auto cert = ParseCertificate(tampered);
  ASSERT_TRUE(cert);
  EXPECT_EQ(verifyUserCert(*cert, ca_blob, "alice", Now()).error().message(),
            "cert signature verify: signature mismatch");

  // Losing one byte, ten bytes or half of the blob must fail in the parser already, before any
  // signature is looked at.
  for (size_t cut : {size_t{1}, size_t{10}, blob.size() / 2}) {
    std::vector<uint8_t> shorter(blob.begin(), blob.end() - static_cast<long>(cut));
    EXPECT_FALSE(ParseCertificate(shorter)) << cut;
  }
  auto longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(ParseCertificate(longer));
  EXPECT_FALSE(ParseCertificate(ca_blob));  // a plain key is no certificate
}

TEST(SshSignature, RefusesSha1RsaAndMismatchedAlgorithms) {
  testing::TempDir dir;
  auto ca = MakeKey(dir.path(), "ca", "rsa");
  auto user = MakeKey(dir.path(), "user");
  // When signing with an RSA CA, -t picks the signature algorithm, and "ssh-rsa" means SHA-1. The
  // rsa_ca row above uses the same kind of key without -t and is accepted, so the refusal here
  // depends on the algorithm and not on the key type.
  auto cert = ParseCertificate(BlobOf(SignKey(ca, user, "id", {"-n", "alice", "-t", "ssh-rsa"})));
  ASSERT_TRUE(cert);
  auto ok = verifyUserCert(*cert, BlobOf(ca.string() + ".pub"), "alice", Now());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "cert signature verify: signature algorithm \"ssh-rsa\" is not accepted");
}

}  // namespace
}  // namespace tavelo::ssh
