// Keeping the node's mesh certificate current from the heartbeat: the renewal decision made
// before each beat, the expiry gauge, applying a renewal reply (renewal beat), and merging
// rotated CAs plus the issuer check on a normal beat. Called by the heartbeat loop; the files
// are those start-up put into the settings (mesh_cert_files).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "control/coordinator_records.h"

namespace tavelo::metrics {
class GaugeVec;
class HistogramVec;
}  // namespace tavelo::metrics

namespace tavelo::control {

// A certificate with less than this left is renewed.
inline constexpr std::chrono::hours kCertRenewalThreshold{6};

// The settings `mesh-ca-cert`, `mesh-cert` and `mesh-key` as start-up left them.
struct MeshCertSettings {
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
};

// Renewal statuses of the renewal-duration histogram.
inline constexpr std::string_view kRenewalSuccess = "success";
inline constexpr std::string_view kRenewalRefused = "refused_epoch";
inline constexpr std::string_view kRenewalNoMaterial = "no_material";
inline constexpr std::string_view kRenewalError = "error";

// Whether the beat must ask for a renewal: never without a certificate path; always when the
// file's first PEM block is missing or not a certificate; else when less than the threshold
// is left (expired included).
bool CertNeedsRenewal(std::string_view cert_path, std::chrono::system_clock::time_point now);

// Sets the expiry gauge of `component` to the days left (negative once expired); a missing
// path, file or certificate leaves it unchanged.
void RecordCertExpiryDays(std::string_view cert_path, metrics::GaugeVec* expiry_days,
                          std::string_view component, std::chrono::system_clock::time_point now);

// Observes the renewal duration in seconds under `component` and `status`.
void RecordCertRenewal(metrics::HistogramVec* renewal_duration, std::string_view component,
                       std::string_view status, std::chrono::nanoseconds duration);

// Applies a successful renewal beat's reply and returns its status. Material is written
// only when the new certificate and key parse and belong together; the key replaces the old
// one together with the certificate, so a failed write leaves the old pair.
std::string_view ApplyRenewalReply(const HeartbeatResponse& reply, const MeshCertSettings& files,
                                   base::StructuredLogger* log, std::string_view node_id);

// Hands the reply's SSH CA key line and rotation id to the SSH CA pin keeper.
using SSHCARotationFn = std::function<bool(std::string_view key_line, int64_t rotation_id)>;

// A successful normal beat: merges CAs of the reply that the bundle lacks, checks whether the
// certificate on disk still comes from one of the reply's CAs (the result is the loop's
// `renewalIssuerStale`), then passes an SSH CA key on to `rotate_ssh_ca` when one is given.
bool ApplyNormalBeatTrust(const HeartbeatResponse& reply, const MeshCertSettings& files,
                          base::StructuredLogger* log, std::string_view node_id,
                          const SSHCARotationFn& rotate_ssh_ca);

// Whether the bundle file already holds every CA of `response_pem`; an unset path, an
// unreadable file or a blank file count as covered.
bool OnDiskBundleCoversResponseCA(std::string_view on_disk_path, std::string_view response_pem);

// Whether the certificate file was issued by none of the CAs in `current_ca_pem`; an
// unreadable certificate is stale, an unusable CA text is not.
bool CertIssuerStale(std::string_view cert_path, std::string_view current_ca_pem);

}  // namespace tavelo::control
