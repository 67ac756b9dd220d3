/*
 * Adapts the host router's status to the reading type of core, through a lambda that copies the
 * LAN-exit fields on each call.
 */
#include "control/router_lan_exit_source.h"

namespace tavelo::control {

core::RouterLANExitSource RouterLANExitSourceOf(const Router* router) {
  return [router]() -> std::optional<core::RouterLANExitReading> {
    if (router == nullptr) return std::nullopt;
    // One copy of the status feeds the whole reading, so the fields below all come from the same
    // Status call.
    const RouterStatus s = router->Status();
    core::RouterLANExitReading r;
    r.enabled = s.IsRouterLANExitEnabled;
    r.state = s.RouterLANExitState;
    r.reason = s.RouterLANExitReason;
    r.policy_version = s.RouterLANExitPolicyVersion;
    r.policy_hash = s.RouterLANExitPolicyHash;
    r.gateway_id = s.RouterLANExitGatewayID;
    r.gateway_ip = s.RouterLANExitGatewayIP;
    for (const auto& g : s.RouterLANExitGateways) r.gateways.push_back({g.peer_id, g.mesh_ipv4});
    return r;
  };
}

}  // namespace tavelo::control
