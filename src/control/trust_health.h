// The trust-health report: which CAs the node trusts, which CA issued its mesh certificate,
// when that certificate expires and which SSH CA rotation is pinned. The heartbeat loop
// builds one every tick and stores it in the TrustHealthHolder that start-up owns;
// the coordinator client reads the holder, through the source start-up gives it, when it
// builds a heartbeat request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/x509_cert.h"

namespace tavelo::control {

struct TrustHealthReport {
  std::string cert_issuer_id;
  std::vector<std::string> bundle_ca_ids;
  int64_t sshca_pin_rotation_id = 0;
  int64_t cert_not_after_unix = 0;

  // Every key left out when empty or 0.
  std::string ToJson() const;
};

// Reads the bundle (`mesh-ca-cert`) and the certificate (`mesh-cert`) afresh; the pin file's
// rotation number comes from the SSH CA pin reader. Nothing when every field is empty.
std::optional<TrustHealthReport> CollectTrustHealthReport(std::string_view ca_path,
                                                          std::string_view cert_path,
                                                          int64_t sshca_pin_rotation_id);

// The current report: replaced whole by the heartbeat loop, read by any task building a
// heartbeat request. A stored report is never changed, so readers share it.
class TrustHealthHolder {
 public:
  void SetCurrentTrustHealthReport(std::optional<TrustHealthReport> report);
  // Nothing until the first store, and nothing again after storing nothing.
  std::shared_ptr<const TrustHealthReport> CurrentTrustHealthReport() const;

 private:
  mutable std::shared_mutex mu_;  // guards current_
  std::shared_ptr<const TrustHealthReport> current_;
};

// Sorted identifiers of the bundle's CAs; empty when the file cannot be read or parsed.
std::vector<std::string> BundleCAIdentifiers(std::string_view bundle_path);
// The issuing CA's identifier when the bundle holds it, else "aki:..." or "issuer:...".
std::string CertIssuerIdentifier(const base::X509Certificate& cert, std::string_view bundle_path);
// Hex SHA-256 of the certificate's SubjectPublicKeyInfo; "" without one.
std::string CAIdentifier(const base::X509Certificate& cert);

}  // namespace tavelo::control
