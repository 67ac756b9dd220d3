// The host's own sections of each heartbeat: the advertised endpoints (core's resolver with
// the public address the STUN prober learned), the node statistics, the capability report and
// the host inventory, read from the real host. Start-up builds one and hands it to the
// heartbeat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/heartbeat_sections.h"
#include "core/config/config.h"

namespace tavelo::control {

class hostCollectors final : public HostSection {
 public:
  // `cfg` is copied; `public_ip` may be null (no public address is advertised).
  hostCollectors(core::Config cfg, const PublicIPSource* public_ip);

  std::optional<std::vector<std::string>> Endpoints() override;
  NodeStats Stats() override;
  core::AgentCapabilities Capabilities(std::string_view local_mesh_ipv6) override;
  std::optional<CollectedInventory> Inventory(std::string_view local_mesh_ipv6) override;

 private:
  const core::Config cfg_;
  const PublicIPSource* const public_ip_;
};

}  // namespace tavelo::control
