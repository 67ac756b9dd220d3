// The heartbeat's remote SSH section: the SSH server's capability fields, the reply's
// "remote_ssh" section for the server, and the reply's SSH CA key with its rotation id for the
// pin. Start-up builds one (with the server when remote SSH is on) and hands it to the
// heartbeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/coordinator_records.h"
#include "control/heartbeat_sections.h"
#include "core/capabilities.h"
#include "ssh/remote_ssh_runtime.h"
#include "ssh/sshca_pin.h"

namespace tavelo::ssh {

class remoteSSHHeartbeat final : public control::RemoteSSHSection {
 public:
  // `runtime` may be null (remote SSH off): its capability fields and settings are then left
  // alone. `runtime` and `pin` must outlive this object.
  remoteSSHHeartbeat(remoteSSHRuntime* runtime, const SSHCAPin& pin, std::string coordinator_url);

  void AugmentCapabilities(core::AgentCapabilities& caps) const override;
  void ApplyRemoteSSH(const std::optional<control::RemoteSSHAgentConfig>& section) override;
  // The pin's rotation check against the coordinator's URL.
  bool RotateSSHCA(std::string_view key_line, int64_t rotation_id) override;

 private:
  remoteSSHRuntime* const runtime_;
  const SSHCAPin& pin_;
  const std::string coordinator_url_;
};

}  // namespace tavelo::ssh
