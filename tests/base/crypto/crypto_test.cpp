/*
 * Holds the crypto helpers to published test vectors, to their own inverses and, for AES-GCM, to
 * OpenSSL. Small functions turn hex text into bytes and back, so expected values can stand as the
 * standards print them. Failure is tested along with success: low-order points, a failing random
 * source, altered ciphertext. Seal and Open work in place, so a test that needs the same input
 * twice passes copies.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace tavelo::base {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes at most 64 digits, since the copy runs to the end of v; shorter text is filled up with
// zero bytes.
Bytes32 Hex32(std::string_view hex) {
  auto v = Hex(hex);
  Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

std::string ToHex(std::span<const uint8_t> b) { return HexEncode(b); }

// RFC 7748, section 5.2: single scalar multiplications.
TEST(X25519Test, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // The inputs are raw, so the function itself has to clamp the scalar and mask the top bit of u:
  // the first scalar's byte a5 counts as a0, and the last byte 93 of the second u as 13.
  for (const auto& c : cases) {
    auto got = X25519SharedSecret(Hex32(c.scalar), Hex32(c.u));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ToHex(*got), c.out);
  }
}

// RFC 7748, section 6.1: the Diffie-Hellman example, both sides.
TEST(X25519Test, Rfc7748DiffieHellman) {
  auto alice_priv = Hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob_priv = Hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicFromPrivate(alice_priv);
  auto bob_pub = X25519PublicFromPrivate(bob_priv);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(ToHex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto ab = X25519SharedSecret(alice_priv, *bob_pub);
  auto ba = X25519SharedSecret(bob_priv, *alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ToHex(*ab), shared);
  EXPECT_EQ(ToHex(*ba), shared);
}

TEST(X25519Test, GeneratedPairsAgreeAndLowOrderPointsFail) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(*X25519PublicFromPrivate(a->private_key), a->public_key);
  EXPECT_EQ(*X25519SharedSecret(a->private_key, b->public_key),
            *X25519SharedSecret(b->private_key, a->public_key));

  // Points of small order (RFC 7748 section 6.1): zero, one, and an order-8 point.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // With such a point the product is all zero whatever the private key, so the result would
    // depend on nothing secret; it must come back as an error.
    auto r = X25519SharedSecret(a->private_key, Hex32(low));
    EXPECT_FALSE(r) << low;
  }
}

// Draws from a fixed byte, or fails.
class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(bool fail) : fail_(fail) {}
  // On failure out is left untouched, so a caller must check the result before it uses the bytes.
  Result<void> Fill(std::span<uint8_t> out) override {
    if (fail_) return fail("random source failed");
    std::fill(out.begin(), out.end(), uint8_t{0x42});
    return {};
  }

 private:
  bool fail_;
};

TEST(X25519Test, GenerationDrawsFromTheSourceAndReportsItsFailure) {
  FixedRandom fixed(false), failing(true);
  auto kp = X25519Generate(fixed);
  ASSERT_TRUE(kp);
  Bytes32 drawn;
  drawn.fill(0x42);
  // The key is stored as drawn, not clamped: clamping would turn the first byte 0x42 into 0x40.
  EXPECT_EQ(kp->private_key, drawn);
  EXPECT_EQ(kp->public_key, *X25519PublicFromPrivate(drawn));
  auto r = X25519Generate(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "random source failed");
}

TEST(X25519Test, PrivateKeyIsWipedWhenThePairGoesAway) {
  // The pair lives in a buffer that outlasts it, so its bytes can be looked at after the
  // destructor has run. alignas gives the buffer the alignment that placement new needs.
  alignas(X25519KeyPair) std::array<uint8_t, sizeof(X25519KeyPair)> storage{};
  auto* kp = new (storage.data()) X25519KeyPair(*X25519Generate());
  ASSERT_NE(kp->private_key, Bytes32{});
  const Bytes32 pub = kp->public_key;
  // Placement new has no matching delete, so the destructor is called by hand, and just once.
  kp->~X25519KeyPair();
  EXPECT_EQ(
      std::memcmp(storage.data() + offsetof(X25519KeyPair, private_key), Bytes32{}.data(), 32), 0);
  // The public key is still there, which shows that the wipe covers the private key and not the
  // whole object.
  EXPECT_EQ(std::memcmp(storage.data() + offsetof(X25519KeyPair, public_key), pub.data(), 32), 0);
}

// RFC 5869, appendix A: test cases 1 to 3 (SHA-256).
TEST(HkdfTest, Rfc5869Vectors) {
  std::vector<uint8_t> ikm2, salt2, info2;
  // The inputs have 80 bytes each: 0x00 to 0x4f, 0x60 to 0xaf and 0xb0 to 0xff. The salt is the
  // HMAC key and longer than SHA-256's 64-byte block, so this case also covers a key that is
  // hashed first.
  for (int i = 0x00; i < 0x50; ++i) ikm2.push_back(uint8_t(i));
  for (int i = 0x60; i < 0xb0; ++i) salt2.push_back(uint8_t(i));
  for (int i = 0xb0; i < 0x100; ++i) info2.push_back(uint8_t(i));
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  } cases[] = {
      {std::vector<uint8_t>(22, 0x0b), Hex("000102030405060708090a0b0c"),
       Hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The size of out sets how much is derived: 84 digits ask for 42 bytes, which takes two
    // 32-byte blocks, the last one cut.
    std::vector<uint8_t> out(std::string_view(c.okm).size() / 2);
    ASSERT_TRUE(HkdfSha256(c.ikm, c.salt, c.info, out));
    EXPECT_EQ(ToHex(out), c.okm);
  }
}

TEST(HkdfTest, EmptySaltEqualsExplicitExtractWithEmptyHmacKey) {
  // HKDF-Extract without salt is HMAC with a zero-length key; expanding to one block is
  // HMAC(PRK, info || 0x01). The hybrid session relies on this identity.
  std::vector<uint8_t> ikm = {1, 2, 3, 4, 5};
  auto info = AsBytes("transcript-aead");
  Bytes32 prk = HmacSha256({}, {ikm});
  const uint8_t one = 1;
  // info and the counter byte go in as two parts, hashed as if joined. 32 bytes of output are
  // exactly one block, so counter 1 is the only one needed.
  Bytes32 manual = HmacSha256(prk, {info, std::span(&one, 1)});
  Bytes32 viaHkdf{};
  ASSERT_TRUE(HkdfSha256(ikm, {}, info, viaHkdf));
  EXPECT_EQ(manual, viaHkdf);
}

TEST(HashTest, Sha256AndHmacVectors) {
  // FIPS 180-2 "abc", split across parts to exercise streaming.
  EXPECT_EQ(ToHex(Sha256({AsBytes("a"), AsBytes("bc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(
      ToHex(HmacSha256(AsBytes("Jefe"), {AsBytes("what do ya want "), AsBytes("for nothing?")})),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HashTest, Sha3AndShakeVectors) {
  // FIPS 202 "abc" and the empty message; parts are hashed as their concatenation.
  std::array<uint8_t, 32> h256;
  Sha3_256({AsBytes("ab"), AsBytes("c")}, h256);
  EXPECT_EQ(ToHex(h256), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  std::array<uint8_t, 64> h512;
  Sha3_512({AsBytes("abc")}, h512);
  EXPECT_EQ(ToHex(h512),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  std::array<uint8_t, 32> s128;
  Shake128({}, s128);
  EXPECT_EQ(ToHex(s128), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  // An XOF's shorter output is a prefix of a longer one.
  std::vector<uint8_t> s256(40), shorter(7);
  Shake256({AsBytes("abc"), AsBytes("def")}, s256);
  // The split input and the joined one must give the same stream, so these 7 bytes equal the first
  // 7 of the 40.
  Shake256({AsBytes("abcdef")}, shorter);
  EXPECT_EQ(ToHex(s256),
            "81d5e45d095acf3c0decf25bcc63f6ee16c689b909b48040ad91c7c67dfe4e9fec910fa73b44e845");
  EXPECT_EQ(ToHex(shorter), ToHex(std::span(s256).first(7)));
}

TEST(ConstantTimeEqualTest, ComparesContentAndSize) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // Different sizes give false, even though d is a prefix of a.
  EXPECT_FALSE(ConstantTimeEqual(a, d));
}

TEST(AesGcmTest, GcmSpecVectorsAndInPlaceRoundTrip) {
  Bytes32 zero_key{};
  auto ctx = Aes256GcmContext::Create(zero_key);
  ASSERT_TRUE(ctx);
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  // GCM specification test cases 13 and 14 (AES-256, zero key and nonce).
  ASSERT_TRUE(ctx->Seal(nonce, {}, tag));
  EXPECT_EQ(ToHex(tag), "530f8afbc74536b9a963b4f1c4cb738b");
  std::vector<uint8_t> data(16, 0);
  // data is encrypted in place and the tag is returned apart. The nonce repeats only because the
  // vectors demand it; with real data a nonce must not be used twice under one key.
  ASSERT_TRUE(ctx->Seal(nonce, data, tag));
  EXPECT_EQ(ToHex(data), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(ToHex(tag), "d0d1c8a799996bf0265b98b5d48ab919");
  ASSERT_TRUE(ctx->Open(nonce, data, tag));
  EXPECT_EQ(data, std::vector<uint8_t>(16, 0));

  // Tampering with the text, the tag, the nonce or the associated data fails to open.
  std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> aad = {9, 9};
  ASSERT_TRUE(ctx->Seal(nonce, msg, tag, aad));
  // Arguments are taken by value, since Open writes into the text it is given; the originals stay
  // as sealed for the next try.
  auto try_open = [&](std::vector<uint8_t> m, std::array<uint8_t, 16> t, std::array<uint8_t, 12> n,
                      std::vector<uint8_t> a) { return ctx->Open(n, m, t, a).has_value(); };
  EXPECT_TRUE(try_open(msg, tag, nonce, aad));
  auto m2 = msg;
  m2[0] ^= 1;
  EXPECT_FALSE(try_open(m2, tag, nonce, aad));
  auto t2 = tag;
  t2[15] ^= 1;
  EXPECT_FALSE(try_open(msg, t2, nonce, aad));
  auto n2 = nonce;
  n2[11] = 1;
  EXPECT_FALSE(try_open(msg, tag, n2, aad));
  // Leaving the associated data out counts as a change too.
  EXPECT_FALSE(try_open(msg, tag, nonce, {}));
  auto r = ctx->Open(nonce, m2, tag, aad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  // A failed open leaves the context usable.
  EXPECT_TRUE(try_open(msg, tag, nonce, aad));
}

// OpenSSL's one-shot AES-256-GCM, an implementation apart from the context's.
std::vector<uint8_t> OpenSslGcmSeal(const Bytes32& key, const std::array<uint8_t, 12>& nonce,
                                    const std::vector<uint8_t>& plain,
                                    const std::vector<uint8_t>& aad) {
  std::vector<uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // OpenSSL wants this order: key and nonce, associated data (without an output buffer), text,
  // final, and only then the tag. The chain stops at the first failure, and an empty input skips
  // its update.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1) &&
            (plain.empty() ||
             EVP_EncryptUpdate(c, out.data(), &len, plain.data(), int(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  // An empty result means failure: a good one has at least the 16 tag bytes, so the caller's size
  // check tells them apart.
  if (!ok) out.clear();
  return out;
}

TEST(AesGcmTest, AgreesWithOpenSslOnRandomInputs) {
  // A fixed seed makes a failing round repeatable, and SCOPED_TRACE names it.
  std::mt19937 rng(5);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  };
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    Bytes32 key;
    std::array<uint8_t, 12> nonce;
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : nonce) b = uint8_t(rng());
    // The first 40 rounds take lengths 0 to 39, which covers empty text and both sides of the
    // block edges at 16 and 32 bytes; later ones go up to 1999.
    const auto plain = bytes(i < 40 ? size_t(i) : rng() % 2000);
    const auto aad = bytes(rng() % 3 == 0 ? 0 : rng() % 40);
    const auto want = OpenSslGcmSeal(key, nonce, plain, aad);
    ASSERT_EQ(want.size(), plain.size() + 16);

    auto ctx = Aes256GcmContext::Create(key);
    ASSERT_TRUE(ctx);
    auto data = plain;
    std::array<uint8_t, 16> tag{};
    ASSERT_TRUE(ctx->Seal(nonce, data, tag, aad));
    // The tag goes behind the text to match the layout of OpenSslGcmSeal.
    data.insert(data.end(), tag.begin(), tag.end());
    EXPECT_EQ(data, want);

    // What OpenSSL sealed opens here, and a flipped bit anywhere does not.
    std::vector<uint8_t> body(want.begin(), want.end() - 16);
    std::array<uint8_t, 16> want_tag;
    std::copy(want.end() - 16, want.end(), want_tag.begin());
    auto opened = body;
    ASSERT_TRUE(ctx->Open(nonce, opened, want_tag, aad));
    EXPECT_EQ(opened, plain);
    auto bad = want;
    // One bit is flipped in text or tag; want has at least 16 bytes, so the modulus is never zero.
    bad[rng() % bad.size()] ^= uint8_t(1 << (rng() % 8));
    std::vector<uint8_t> bad_body(bad.begin(), bad.end() - 16);
    std::array<uint8_t, 16> bad_tag;
    std::copy(bad.end() - 16, bad.end(), bad_tag.begin());
    EXPECT_FALSE(ctx->Open(nonce, bad_body, bad_tag, aad));
  }
}

TEST(AesGcmTest, RekeyChangesTheKey) {
  Bytes32 k1{}, k2{};
  k2[0] = 1;
  auto a = Aes256GcmContext::Create(k1);
  auto b = Aes256GcmContext::Create(k2);
  ASSERT_TRUE(a && b);
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  std::vector<uint8_t> data = {1, 2, 3};
  ASSERT_TRUE(a->Seal(nonce, data, tag));
  // The open with the wrong key gets a copy, so data is still the sealed text for the one after
  // Rekey.
  auto copy = data;
  EXPECT_FALSE(b->Open(nonce, copy, tag));
  ASSERT_TRUE(b->Rekey(k1));
  EXPECT_TRUE(b->Open(nonce, data, tag));
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RandomTest, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two draws of 32 random bytes agree with a chance of 1 in 2^256, so equality means a broken
  // source.
  EXPECT_NE(a, b);
  auto kp = Ed25519Generate();
  ASSERT_TRUE(kp);
  EXPECT_NE(kp->public_key, Bytes32{});
}

}  // namespace
}  // namespace tavelo::base
