/*
 * Checks the stored enrollment record and the X25519 key pair kept in it. The file tests save a
 * record, load it back and compare its JSON with the text on disk, so a field lost in loading
 * shows up as a difference. The key tests feed base64 text to the parsers and hold a generated
 * pair against the openssl program as an independent reference. The tests share no state: records
 * start from Sample(), and those that touch the disk use a TempDir of their own.
 */
#include "control/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto/pem.h"
#include "control/immutable_dir.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The mask 07777 keeps setuid, setgid and sticky besides the permission bits, so a comparison with
// 0600 also fails if one of those is set.
int Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The angle brackets in the name exercise JSON escaping. The key texts are non-empty but not valid
// keys, so tests that decode keys must replace them both.
Enrollment Sample() {
  Enrollment e;
  e.id = "node-7";
  e.name = "edge <7>";
  e.mesh_ip = "100.64.0.7";
  e.dns_name = "edge-7.tavelo.mesh";
  e.e2e_public_key = "pub";
  e.e2e_private_key = "priv";
  return e;
}

TEST(IdentityFile, MinimalRecordIsCompactGoStyleJsonWithZeroExpiry) {
  EXPECT_EQ(ToJson(Sample()),
            "{\"id\":\"node-7\",\"name\":\"edge \\u003c7\\u003e\",\"mesh_ip\":\"100.64.0.7\","
            "\"dns_name\":\"edge-7.tavelo.mesh\",\"e2e_public_key\":\"pub\","
            "\"e2e_private_key\":\"priv\",\"token_expires_at\":\"0001-01-01T00:00:00Z\"}");
}

TEST(IdentityFile, SavedPrivatelyInNewFoldersAndLoadedBack) {
  TempDir tmp;
  Enrollment e = Sample();
  e.mesh_ipv6 = "fd74:6176:656c::7";
  e.kind = "peer";
  e.token = "tok";
  // sys_days counts in UTC, so the expected text 2030-01-02T03:00:00Z holds in any local time
  // zone.
  e.token_expires_at =
      std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(3);
  e.mesh_ca_cert = "ca";
  e.mesh_cert = "cert";
  e.mesh_key = "key";
  e.sshca_pubkey = "ssh-ed25519 AAAA";
  // Larger than 4294967295, so a rotation id squeezed into 32 bits would not survive the round
  // trip.
  e.sshca_rotation_id = 5000000000;
  auto path = tmp / "a" / "b" / "identity.json";
  ASSERT_TRUE(SaveEnrollment(path, e));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(tmp / "a"), 0755);
  EXPECT_EQ(Mode(tmp / "a" / "b"), 0755);
  std::string text = ReadFile(path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, ::testing::HasSubstr("\"token_expires_at\":\"2030-01-02T03:00:00Z\""));
  auto loaded = LoadEnrollment(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->exists);
  EXPECT_EQ(ToJson(loaded->record), text);
  EXPECT_EQ(loaded->record.sshca_rotation_id, 5000000000);
}

// A missing file and an empty path both load successfully with exists false, so callers must look
// at exists before they use the record.
TEST(IdentityFile, LoadOutcomes) {
  TempDir tmp;
  auto missing = LoadEnrollment(tmp / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  auto no_path = LoadEnrollment("");
  ASSERT_TRUE(no_path);
  EXPECT_FALSE(no_path->exists);
  // A null error marks content that must load. The text null is valid JSON that yields no id, so
  // it fails on the id and not on the syntax. The last case shows that key case does not matter
  // and unknown fields are ignored.
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {{"null", "identity missing id"},
               {"{\"name\":\"x\"}", "identity missing id"},
               {"not json", "invalid character"},
               {"{\"id\":7}", "id"},
               {"{\"ID\":\"n\",\"extra\":1}", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(tmp / "id.json", c.content);
    auto r = LoadEnrollment(tmp / "id.json");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->record.id, "n");
    }
  }
}

// An immutable folder refuses new and renamed entries but still allows writing into an existing
// file. A save that overwrote identity.json in place would therefore succeed here and fail the
// test.
TEST(IdentityFile, FailedSaveLeavesTheOldFileWhole) {
  TempDir tmp;
  auto path = tmp / "identity.json";
  ASSERT_TRUE(SaveEnrollment(path, Sample()));
  std::string before = ReadFile(path);
  Enrollment changed = Sample();
  changed.token = "new-token";
  {
    // The inner scope matters: the flag must be gone before TempDir can delete the folder.
    testing::ImmutableDir frozen(tmp.path());
    EXPECT_FALSE(SaveEnrollment(path, changed));
  }
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_TRUE(SaveEnrollment("", changed));
}

TEST(E2EKeys, GeneratedPublicKeyIsTheOneOpensslDerivesFromThePrivateKey) {
  auto kp = GenerateE2EKeypair();
  ASSERT_TRUE(kp);
  // 32 bytes become 44 base64 characters, the last one being padding.
  EXPECT_EQ(kp->public_key.size(), 44u);
  auto priv = ParseE2EPrivateKey(kp->private_key);
  ASSERT_TRUE(priv);
  // PKCS #8 wrapping of a raw X25519 private key.
  std::vector<uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                              0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), priv->begin(), priv->end());
  TempDir tmp;
  WriteFile(tmp / "x.pem", base::EncodePemBlock("PRIVATE KEY", der));
  // The argument after the script becomes $0, so the path needs no quoting inside the script text.
  // The raw public key is the last 32 bytes of the DER output, and base64 ends its line with a
  // newline, hence the one added below.
  auto r = testing::Run({"sh", "-c",
                         "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64",
                         (tmp / "x.pem").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kp->public_key + "\n");
}

// The result tells whether the record was changed. Only presence decides: the pair "pub" and
// "priv" stays although neither would parse. Once one half is gone both are replaced, because the
// remaining half has no partner.
TEST(E2EKeys, EnsureReplacesAnIncompletePair) {
  Enrollment e = Sample();
  auto unchanged = EnsureE2EKeys(e);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(e.e2e_public_key, "pub");
  e.e2e_private_key.clear();
  auto changed = EnsureE2EKeys(e);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_NE(e.e2e_public_key, "pub");
  EXPECT_TRUE(ParseE2EPublicKey(e.e2e_public_key));
  EXPECT_TRUE(ParseE2EPrivateKey(e.e2e_private_key));
}

TEST(E2EKeys, KeyTextRules) {
  const std::string valid = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {valid, true},
      {valid.substr(0, 20) + "\n" + valid.substr(20), true},
      {valid.substr(0, 20) + "\r\n" + valid.substr(20), true},
      {valid.substr(0, 43), false},                             // no padding
      {" " + valid, false},                                     // leading blank
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eH-A=", false},  // URL-safe alphabet
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e", false},      // 30 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", false},  // 31 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", false},  // 33 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},   // all zeros: accepted here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseE2EPublicKey(c.text).has_value(), c.ok);
    EXPECT_EQ(ParseE2EPrivateKey(c.text).has_value(), c.ok);
  }
  // The bytes count up from 1, so index 31 holds 32 only if the whole key was decoded in order.
  EXPECT_EQ((*ParseE2EPublicKey(valid))[31], 32);
  EXPECT_EQ(ParseE2EPublicKey("").error().message(), "e2e public key is empty");
  EXPECT_EQ(ParseE2EPrivateKey("").error().message(), "e2e private key is empty");
}

TEST(E2EKeys, DecodedForTheEnvelopePrivateKeyFirst) {
  const std::string valid = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32
  // "AQID" is good base64 but decodes to 3 bytes, so it fails on size, while "*" fails on its
  // first character. With both broken, the private key's error must win. An empty public key has
  // another message here than ParseE2EPublicKey gives.
  struct Case {
    std::string name, private_key, public_key, error;
  } cases[] = {
      {"both keys", valid, valid, ""},
      {"no private key", "", valid, "e2e private key is empty"},
      {"both broken: the private key's error", "AQID", "*", "invalid x25519 private key size"},
      {"public key outside the alphabet", valid, "*", "illegal base64 data at input byte 0"},
      {"no public key", valid, "", "missing e2e public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enrollment e = Sample();
    e.e2e_private_key = c.private_key;
    e.e2e_public_key = c.public_key;
    auto keys = DecodeE2EKeys(e);
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(keys->private_key, *ParseE2EPrivateKey(valid));
      EXPECT_EQ(keys->public_key, *base::Base64Decode(valid));
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavelo::control
