#include "base/http/cert_pinner.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/crypto/pem.h"
#include "base/crypto/x509_cert.h"

namespace tavelo::base {

Result<CertificatePinner> CertificatePinner::New(const std::filesystem::path& ca_path) {
  if (ca_path.empty()) return fail("CA certificate path is required for certificate pinning");
  std::ifstream in(ca_path, std::ios::binary);
  if (!in) {
    return fail("read CA certificate: open " + ca_path.string() + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();

  CertificatePinner p;
  for (const auto& cert : ParsePemCertificatesLenient(data)) p.pool_pem_ += cert.ToPem();
  if (p.pool_pem_.empty()) return fail("failed to parse CA certificate");
  std::string_view rest = data;
  auto first = DecodePemBlock(rest);
  if (!first) return fail("no PEM block found in CA certificate");
  p.pinned_hash_ = Sha256Hex(first->bytes);
  return p;
}

CurlClientOptions CertificatePinner::CreateHTTPTransport() const {
  return CurlClientOptions{.trusted_roots_pem = pool_pem_, .proxy_from_environment = false};
}

std::unique_ptr<CurlHttpClient> CertificatePinner::CreateHTTPClient(
    std::chrono::milliseconds timeout) const {
  CurlClientOptions options = CreateHTTPTransport();
  options.timeout = timeout;
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace tavelo::base
