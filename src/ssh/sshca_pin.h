// The SSH CA pin: the coordinator's SSH certificate-authority key kept on the node with the
// coordinator's rotation counter. Start-up bootstraps the file once after enrollment (from
// the identity's copy, else fetched from the coordinator), the heartbeat moves it forward
// when a reply carries a higher rotation id, the SSH server reads the key at start and the
// trust-health report reads the rotation id.
//
// The file is only ever replaced by a rename, so readers see the old or the new file whole.
// The key is fetched and rotated only over an https coordinator: over plain http anyone on
// the path could pin their own CA and log in as any allowed user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "control/coordinator_records.h"
#include "control/trust_health.h"
#include "ssh/ssh_key.h"

namespace tavelo::ssh {

inline constexpr std::string_view agentSSHCAPubkeyFile = "/etc/tavelo/agent_sshca_pubkey";
inline constexpr int sshcaBootstrapMaxAttempts = 3;
inline constexpr std::chrono::milliseconds sshcaBootstrapRetryBackoff{500};

struct PinnedSSHCA {
  SshPublicKey key;
  std::string fingerprint;
};

// The stored rotation id: 0 when the file, the "# rotation_id:" line or a non-negative
// number is missing.
int64_t readSSHCARotationID(const std::filesystem::path& path);

// The trust-health report a heartbeat request carries: the heartbeat's latest report with
// the pin's rotation id read afresh from `pin_path`. Nothing while there is no report and no
// rotation id. The coordinator client's trust-health source.
std::optional<control::RawJson> trustHealthWithSSHCAPin(const control::TrustHealthHolder& holder,
                                                        const std::filesystem::path& pin_path);

class SSHCAPin {
 public:
  // Fetches the key text from the coordinator (GET "/v1/system/sshca-pubkey").
  using FetchFn = std::function<Result<std::string>(std::stop_token)>;

  // `logger` may be null: the writer then writes nothing and reports failure.
  SSHCAPin(std::filesystem::path path, base::StructuredLogger* logger)
      : path_(std::move(path)), logger_(logger) {}

  const std::filesystem::path& path() const { return path_; }

  // The pinned key, or none when the file or its key line is missing. Never creates it.
  Result<std::optional<PinnedSSHCA>> loadOrCreateRemoteSSHCAPubkey() const;

  // Replaces the file with `content` (a line feed appended when missing); false when it has
  // no parseable key line or any step fails (each failure is logged).
  bool writeSSHCAContent(std::string content, std::string_view source) const;
  bool writeSSHCAWithRotationID(std::string_view key_line, int64_t rotation_id) const;

  // The bootstrap of start-up: keeps an existing file; else writes the identity's key, else
  // fetches (with retry) and writes with rotation id 0. `fetch` is empty without a client.
  void fetchAndPersistRemoteSSHCAPubkey(std::stop_token stop, std::string_view coordinator_url,
                                        const FetchFn& fetch, std::string_view identity_pubkey,
                                        int64_t identity_rotation_id) const;
  Result<std::string> fetchRemoteSSHCAPubkeyWithRetry(std::stop_token stop,
                                                      const FetchFn& fetch) const;

  // Moves the pin forward when the file is missing or `rotation_id` is above the stored one;
  // only for an https coordinator.
  bool applySSHCARotation(std::string_view coordinator_url, std::string_view key_line,
                          int64_t rotation_id) const;

 private:
  const std::filesystem::path path_;
  base::StructuredLogger* const logger_;
};

}  // namespace tavelo::ssh
