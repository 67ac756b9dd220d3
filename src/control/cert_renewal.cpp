/*
 * Decides when the node's mesh certificate must be replaced and applies what the coordinator sends
 * back. CertNeedsRenewal looks at the remaining lifetime before a beat; ApplyRenewalReply then
 * handles the answer to a renewal beat, and ApplyNormalBeatTrust the answer to a normal one. No
 * state is held between calls: the certificate and bundle files are read afresh, so a change on
 * disk counts at the next call. Write failures are logged and show up, if at all, in the returned
 * status, and a null logger just silences them.
 */
#include "control/cert_renewal.h"

#include "base/crypto/x509_cert.h"
#include "base/file.h"
#include "base/text.h"
#include "core/mesh_cert_files.h"
#include "core/pem_bundle.h"
#include "metrics/metric_family.h"

namespace tavelo::control {

namespace {

using std::chrono::system_clock;

// Seconds from `now` to `end`, exact to the nanosecond without overflowing for far ends.
double SecondsLeft(std::chrono::sys_seconds end, system_clock::time_point now) {
  // The difference is taken in whole seconds, because a 64-bit nanosecond count spans only about
  // 292 years. With `now` at 100.25 s and `end` at 160 s, `whole` is 100 and `frac` 0.25, which
  // gives 60 - 0.25 = 59.75.
  auto whole = std::chrono::floor<std::chrono::seconds>(now);
  double frac = std::chrono::duration<double>(now - whole).count();
  return double((end - whole).count()) - frac;
}

}  // namespace

bool CertNeedsRenewal(std::string_view cert_path, system_clock::time_point now) {
  if (cert_path.empty()) return false;
  auto cert = base::ReadFirstCertificateFile(std::string(cert_path));
  if (!cert || !cert->not_after_seconds()) return true;
  // The limit is 6 h = 21600 s and the comparison is strict: exactly 21600 s left is still enough,
  // 21599.5 s asks for a renewal.
  return SecondsLeft(*cert->not_after_seconds(), now) <
         double(std::chrono::seconds(kCertRenewalThreshold).count());
}

void RecordCertExpiryDays(std::string_view cert_path, metrics::GaugeVec* expiry_days,
                          std::string_view component, system_clock::time_point now) {
  if (expiry_days == nullptr || cert_path.empty()) return;
  auto cert = base::ReadFirstCertificateFile(std::string(cert_path));
  if (!cert || !cert->not_after_seconds()) return;
  // Seconds become fractional days: 129600 s left is set as 1.5.
  expiry_days->Set({{"component", std::string(component)}},
                   SecondsLeft(*cert->not_after_seconds(), now) / 3600.0 / 24.0);
}

void RecordCertRenewal(metrics::HistogramVec* renewal_duration, std::string_view component,
                       std::string_view status, std::chrono::nanoseconds duration) {
  if (renewal_duration == nullptr) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // Whole seconds and the remainder are converted apart: 1500000000 ns gives 1 s plus 500000000 /
  // 1e9, so 1.5.
  double value = double(secs.count()) + double((duration - secs).count()) / 1e9;
  renewal_duration->Observe(
      {{"component", std::string(component)}, {"status", std::string(status)}}, value);
}

std::string_view ApplyRenewalReply(const HeartbeatResponse& reply, const MeshCertSettings& files,
                                   base::StructuredLogger* log, std::string_view node_id) {
  if (!reply.mesh_cert.empty() && !reply.mesh_key.empty()) {
    if (files.cert_path.empty() || files.key_path.empty() || files.ca_path.empty()) {
      return kRenewalSuccess;
    }
    // Material that cannot serve as a TLS identity would replace a working pair with a
    // broken one; it is refused and the next renewal beat asks again.
    if (auto ok = base::CheckKeyMatchesCertificate(reply.mesh_cert, reply.mesh_key); !ok) {
      if (log) {
        log->Error("cert_write_error",
                   {{"error", ok.error().wrap("renewed certificate rejected")}});
      }
      return kRenewalError;
    }
    // The CA bundle is updated before the pair, so the new CA is normally in place by the time the
    // new certificate is. A failed bundle update does not stop the pair from being written, but
    // either failure turns the status into an error.
    bool failed = false;
    if (!reply.mesh_ca_cert.empty()) {
      if (auto r = core::UpdateTrustBundleFile(files.ca_path, reply.mesh_ca_cert); !r) {
        failed = true;
        if (log) {
          log->Error("mesh_ca_cert_write_failed", {{"error", r.error()}, {"path", files.ca_path}});
        }
      }
    }
    if (auto r = core::WriteMeshCertPair(files.cert_path, reply.mesh_cert, files.key_path,
                                         reply.mesh_key);
        !r) {
      failed = true;
      if (log) log->Error("cert_write_error", {{"error", r.error()}});
    }
    if (failed) return kRenewalError;
    if (log) log->Info("cert_renewed", {{"node_id", std::string(node_id)}});
    return kRenewalSuccess;
  }
  // Reached only when the reply lacks the certificate or the key; a reply carrying both is applied
  // even if it also gives a refusal reason.
  if (!reply.renew_refused_reason.empty()) {
    if (log) {
      log->Warn("cert_renew_refused",
                {{"node_id", std::string(node_id)},
                 {"reason", reply.renew_refused_reason},
                 {"hint",
                  "operator: re-enroll this node, or arm --trust-remediation-until on "
                  "the coordinator"}});
    }
    return kRenewalRefused;
  }
  return kRenewalNoMaterial;
}

bool OnDiskBundleCoversResponseCA(std::string_view on_disk_path, std::string_view response_pem) {
  if (on_disk_path.empty()) return true;
  // A missing or blank bundle counts as covered, so a normal beat does not start a bundle from
  // nothing; ApplyRenewalReply updates the file without asking here.
  auto text = base::ReadFile(on_disk_path);
  if (!text || base::TrimSpace(*text).empty()) return true;
  return core::BundleContainsAllCerts(*text, response_pem);
}

bool CertIssuerStale(std::string_view cert_path, std::string_view current_ca_pem) {
  auto cert = base::ReadFirstCertificateFile(std::string(cert_path));
  if (!cert) return true;
  auto cas = core::ParsePEMCertificates(current_ca_pem);
  if (!cas || cas->empty()) return false;
  for (const auto& ca : *cas) {
    // When both key identifiers are present they alone decide for this CA, and the `continue`
    // skips the name test. A CA that kept its name but changed its key therefore does not pass as
    // the issuer. Names are compared, as DER bytes, only when either identifier is absent.
    if (cert->authority_key_id() && ca.subject_key_id()) {
      if (*cert->authority_key_id() == *ca.subject_key_id()) return false;
      continue;
    }
    if (ca.subject_der() == cert->issuer_der()) return false;
  }
  return true;
}

bool ApplyNormalBeatTrust(const HeartbeatResponse& reply, const MeshCertSettings& files,
                          base::StructuredLogger* log, std::string_view node_id,
                          const SSHCARotationFn& rotate_ssh_ca) {
  if (!reply.mesh_ca_cert.empty() && !files.ca_path.empty() &&
      !OnDiskBundleCoversResponseCA(files.ca_path, reply.mesh_ca_cert)) {
    if (log) {
      log->Info("mesh_ca_rotated_detected",
                {{"hint",
                  "coordinator returned mesh CA cert(s) not on disk; merging into on-disk trust "
                  "bundle"},
                 {"node_id", std::string(node_id)}});
    }
    // A failed merge is only logged; the steps below still run, since the issuer check uses the
    // CAs of the reply and not the bundle on disk.
    if (auto r = core::UpdateTrustBundleFile(files.ca_path, reply.mesh_ca_cert); !r) {
      if (log) {
        log->Error("mesh_ca_bundle_merge_failed", {{"error", r.error()}, {"path", files.ca_path}});
      }
    } else if (log) {
      log->Info("mesh_ca_bundle_merged", {{"path", files.ca_path}});
    }
  }
  bool stale = false;
  if (!reply.mesh_ca_cert.empty() && !files.cert_path.empty()) {
    stale = CertIssuerStale(files.cert_path, reply.mesh_ca_cert);
    if (stale && log) {
      log->Info("cert_issuer_stale_detected",
                {{"hint",
                  "on-disk mesh cert was signed by a CA that is not the coordinator's current "
                  "CA; requesting renewal"},
                 {"node_id", std::string(node_id)}});
    }
  }
  // An empty std::function tests false here; calling it would throw. The callback's result is not
  // used and does not affect the return value.
  if (!reply.sshca_pubkey.empty() && rotate_ssh_ca) {
    rotate_ssh_ca(reply.sshca_pubkey, reply.sshca_rotation_id);
  }
  return stale;
}

}  // namespace tavelo::control
