// Certificate pinning for enrollment and a coordinator client given a CA path: HTTPS
// clients that trust only the certificates of one CA file (TLS 1.2 or later, no proxy).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/http/curl_http_client.h"
#include "base/result.h"

namespace tavelo::base {

class CertificatePinner {
 public:
  // Reads every certificate of the file into the pool; the pinned hash is the SHA-256 of
  // the file's first PEM block, whatever its type (kept for display; nothing checks it).
  static Result<CertificatePinner> New(const std::filesystem::path& ca_path);

  // A client on the pinned transport (replies read up to 1 MiB); `timeout` bounds an exchange.
  std::unique_ptr<CurlHttpClient> CreateHTTPClient(std::chrono::milliseconds timeout) const;
  // The pinned transport: the pool as the only roots, no proxy from the environment.
  CurlClientOptions CreateHTTPTransport() const;
  const std::string& GetPinnedHash() const { return pinned_hash_; }

 private:
  std::string pinned_hash_;
  std::string pool_pem_;  // the pool's certificates, re-encoded
};

inline Result<CertificatePinner> NewCertificatePinner(const std::filesystem::path& ca_path) {
  return CertificatePinner::New(ca_path);
}

}  // namespace tavelo::base
