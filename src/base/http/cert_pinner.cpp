/*
 * Builds HTTPS client options that trust the certificates of one CA file. New reads the file once
 * and keeps the pool and the hash as text, so the file is not needed again when clients are made.
 */
#include "base/http/cert_pinner.h"

#include <utility>

#include "base/crypto/pem.h"
#include "base/crypto/x509_cert.h"
#include "base/file.h"

namespace tavelo::base {

Result<CertificatePinner> CertificatePinner::New(const std::filesystem::path& ca_path) {
  if (ca_path.empty()) return fail("CA certificate path is required for certificate pinning");
  auto read = ReadFile(ca_path);
  if (!read) return fail(read.error(), "read CA certificate");
  const std::string& data = *read;

  CertificatePinner p;
  // Blocks that do not parse as certificates add nothing, so an empty pool means that none did.
  for (const auto& cert : ParsePemCertificatesLenient(data)) p.pool_pem_ += cert.ToPem();
  if (p.pool_pem_.empty()) return fail("failed to parse CA certificate");
  // The search restarts from the top of the file, independent of the pool.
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
  // The timeout is set on a fresh copy of the options, so clients can differ.
  CurlClientOptions options = CreateHTTPTransport();
  options.timeout = timeout;
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace tavelo::base
