// Thin adapter over OpenSSL's libcrypto: the primitives the agent's sealing layers, key
// handling and handshakes are built from. No OpenSSL type leaves this header; everything
// fallible returns Result.
//
// Aes256GcmContext holds OpenSSL cipher contexts, which are not thread-safe: each thread
// keeps its own context and never hands it to another thread while in use.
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

// Overwrites secrets so that they do not linger in memory.
void SecureZero(std::span<uint8_t> bytes);

// Equality that takes the same time wherever the inputs differ; unequal sizes are unequal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// SHA-256 of the concatenation of `parts`.
Bytes32 Sha256(ByteParts parts);

// Lower-case hex of SHA-256 over the bytes.
std::string Sha256Hex(std::span<const uint8_t> data);

// HMAC-SHA-256 keyed with `key` over the concatenation of `parts`.
Bytes32 HmacSha256(std::span<const uint8_t> key, ByteParts parts);

// HKDF-SHA-256 (RFC 5869): extract with `salt` (empty means no salt), expand with `info`
// into all of `out` (at most 255 * 32 bytes).
Result<void> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out);

// X25519 (RFC 7748).
struct X25519KeyPair {
  Bytes32 private_key;
  Bytes32 public_key;
};
Result<X25519KeyPair> X25519Generate();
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

  // Replaces the key, keeping the OpenSSL contexts.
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
