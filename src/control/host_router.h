// What the rest of the agent asks of the host router: the interface its Linux implementation
// implements, and the status record it reports. Owned here so
// that the heartbeat and the ACL sync, which sit below routing, can reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/command_runner.h"
#include "base/result.h"
#include "control/coordinator_records.h"
#include "control/sync_records.h"

namespace tavelo::control {

// Tested with Error::is: redirection is unavailable on this host, not failed.
inline constexpr std::string_view kRouterToolMissing = "router_tool_missing";
inline constexpr std::string_view kRouterToolMissingText =
    "router tool unavailable (ip command not found)";

struct RouterStatus {
  bool IsExitNodeEnabled = false;
  std::string ExitNodeState;  // "ready", "disabled", "error" or empty
  std::string ExitNodeReason;
  std::string SelectedExitNodeID;
  bool IsInternetRedirected = false;
  std::string GatewayIP;
  bool IsRouterLANExitEnabled = false;
  std::string RouterLANExitGatewayIP;
  std::string RouterLANExitGatewayID;
  std::vector<RouterLANExitTarget> RouterLANExitGateways;
  int64_t RouterLANExitPolicyVersion = 0;
  std::string RouterLANExitPolicyHash;
  std::string RouterLANExitState;
  std::string RouterLANExitReason;
  bool operator==(const RouterStatus&) const = default;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Result<void> ApplyConfig(std::stop_token stop, bool is_exit_node, bool masquerade,
                                   const std::string& gateway_mesh_ip,
                                   const std::vector<std::string>& exclude_ips) = 0;
  virtual Result<void> ApplyLANRoutes(std::stop_token stop,
                                      const std::vector<LANRoute>& routes) = 0;
  virtual Result<void> ApplyRouterLANExit(
      std::stop_token stop, const std::optional<RouterLANExitAgentConfig>& config) = 0;
  virtual Result<void> Close() = 0;
  virtual void SetCommandRunner(std::shared_ptr<base::CommandRunner> runner) = 0;
  // A copy; safe to read on the packet path.
  virtual RouterStatus Status() const = 0;
};

}  // namespace tavelo::control
