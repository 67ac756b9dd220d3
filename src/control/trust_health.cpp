/*
 * Builds the trust-health report from the CA bundle and the certificate file, turns it into JSON,
 * and keeps the current one for readers on other threads. CollectTrustHealthReport hashes the
 * bundle's public keys, then asks CertIssuerIdentifier to link the certificate to one of those CAs
 * through key identifiers. A file that is missing or does not parse leaves its fields empty rather
 * than failing the report. The holder shares finished reports as const pointers, so its lock
 * covers just the pointer.
 */
#include "control/trust_health.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <shared_mutex>

#include "base/file.h"
#include "base/json/json_writer.h"
#include "core/pem_bundle.h"

namespace tavelo::control {

namespace {

std::optional<std::vector<base::X509Certificate>> ReadBundle(std::string_view path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto certs = core::ParsePEMCertificates(*text);
  if (!certs) return std::nullopt;
  return std::move(*certs);
}

}  // namespace

std::string TrustHealthReport::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  if (!cert_issuer_id.empty()) {
    w.Key("cert_issuer_id");
    w.String(cert_issuer_id);
  }
  if (!bundle_ca_ids.empty()) {
    w.Key("bundle_ca_ids");
    w.BeginArray();
    for (const auto& id : bundle_ca_ids) w.String(id);
    w.EndArray();
  }
  if (sshca_pin_rotation_id != 0) {
    w.Key("sshca_pin_rotation_id");
    w.Int(sshca_pin_rotation_id);
  }
  if (cert_not_after_unix != 0) {
    w.Key("cert_not_after_unix");
    w.Int(cert_not_after_unix);
  }
  w.EndObject();
  return w.Take();
}

std::string CAIdentifier(const base::X509Certificate& cert) {
  if (cert.spki_der().empty()) return "";
  return base::Sha256Hex(cert.spki_der());
}

std::vector<std::string> BundleCAIdentifiers(std::string_view bundle_path) {
  std::vector<std::string> ids;
  auto certs = ReadBundle(bundle_path);
  if (!certs) return ids;
  for (const auto& c : *certs) {
    if (auto id = CAIdentifier(c); !id.empty()) ids.push_back(std::move(id));
  }
  // Sorting makes the list independent of the order in the file, so the same set of CAs gives the
  // same list.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string CertIssuerIdentifier(const base::X509Certificate& cert, std::string_view bundle_path) {
  const auto& aki = cert.authority_key_id();
  if (aki && !bundle_path.empty()) {
    if (auto cas = ReadBundle(bundle_path)) {
      for (const auto& ca : *cas) {
        const auto& ski = ca.subject_key_id();
        // A match yields the same hash form that BundleCAIdentifiers lists, so the issuer can be
        // looked up in bundle_ca_ids directly.
        if (ski && !ski->empty() && *ski == *aki) return CAIdentifier(ca);
      }
    }
  }
  // The prefixes mark a fallback built from what the certificate says about its issuer, keeping it
  // distinct from a bare CA hash.
  if (aki) return "aki:" + base::Sha256Hex(*aki);
  if (!cert.issuer_der().empty()) return "issuer:" + base::Sha256Hex(cert.issuer_der());
  return "";
}

std::optional<TrustHealthReport> CollectTrustHealthReport(std::string_view ca_path,
                                                          std::string_view cert_path,
                                                          int64_t sshca_pin_rotation_id) {
  TrustHealthReport report;
  if (!ca_path.empty()) report.bundle_ca_ids = BundleCAIdentifiers(ca_path);
  if (!cert_path.empty()) {
    // The first certificate in the file is taken as the leaf; later ones do not enter the report.
    if (auto certs = ReadBundle(cert_path); certs && !certs->empty()) {
      const base::X509Certificate& leaf = certs->front();
      report.cert_issuer_id = CertIssuerIdentifier(leaf, ca_path);
      if (const auto& end = leaf.not_after_seconds())
        report.cert_not_after_unix = end->time_since_epoch().count();
    }
  }
  report.sshca_pin_rotation_id = sshca_pin_rotation_id;
  if (report.cert_issuer_id.empty() && report.bundle_ca_ids.empty() &&
      report.sshca_pin_rotation_id == 0) {
    return std::nullopt;
  }
  return report;
}

void TrustHealthHolder::SetCurrentTrustHealthReport(std::optional<TrustHealthReport> report) {
  std::shared_ptr<const TrustHealthReport> next;
  // Built before the lock is taken, so readers do not wait for the allocation; a reader holding
  // the earlier report keeps it alive through its own pointer.
  if (report) next = std::make_shared<const TrustHealthReport>(std::move(*report));
  std::unique_lock lock(mu_);
  current_ = std::move(next);
}

std::shared_ptr<const TrustHealthReport> TrustHealthHolder::CurrentTrustHealthReport() const {
  std::shared_lock lock(mu_);
  return current_;
}

}  // namespace tavelo::control
