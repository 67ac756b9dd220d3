/*
 * Forwards heartbeat calls: capability fields and settings go to the SSH runtime when there is
 * one, a CA key goes to the pin with the stored coordinator URL.
 */
#include "ssh/remote_ssh_heartbeat.h"

namespace tavelo::ssh {

remoteSSHHeartbeat::remoteSSHHeartbeat(remoteSSHRuntime* runtime, const SSHCAPin& pin,
                                       std::string coordinator_url)
    : runtime_(runtime), pin_(pin), coordinator_url_(std::move(coordinator_url)) {}

void remoteSSHHeartbeat::AugmentCapabilities(core::AgentCapabilities& caps) const {
  if (runtime_) runtime_->AugmentCapabilities(caps);
}

void remoteSSHHeartbeat::ApplyRemoteSSH(
    const std::optional<control::RemoteSSHAgentConfig>& section) {
  if (runtime_) runtime_->ApplyConfig(section);
}

// Does not depend on `runtime_`, so the pin is reached with remote SSH off too.
bool remoteSSHHeartbeat::RotateSSHCA(std::string_view key_line, int64_t rotation_id) {
  return pin_.applySSHCARotation(coordinator_url_, key_line, rotation_id);
}

}  // namespace tavelo::ssh
