// The seam between the heartbeat and the components whose data it reports or whose settings
// its reply carries. Each interface is implemented where its data lives: the host's own
// figures by control (`hostCollectors`), the exposure mode by access (`exposureRuntime`),
// remote SSH by ssh (`remoteSSHHeartbeat`), the peer directory and route statistics by
// routing (`PeerRegistry`, `peerRouter`), the public address by routing's STUN prober. The
// host router is `Router` (host_router.h). Start-up hands the heartbeat one object per
// section; a section it does not hand over is left out of the beat.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/coordinator_records.h"
#include "control/node_inventory.h"
#include "control/node_stats.h"
#include "core/capabilities.h"

namespace tavelo::control {

// What the node reports of its own host.
class HostSection {
 public:
  virtual ~HostSection() = default;
  // Advertised QUIC endpoints; none sends "endpoints": null.
  virtual std::optional<std::vector<std::string>> Endpoints() = 0;
  // A new statistics record, capabilities, exposure and routes still empty.
  virtual NodeStats Stats() = 0;
  // The capability report; the beat then adds the router's and the SSH runtime's fields.
  virtual core::AgentCapabilities Capabilities(std::string_view local_mesh_ipv6) = 0;
  // The host inventory, asked only when due; none means "try again next beat".
  virtual std::optional<CollectedInventory> Inventory(std::string_view local_mesh_ipv6) = 0;
};

// The node's public IPv4 address as last learned, "" while unknown.
class PublicIPSource {
 public:
  virtual ~PublicIPSource() = default;
  virtual std::string PublicIP() const = 0;
};

// The exposure mode of the public interface.
class ExposureSection {
 public:
  virtual ~ExposureSection() = default;
  // The statistics' "exposure" record for the exit node selected by the last reply.
  virtual RawJson ExposureStatus(std::string_view selected_exit_node_id) const = 0;
  // Applies the reply's exposure record with the selected exit node.
  virtual Result<void> ApplyExposure(std::stop_token stop, const PeerExposureAgentConfig& config,
                                     std::string_view selected_exit_node_id) = 0;
  // Strict mesh-only must wait for its exit route: records the mode as pending.
  virtual void MarkPending(std::string_view mode, std::string_view selected_exit_node_id,
                           std::string_view reason) = 0;
};

// The node's SSH server and SSH CA pin.
class RemoteSSHSection {
 public:
  virtual ~RemoteSSHSection() = default;
  // Fills the remote SSH fields of the capability report.
  virtual void AugmentCapabilities(core::AgentCapabilities& caps) const = 0;
  // Applies the reply's "remote_ssh" section (possibly none).
  virtual void ApplyRemoteSSH(const std::optional<RemoteSSHAgentConfig>& section) = 0;
  // Pins the reply's SSH CA key under its rotation id; true when the pin changed.
  virtual bool RotateSSHCA(std::string_view key_line, int64_t rotation_id) = 0;
};

// The per-peer route statistics, the statistics' "mesh_routes".
class MeshRoutesSection {
 public:
  virtual ~MeshRoutesSection() = default;
  // One JSON record per peer route.
  virtual std::vector<RawJson> MeshRoutes() = 0;
};

// What the reply steps read of the peer directory.
class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  // The peer's mesh IPv4 address, "" when unknown.
  virtual std::string IPForID(std::string_view id) const = 0;
  virtual std::vector<std::string> AllMeshIPs() const = 0;
  // The peer's advertised endpoints; none when the address is unknown.
  virtual std::optional<std::vector<std::string>> EndpointsForIP(std::string_view ip) const = 0;
};

}  // namespace tavelo::control
