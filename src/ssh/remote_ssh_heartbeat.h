// The SSH steps of the heartbeat reply, for the heartbeat loop to call after each successful
// beat: the "remote_ssh" section goes to the runtime, and an SSH CA key with its rotation id
// to the pin (through the certificate-renewal step's rotation callback).
#pragma once

#include <string>

#include "control/cert_renewal.h"
#include "control/coordinator_records.h"
#include "ssh/remote_ssh_runtime.h"
#include "ssh/sshca_pin.h"

namespace tavelo::ssh {

// With a runtime, hands it the reply's "remote_ssh" section (possibly none).
void applyRemoteSSHConfig(remoteSSHRuntime* runtime, const control::HeartbeatResponse& reply);

// The rotation callback for `ApplyRenewalOrRotation`; `pin` must outlive it.
control::SSHCARotationFn sshcaRotationCallback(const SSHCAPin& pin, std::string coordinator_url);

}  // namespace tavelo::ssh
