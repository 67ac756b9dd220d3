// Thin adapter over OpenSSL's libcrypto (and GnuTLS's AEAD for AES-GCM): the primitives the
// agent's sealing layers, key handling and handshakes are built from. No library type leaves
// this header; everything fallible returns Result.
//
// Aes256GcmContext holds a keyed cipher handle, which is not thread-safe: each thread keeps
// its own context and never hands it to another thread while in use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

using Bytes32 = std::array<uint8_t, 32>;
using ByteParts = std::initializer_list<std::span<const uint8_t>>;

// Bytes of a text, for hashing and key derivation labels.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Fills `out` from the system's secure random source.
Result<void> RandomBytes(std::span<uint8_t> out);

// Where key generation draws its secure random bytes: the system's source in the agent, a
// failing one in tests of what a failed draw does.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<void> Fill(std::span<uint8_t> out) = 0;
};
// The system's source (RandomBytes); shared, stateless.
RandomSource& SystemRandom();

// Overwrites secrets so that they do not linger in memory.
void SecureZero(std::span<uint8_t> bytes);

// Equality that takes the same time wherever the inputs differ; unequal sizes are unequal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// SHA-256 of the concatenation of `parts`.
Bytes32 Sha256(ByteParts parts);

// Lower-case hex of SHA-256 over the bytes.
std::string Sha256Hex(std::span<const uint8_t> data);

// SHA-256 fed piece by piece, for data too large to hold (a downloaded package).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::span<const uint8_t> data);
  // Lower-case hex of the digest of everything fed; the stream is spent afterwards.
  std::string FinishHex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202) of the concatenation of `parts`; the
// SHAKE forms squeeze all of `out` at once (OpenSSL 3.0 squeezes only once per absorb).
// Each thread reuses one digest context, so a call allocates nothing.
void Sha3_256(ByteParts parts, std::span<uint8_t, 32> out);
void Sha3_512(ByteParts parts, std::span<uint8_t, 64> out);
void Shake128(ByteParts parts, std::span<uint8_t> out);
void Shake256(ByteParts parts, std::span<uint8_t> out);

// HMAC-SHA-256 keyed with `key` over the concatenation of `parts`.
Bytes32 HmacSha256(std::span<const uint8_t> key, ByteParts parts);

// HKDF-SHA-256 (RFC 5869): extract with `salt` (empty means no salt), expand with `info`
// into all of `out` (at most 255 * 32 bytes).
Result<void> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out);

// X25519 (RFC 7748). The private key is wiped when the pair goes away.
struct X25519KeyPair {
  Bytes32 private_key;
  Bytes32 public_key;
  ~X25519KeyPair();
};
// A fresh pair: the private key is 32 bytes drawn from `random`.
Result<X25519KeyPair> X25519Generate(RandomSource& random = SystemRandom());
Result<Bytes32> X25519PublicFromPrivate(std::span<const uint8_t, 32> private_key);
// Fails when the peer's key is a low-order point (the shared secret would be all zeros).
Result<Bytes32> X25519SharedSecret(std::span<const uint8_t, 32> private_key,
                                   std::span<const uint8_t, 32> peer_public_key);

// Ed25519 key generation: the 32-byte private seed and its public key.
struct Ed25519KeyPair {
  Bytes32 private_seed;
  Bytes32 public_key;
};
Result<Ed25519KeyPair> Ed25519Generate();
// The key pair of an Ed25519 private key given as PEM ("PRIVATE KEY", PKCS #8).
Result<Ed25519KeyPair> Ed25519KeyPairFromPrivatePem(std::string_view pem);
// The private seed as a PKCS #8 DER structure (for a "PRIVATE KEY" PEM file).
Result<std::vector<uint8_t>> Ed25519PrivateKeyPkcs8(std::span<const uint8_t, 32> private_seed);

// Signature checks over raw public keys, in the forms SSH key blobs carry them. Each fails
// with "signature mismatch" when the signature does not verify, or with the reason the key
// or signature could not be read.
Result<void> Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature);
// ECDSA over the curve's own hash (P-256: SHA-256, P-384: SHA-384, P-521: SHA-512); `point`
// is the uncompressed curve point, `r` and `s` unsigned big-endian integers.
enum class EcCurve { kP256, kP384, kP521 };
Result<void> EcdsaVerify(EcCurve curve, std::span<const uint8_t> point,
                         std::span<const uint8_t> message, std::span<const uint8_t> r,
                         std::span<const uint8_t> s);
// RSASSA-PKCS1-v1_5; `modulus` and `exponent` unsigned big-endian integers.
enum class RsaHash { kSha256, kSha512 };
Result<void> RsaPkcs1Verify(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent,
                            RsaHash hash, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, sealing and opening in place. One
// object per thread: it keeps the key schedule between calls.
class Aes256GcmContext {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  static Result<Aes256GcmContext> Create(std::span<const uint8_t, kKeySize> key);
  Aes256GcmContext(Aes256GcmContext&&) noexcept;
  Aes256GcmContext& operator=(Aes256GcmContext&&) noexcept;
  ~Aes256GcmContext();

  // Replaces the key.
  Result<void> Rekey(std::span<const uint8_t, kKeySize> key);

  // Encrypts `data` in place and writes the tag.
  Result<void> Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                    std::span<uint8_t, kTagSize> tag, std::span<const uint8_t> aad = {});
  // Decrypts `data` in place; fails (with `data` unspecified) when the tag does not verify.
  Result<void> Open(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                    std::span<const uint8_t, kTagSize> tag, std::span<const uint8_t> aad = {});

 private:
  struct State;
  explicit Aes256GcmContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavelo::base
