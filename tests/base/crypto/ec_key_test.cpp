/*
 * Checks P-256 keys, their ES256 signatures and the certificates made from them against the
 * openssl program, so agreement does not rest on the library reading back its own output. Keys,
 * signatures and certificates go into a temporary folder as files, openssl reads them, and its
 * exit code or printed text is compared with what the key object reports. Two helpers bridge the
 * formats: one wraps a raw signature in DER, the other extracts the public point from openssl's
 * text.
 */
#include "base/crypto/ec_key.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto/x509_cert.h"
#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The DER ECDSA-Sig-Value of a raw r||s signature, as the openssl tool reads it.
std::string DerSignature(const std::array<uint8_t, 64>& raw) {
  auto integer = [&](size_t at) {
    // DER wants the shortest integer, so leading zeros go; stopping at the last byte leaves an
    // all-zero half as 02 01 00 rather than empty.
    size_t i = at;
    while (i < at + 31 && raw[i] == 0) ++i;
    std::string v(raw.begin() + i, raw.begin() + at + 32);
    // DER integers are signed, so a set top bit would read as negative. A half starting with 0x80
    // gets a zero in front and becomes 33 bytes: 02 21 00 80 and so on.
    if (uint8_t(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string{0x02, char(v.size())} + v;
  };
  // Each integer takes at most 2 + 33 bytes, so the body is at most 70 and its length fits DER's
  // one-byte form, which ends at 127.
  std::string body = integer(0) + integer(32);
  return std::string{0x30, char(body.size())} + body;
}

// The uncompressed public point "04 || X || Y" that openssl prints for a public key file.
std::string PointFromOpenSsl(const std::filesystem::path& pub) {
  auto text =
      tavelo::testing::Run({"openssl", "ec", "-pubin", "-in", pub.string(), "-text", "-noout"});
  // ASSERT_ macros return without a value, so this helper has to use EXPECT_ and carry on.
  EXPECT_EQ(text.exit_code, 0) << text.err;
  size_t from = text.out.find("pub:"), to = text.out.find("ASN1 OID");
  EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << text.out;
  std::string hex;
  // The hex lies between the two labels, split by colons, spaces and line breaks; keeping only hex
  // digits joins it up. The 4 skips "pub:" itself, whose b would otherwise count as a digit.
  for (char c : text.out.substr(from + 4, to - from - 4))
    if (std::isxdigit(uint8_t(c))) hex += c;
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), 0, 16));
  return bytes;
}

TEST(EcP256KeyTest, SignaturesAndPointMatchWhatOpenSslReads) {
  TempDir dir;
  auto key = EcP256Key::Generate();
  ASSERT_TRUE(key) << key.error().message();
  WriteFile(dir / "key.pem", key->ToPem());
  auto pub = tavelo::testing::Run({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-pubout",
                                   "-out", (dir / "pub.pem").string()});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;

  Bytes32 x = key->PublicX(), y = key->PublicY();
  // 65 bytes: the marker 04 for an uncompressed point, then 32 each for X and Y. The iterator
  // pairs keep zero bytes that a C string would end at.
  std::string point = "\x04" + std::string(x.begin(), x.end()) + std::string(y.begin(), y.end());
  EXPECT_EQ(PointFromOpenSsl(dir / "pub.pem"), point);

  const std::string message = "eyJhbGciOiJFUzI1NiJ9.e30";
  auto sig = key->SignEs256(AsBytes(message));
  ASSERT_TRUE(sig);
  WriteFile(dir / "msg", message);
  WriteFile(dir / "sig.der", DerSignature(*sig));
  auto verify =
      tavelo::testing::Run({"openssl", "dgst", "-sha256", "-verify", (dir / "pub.pem").string(),
                            "-signature", (dir / "sig.der").string(), (dir / "msg").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  // The signature stays and only the message changes, which shows that the zero exit code above
  // depended on the content.
  WriteFile(dir / "msg", message + "x");
  EXPECT_NE(
      tavelo::testing::Run({"openssl", "dgst", "-sha256", "-verify", (dir / "pub.pem").string(),
                            "-signature", (dir / "sig.der").string(), (dir / "msg").string()})
          .exit_code,
      0);
}

TEST(EcP256KeyTest, PemRoundTripAndRefusals) {
  auto key = EcP256Key::Generate();
  ASSERT_TRUE(key);
  auto back = EcP256Key::FromPem(key->ToPem());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->PublicX(), key->PublicX());
  EXPECT_EQ(back->PublicY(), key->PublicY());

  auto ed = tavelo::testing::Run({"openssl", "genpkey", "-algorithm", "ed25519"});
  ASSERT_EQ(ed.exit_code, 0) << ed.err;
  auto p384 = tavelo::testing::Run(
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
  ASSERT_EQ(p384.exit_code, 0) << p384.err;
  // Both are well-formed private keys, one not on a NIST curve at all and one on the wrong curve,
  // so parsing alone must not be enough to accept a key.
  for (const std::string& pem : std::vector<std::string>{ed.out, p384.out}) {
    auto r = EcP256Key::FromPem(pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse private key: not a P-256 key");
  }
  auto garbage = EcP256Key::FromPem("not a key");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("parse private key"))
      << garbage.error().message();
}

TEST(EcP256KeyTest, RequestAndChallengeCertificateCarryTheHost) {
  TempDir dir;
  auto key = EcP256Key::Generate();
  ASSERT_TRUE(key);
  auto csr = MakeCertificateRequest(key->ToPem(), "node.example.test");
  ASSERT_TRUE(csr) << csr.error().message();
  WriteFile(dir / "csr.der", std::string(csr->begin(), csr->end()));
  // With -verify openssl also checks the request's signature against the public key inside it.
  auto req = tavelo::testing::Run({"openssl", "req", "-inform", "DER", "-in",
                                   (dir / "csr.der").string(), "-verify", "-noout", "-text"});
  ASSERT_EQ(req.exit_code, 0) << req.err;
  EXPECT_NE(req.out.find("CN = node.example.test"), std::string::npos) << req.out;
  EXPECT_NE(req.out.find("DNS:node.example.test"), std::string::npos) << req.out;

  Bytes32 digest;
  digest.fill(0xAB);
  auto pem = MakeAcmeTlsAlpnCertificate(key->ToPem(), "node.example.test", digest);
  ASSERT_TRUE(pem) << pem.error().message();
  auto cert = FirstPemCertificate(*pem);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->dns_names(), std::vector<std::string>{"node.example.test"});
  EXPECT_TRUE(CheckKeyMatchesCertificate(*pem, key->ToPem()));
  WriteFile(dir / "alpn.pem", *pem);
  auto text = tavelo::testing::Run(
      {"openssl", "x509", "-in", (dir / "alpn.pem").string(), "-noout", "-text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // This OID is the acmeIdentifier extension of RFC 8737, which requires it to be critical. The
  // match relies on openssl printing the number.
  EXPECT_NE(text.out.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << text.out;
  // Its value is the DER OCTET STRING of the digest: 04 20 <digest>, inside the extension's
  // own OCTET STRING (04 22).
  std::vector<uint8_t> value = {0x04, 0x22, 0x04, 0x20};
  // 0x20 is the 32 digest bytes and 0x22 is 34, those plus the inner tag and length.
  value.insert(value.end(), digest.begin(), digest.end());
  EXPECT_NE(std::search(cert->der().begin(), cert->der().end(), value.begin(), value.end()),
            cert->der().end());
}

}  // namespace
}  // namespace tavelo::base
