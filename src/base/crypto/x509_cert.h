// A parsed X.509 certificate held as its DER bytes plus the fields the agent reads
// (validity, key identifiers, issuer and subject names, public key, DNS names), and the
// test that a private key belongs to a certificate. The OpenSSL adapter for certificates:
// callers never see X509 or EVP_PKEY objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/result.h"

namespace tavelo::base {

class X509Certificate {
 public:
  // Fails with the parser's message when the bytes are not one DER certificate.
  static Result<X509Certificate> FromDer(std::span<const uint8_t> der);

  const std::vector<uint8_t>& der() const { return der_; }
  // The subject key identifier extension's bytes, when the certificate has one.
  const std::optional<std::vector<uint8_t>>& subject_key_id() const { return ski_; }
  // The authority key identifier extension's key identifier, when present.
  const std::optional<std::vector<uint8_t>>& authority_key_id() const { return aki_; }
  std::chrono::system_clock::time_point not_before() const { return not_before_; }
  std::chrono::system_clock::time_point not_after() const { return not_after_; }
  // The validity end in whole seconds, exact for ends past what a system_clock time point
  // holds (such as 9999); nothing when the field does not read as a time.
  const std::optional<std::chrono::sys_seconds>& not_after_seconds() const {
    return not_after_seconds_;
  }
  const std::vector<uint8_t>& issuer_der() const { return issuer_der_; }    // issuer name
  const std::vector<uint8_t>& subject_der() const { return subject_der_; }  // subject name
  const std::vector<uint8_t>& spki_der() const { return spki_der_; }        // SubjectPublicKeyInfo
  const std::vector<std::string>& dns_names() const { return dns_names_; }
  // The basic constraints extension says CA:TRUE.
  bool is_ca() const { return is_ca_; }
  std::string ToPem() const;

 private:
  std::vector<uint8_t> der_;
  std::optional<std::vector<uint8_t>> ski_, aki_;
  std::chrono::system_clock::time_point not_before_{}, not_after_{};
  std::optional<std::chrono::sys_seconds> not_after_seconds_;
  std::vector<uint8_t> issuer_der_, subject_der_, spki_der_;
  std::vector<std::string> dns_names_;
  bool is_ca_ = false;
};

// Every "CERTIFICATE" block of a PEM text that parses; other blocks are skipped.
std::vector<X509Certificate> ParsePemCertificatesLenient(std::string_view pem);

// The first PEM block of `pem` parsed as a certificate: an error when there is no block,
// or when that first block is not a certificate (whatever follows it).
Result<X509Certificate> FirstPemCertificate(std::string_view pem);
// The same for a file's content.
Result<X509Certificate> ReadFirstCertificateFile(const std::filesystem::path& path);

// A certificate signing request for `host` (subject CN and one DNS name), signed with the
// private key in `key_pem`; DER.
Result<std::vector<uint8_t>> MakeCertificateRequest(std::string_view key_pem,
                                                    std::string_view host);

// The TLS-ALPN-01 validation certificate (RFC 8737): self-signed over the key in `key_pem`
// for `host` (subject CN and one DNS name), valid from an hour ago for a day, with the
// critical acmeIdentifier extension holding `key_auth_digest`. PEM.
Result<std::string> MakeAcmeTlsAlpnCertificate(std::string_view key_pem, std::string_view host,
                                               const Bytes32& key_auth_digest);

// Succeeds when `key_pem` holds a private key whose public half is the key of the first
// certificate in `cert_pem`.
Result<> CheckKeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tavelo::base
