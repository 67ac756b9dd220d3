// ML-KEM-768 (FIPS 203): the post-quantum half of the hybrid session's key agreement.
// The client side generates a key pair and decapsulates the server's ciphertext; the
// server side encapsulates to the client's encapsulation key. SHA3 and SHAKE come from the
// crypto adapter; the lattice arithmetic is here. Decapsulation runs in constant time with
// respect to the decapsulation key and the ciphertext's validity (implicit rejection).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/crypto.h"
#include "base/result.h"

namespace tavelo::dataplane::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

// The decapsulation key is wiped when the pair goes away.
struct KeyPair {
  std::array<uint8_t, kEncapsulationKeySize> ek;
  std::array<uint8_t, kDecapsulationKeySize> dk;
  ~KeyPair();
};

struct Encapsulation {
  std::array<uint8_t, kCiphertextSize> ciphertext;
  std::array<uint8_t, kSharedSecretSize> shared_secret;
};

// A fresh key pair from `random`; a failed draw is returned.
Result<KeyPair> KeyGen(base::RandomSource& random = base::SystemRandom());

// The key pair determined by the seeds d and z (ML-KEM.KeyGen_internal).
KeyPair KeyGenDeterministic(std::span<const uint8_t, kSeedSize> d,
                            std::span<const uint8_t, kSeedSize> z);

// A shared secret and its ciphertext for `ek`, with fresh randomness from `random`. Fails
// when `ek` has the wrong size or holds a coefficient that is not reduced modulo q, or when
// the draw fails.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek,
                                  base::RandomSource& random = base::SystemRandom());

// As Encapsulate, with the message m given (ML-KEM.Encaps_internal).
Result<Encapsulation> EncapsulateDeterministic(std::span<const uint8_t> ek,
                                               std::span<const uint8_t, kSeedSize> m);

// The shared secret inside `ct`. A ciphertext that does not re-encrypt to itself yields
// the implicit-rejection secret derived from dk's z and ct, not an error. Fails only for
// wrong sizes or a decapsulation key whose embedded hash of ek does not match.
Result<std::array<uint8_t, kSharedSecretSize>> Decapsulate(std::span<const uint8_t> dk,
                                                           std::span<const uint8_t> ct);

}  // namespace tavelo::dataplane::mlkem768
