#include "ssh/remote_ssh_heartbeat.h"

namespace tavelo::ssh {

void applyRemoteSSHConfig(remoteSSHRuntime* runtime, const control::HeartbeatResponse& reply) {
  if (runtime) runtime->ApplyConfig(reply.remote_ssh);
}

control::SSHCARotationFn sshcaRotationCallback(const SSHCAPin& pin, std::string coordinator_url) {
  return [&pin, url = std::move(coordinator_url)](std::string_view key_line, int64_t rotation_id) {
    return pin.applySSHCARotation(url, key_line, rotation_id);
  };
}

}  // namespace tavelo::ssh
