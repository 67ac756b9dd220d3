// inertRouter: the host router start-up holds until the Linux router exists. It changes
// nothing on the host and runs no program; every request that would need the host's route
// tables is refused and shows in Status as "error" with the reason kHostRouterUnavailable,
// so the heartbeat reports the node's real state. Made by start-up; called by the heartbeat,
// the ACL sync, the route decisions and the relay manager through control::Router.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "control/host_router.h"

namespace tavelo::routing {

inline constexpr std::string_view kHostRouterUnavailable = "host router not available";

class inertRouter final : public control::Router {
 public:
  inertRouter() = default;
  inertRouter(const inertRouter&) = delete;
  inertRouter& operator=(const inertRouter&) = delete;

  // The exit-node role fails with "enable exit node: host router not available" (state
  // "error"); a gateway fails with "enable redirection: ..." carrying kRouterToolMissing,
  // which the heartbeat reads as redirection unavailable on this host. Neither role asked:
  // state "disabled", success.
  Result<void> ApplyConfig(std::stop_token stop, bool is_exit_node, bool masquerade,
                           const std::string& gateway_mesh_ip,
                           const std::vector<std::string>& exclude_ips) override;
  // An empty list succeeds (nothing to install); any route fails, so the caller retries.
  Result<void> ApplyLANRoutes(std::stop_token stop,
                              const std::vector<control::LANRoute>& routes) override;
  // None: state "disabled". A ready configuration with a gateway fails (state "error");
  // one that is not ready records its own state and reason, as the coordinator sent them.
  Result<void> ApplyRouterLANExit(
      std::stop_token stop,
      const std::optional<control::RouterLANExitAgentConfig>& config) override;
  Result<void> Close() override { return {}; }
  void SetCommandRunner(std::shared_ptr<base::CommandRunner> runner) override;
  control::RouterStatus Status() const override;

 private:
  mutable std::mutex mu_;  // guards status_ and runner_
  control::RouterStatus status_;
  // Stored as every router stores it; this one never runs it.
  std::shared_ptr<base::CommandRunner> runner_;
};

}  // namespace tavelo::routing
