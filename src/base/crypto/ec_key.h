// An ECDSA key on P-256 as ACME accounts and certificate requests use it: generated or read
// from PEM, written as PEM, its public point for a JWK, and ES256 signatures in the raw
// r||s form of JOSE. No OpenSSL type leaves this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/result.h"

namespace tavelo::base {

class EcP256Key {
 public:
  static Result<EcP256Key> Generate();
  // The first private key in `pem`; fails when there is none or it is not a P-256 key.
  static Result<EcP256Key> FromPem(std::string_view pem);
  EcP256Key(EcP256Key&&) noexcept;
  EcP256Key& operator=(EcP256Key&&) noexcept;
  ~EcP256Key();

  // PKCS #8 "PRIVATE KEY" PEM.
  std::string ToPem() const;
  // The public point's affine coordinates, big-endian and padded to 32 bytes.
  Bytes32 PublicX() const;
  Bytes32 PublicY() const;
  // ES256 over `message`: ECDSA with SHA-256, r and s as 32 big-endian bytes each.
  Result<std::array<uint8_t, 64>> SignEs256(std::span<const uint8_t> message) const;

 private:
  struct State;
  explicit EcP256Key(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavelo::base
