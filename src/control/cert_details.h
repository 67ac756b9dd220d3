// The X.509 facts the renewal checks and the trust-health report compare: validity end,
// key identifiers, issuer and subject names and the public key, read from DER; and the test
// that a private key belongs to a certificate. The OpenSSL adapter for these: no X509 or
// EVP_PKEY object leaves cert_details.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavelo::control {

struct CertDetails {
  std::chrono::sys_seconds not_after{};
  bool has_not_after = false;
  std::optional<std::vector<uint8_t>> authority_key_id;
  std::optional<std::vector<uint8_t>> subject_key_id;
  std::vector<uint8_t> issuer_der;   // DER of the issuer name
  std::vector<uint8_t> subject_der;  // DER of the subject name
  std::vector<uint8_t> spki_der;     // DER of the SubjectPublicKeyInfo

  static Result<CertDetails> FromDer(std::span<const uint8_t> der);
};

// The first PEM block of `pem` parsed as a certificate: an error when there is no block,
// or when that first block is not a certificate (whatever follows it).
Result<CertDetails> FirstPemCertificate(std::string_view pem);
// The same for a file's content.
Result<CertDetails> ReadFirstCertificateFile(const std::filesystem::path& path);

// Succeeds when `key_pem` holds a private key whose public half is the key of the first
// certificate in `cert_pem`.
Result<> CheckKeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tavelo::control
