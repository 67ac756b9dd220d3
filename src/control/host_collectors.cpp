/*
 * Answers the heartbeat's questions about the host by passing each one to a collector function,
 * adding only the stored configuration and the optional public address source, and keeps no result
 * from one call to the next.
 */
#include "control/host_collectors.h"

#include "control/node_inventory.h"
#include "core/advertised_endpoints.h"

namespace tavelo::control {

hostCollectors::hostCollectors(core::Config cfg, const PublicIPSource* public_ip)
    : cfg_(std::move(cfg)), public_ip_(public_ip) {}

std::optional<std::vector<std::string>> hostCollectors::Endpoints() {
  core::EndpointSources sources;
  // The resolver gets a callback, so the address is fetched when asked for; a null source leaves
  // it unset.
  if (public_ip_ != nullptr) sources.public_ip = [p = public_ip_] { return p->PublicIP(); };
  return core::resolveEndpoints(cfg_, sources);
}

NodeStats hostCollectors::Stats() { return CollectNodeStats(); }

core::AgentCapabilities hostCollectors::Capabilities(std::string_view local_mesh_ipv6) {
  // The list holds the address also when it is empty; only its first entry counts.
  return core::CollectCapabilities(cfg_, std::vector<std::string>{std::string(local_mesh_ipv6)});
}

std::optional<CollectedInventory> hostCollectors::Inventory(std::string_view local_mesh_ipv6) {
  return CollectInventoryForHeartbeat(local_mesh_ipv6);
}

}  // namespace tavelo::control
