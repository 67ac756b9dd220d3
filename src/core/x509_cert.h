// A parsed X.509 certificate held as its DER bytes plus the few fields the agent reads
// (validity, subject key identifier, DNS names). The OpenSSL adapter for certificates:
// callers never see X509 objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavelo::core {

class X509Certificate {
 public:
  // Fails with the parser's message when the bytes are not one DER certificate.
  static Result<X509Certificate> FromDer(std::span<const uint8_t> der);

  const std::vector<uint8_t>& der() const { return der_; }
  // The subject key identifier extension's bytes, when the certificate has one.
  const std::optional<std::vector<uint8_t>>& subject_key_id() const { return ski_; }
  std::chrono::system_clock::time_point not_before() const { return not_before_; }
  std::chrono::system_clock::time_point not_after() const { return not_after_; }
  const std::vector<std::string>& dns_names() const { return dns_names_; }
  std::string ToPem() const;

 private:
  std::vector<uint8_t> der_;
  std::optional<std::vector<uint8_t>> ski_;
  std::chrono::system_clock::time_point not_before_{}, not_after_{};
  std::vector<std::string> dns_names_;
};

// Every "CERTIFICATE" block of a PEM text that parses; other blocks are skipped.
std::vector<X509Certificate> ParsePemCertificatesLenient(std::string_view pem);

// Lower-case hex of SHA-256 over the bytes.
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace tavelo::core
