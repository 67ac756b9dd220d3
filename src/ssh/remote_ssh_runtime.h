// The agent's own SSH server: listens on 127.0.0.1:22022 only (the mesh reaches it through
// the service bridge), accepts a user certificate signed by the pinned SSH CA or a gateway
// key that the coordinator pushed, and gives each session a login shell on a pseudo-terminal.
// Start-up builds, starts and closes it; the heartbeat's remote SSH section
// (remote_ssh_heartbeat) calls `ApplyConfig` with the reply's "remote_ssh" section and
// `AugmentCapabilities` while it assembles each heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/unique_fd.h"
#include "control/coordinator_records.h"
#include "core/capabilities.h"
#include "core/config/config.h"
#include "ssh/account_gate.h"
#include "ssh/ssh_key.h"
#include "ssh/sshca_pin.h"

namespace tavelo::ssh {

class SshServerConfig;
class SshServerConnection;

inline constexpr int remoteSSHDefaultPort = 22022;
inline constexpr std::chrono::seconds remoteSSHHandshakeTimeout{15};
inline constexpr int remoteSSHMaxConnections = 32;
inline constexpr int remoteSSHMaxSessions = 8;
inline constexpr int remoteSSHMaxAuthFailures = 3;

// Where the host key lives: the store folder, else the identity's folder, else $TMPDIR/tavelo.
std::filesystem::path remoteSSHHostKeyPath(const core::Config& cfg);

// A server that was enabled but cannot start ends the process like a fatal line: the error
// line "remote_ssh_start_failed", a "FATAL: ..." line on standard error (the only output of
// start-up outside the log), then status 1 at once, without clean-ups.
[[noreturn]] void exitOnRemoteSSHStartFailure(const Error& err, base::StructuredLogger& log);

class remoteSSHRuntime {
 public:
  struct Options {
    std::filesystem::path pin_path{agentSSHCAPubkeyFile};
    std::chrono::milliseconds handshake_timeout{remoteSSHHandshakeTimeout};
  };

  // None when remote SSH is off or no user is allowed.
  static std::unique_ptr<remoteSSHRuntime> newRemoteSSHRuntime(const core::Config& cfg,
                                                               base::StructuredLogger* logger);
  static std::unique_ptr<remoteSSHRuntime> newRemoteSSHRuntime(const core::Config& cfg,
                                                               base::StructuredLogger* logger,
                                                               Options options);
  ~remoteSSHRuntime();
  remoteSSHRuntime(const remoteSSHRuntime&) = delete;
  remoteSSHRuntime& operator=(const remoteSSHRuntime&) = delete;

  // Loads the host key and the CA pin, listens on 127.0.0.1:22022 and starts accepting.
  // The mesh addresses play no part: the server binds loopback only.
  Result<void> Start(std::stop_token ctx, std::string_view mesh_ip, std::string_view mesh_ipv6);
  // Stops accepting and ends live sessions (their processes are hung up) before returning.
  Result<void> Close();
  void ApplyConfig(const std::optional<control::RemoteSSHAgentConfig>& config);
  // Fills the remote SSH fields of the capability report.
  void AugmentCapabilities(core::AgentCapabilities& caps) const;

  // The key check and account gate of each login (called on connection tasks).
  Result<void> authorizePublicKey(std::string_view user, std::string_view key_type,
                                  std::span<const uint8_t> key_blob) const;
  Result<remoteSSHUser> authorizeUser(std::string_view user) const;

  bool tryAcquireSessionSlot();
  void releaseSessionSlot();
  base::StructuredLogger* logger() const { return logger_; }

 private:
  remoteSSHRuntime(const core::Config& cfg, base::StructuredLogger* logger, Options options,
                   AllowList allowed);
  Result<std::string> loadOrCreateRemoteSSHHostKey();
  void acceptLoop(std::stop_token stop, int listen_fd);
  // Owns the connection (and its socket) until the client is gone and its sessions ended.
  void handleConn(std::stop_token stop, std::unique_ptr<SshServerConnection> conn,
                  std::string remote, std::string local);
  bool tryAcquireConnectionSlot();
  void releaseConnectionSlot();

  const core::Config cfg_;
  base::StructuredLogger* const logger_;
  const Options options_;
  const int port_ = remoteSSHDefaultPort;
  const AllowList config_allowed_;  // the local setting

  mutable std::shared_mutex mu_;  // guards every field down to listeners_
  bool started_ = false;
  bool closed_ = false;
  AllowList allowed_;
  std::map<std::string, SshPublicKey> authorized_keys_;  // fingerprint -> gateway key
  std::vector<std::string> authorized_key_lines_;
  std::vector<std::string> authorized_key_fingerprints_;
  std::chrono::system_clock::time_point authorized_keys_updated_at_{};
  std::optional<PinnedSSHCA> sshca_;
  std::string host_public_key_;
  std::vector<int> listeners_;

  std::shared_ptr<SshServerConfig> server_;  // set once by Start
  std::atomic<int> conn_slots_used_{0};
  std::atomic<int> session_slots_used_{0};
  std::stop_source stop_;  // ends the accept task and the connections at Close
  base::TaskGroup tasks_;  // accept task and connection tasks
};

}  // namespace tavelo::ssh
