/*
 * Answers router calls by updating a status record or returning an error. ApplyConfig and
 * ApplyRouterLANExit reset status fields before they decide whether to refuse, while
 * ApplyLANRoutes leaves the status as it was. One mutex covers the record and the stored runner,
 * so Status returns a consistent copy.
 */
#include "routing/inert_router.h"

#include "base/text.h"

namespace tavelo::routing {

Result<void> inertRouter::ApplyConfig(std::stop_token, bool is_exit_node, bool,
                                      const std::string& gateway_mesh_ip,
                                      const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  status_.IsExitNodeEnabled = false;
  // The exit-node role is decided first: when it is asked for, the call ends here and the gateway
  // is not looked at.
  if (is_exit_node) {
    status_.ExitNodeState = "error";
    status_.ExitNodeReason = std::string(kHostRouterUnavailable);
    return fail(Error(std::string(kHostRouterUnavailable)), "enable exit node");
  }
  status_.ExitNodeState = "disabled";
  status_.ExitNodeReason.clear();
  status_.IsInternetRedirected = false;
  status_.GatewayIP.clear();
  // A refused gateway shows only in the returned error; the exit-node state set above stays
  // "disabled".
  if (!gateway_mesh_ip.empty()) {
    return fail(Error(std::string(kHostRouterUnavailable), control::kRouterToolMissing),
                "enable redirection");
  }
  return {};
}

Result<void> inertRouter::ApplyLANRoutes(std::stop_token,
                                         const std::vector<control::LANRoute>& routes) {
  if (routes.empty()) return {};
  return fail(Error(std::string(kHostRouterUnavailable)), "apply lan routes");
}

Result<void> inertRouter::ApplyRouterLANExit(
    std::stop_token, const std::optional<control::RouterLANExitAgentConfig>& config) {
  std::lock_guard lock(mu_);
  status_.IsRouterLANExitEnabled = false;
  status_.RouterLANExitGatewayIP.clear();
  status_.RouterLANExitGatewayID.clear();
  status_.RouterLANExitGateways = {};
  status_.RouterLANExitPolicyVersion = 0;
  status_.RouterLANExitPolicyHash.clear();
  if (!config) {
    status_.RouterLANExitState = "disabled";
    status_.RouterLANExitReason.clear();
    return {};
  }
  // Exits come as a list or as one single address; an address of blanks alone counts as none.
  bool has_gateway =
      !config->active_exits.empty() || !base::TrimSpace(config->active_exit_mesh_ipv4).empty();
  if (config->ready && has_gateway) {
    status_.RouterLANExitState = "error";
    status_.RouterLANExitReason = std::string(kHostRouterUnavailable);
    return fail(Error(std::string(kHostRouterUnavailable)), "router lan exit");
  }
  // Also reached by a ready configuration without a gateway, which asks nothing of the host and so
  // succeeds.
  status_.RouterLANExitState = std::string(base::TrimSpace(config->state));
  status_.RouterLANExitReason = std::string(base::TrimSpace(config->reason));
  return {};
}

void inertRouter::SetCommandRunner(std::shared_ptr<base::CommandRunner> runner) {
  std::lock_guard lock(mu_);
  runner_ = std::move(runner);
}

control::RouterStatus inertRouter::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace tavelo::routing
