// linuxRouter: the one component that changes the host's kernel routing state for the mesh.
// Its jobs: the exit-node role (IPv4 forwarding, masquerade and MSS clamp in the nft tables
// tavelo_nat and tavelo_filter); internet redirection (table 21601, policy rules 102/105/110,
// host routes that keep the control path physical, and the IPv6 shield tavelo_shield); LAN
// routes into the TUN device (table 21602, rules 100); the router-LAN-exit record; and the
// orderly tear-down at Close. Every nft change is one "nft -f -" script, so a table is never
// half-built; only validated interface names and canonical addresses reach nft or ip.
//
// Built by start-up over the TUN name and mesh IPv4 address and closed at the end of the run;
// the heartbeat calls ApplyConfig and ApplyRouterLANExit, the ACL sync ApplyLANRoutes, and
// the packet paths read Status. It writes no log lines: failures go back to the caller.
//
// Locking: `mu_` serialises the operations (each holds it for its whole run, host programs
// and netlink calls included). Status never takes it: every change publishes a new
// immutable status, so a packet never waits for a slow nft.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "control/host_router.h"
#include "routing/host_route_discovery.h"
#include "routing/shared_snapshot.h"

namespace tavelo::routing {

inline constexpr uint32_t taveloRouteTableID = 21601;
inline constexpr uint32_t taveloLANRouteTableID = 21602;
inline constexpr uint32_t taveloLANRulePriority = 100;
inline constexpr uint32_t taveloSourceRulePriority = 102;
inline constexpr uint32_t taveloMainRulePriority = 105;
inline constexpr uint32_t taveloTunnelRulePriority = 110;
inline constexpr uint32_t taveloDefaultRouteMetric = 50;

// Where the router finds the host; tests point these elsewhere.
struct linuxRouterOptions {
  std::filesystem::path ip_forward = "/proc/sys/net/ipv4/ip_forward";
  std::filesystem::path proc_net_route = std::filesystem::path(kProcNetRoute);
  // Where the `ip` program is looked for; empty: $PATH.
  std::string search_path;
};

class linuxRouter final : public control::Router {
 public:
  // `runner` null: the host's, installed at the first command.
  linuxRouter(std::string tun_name, std::string mesh_ip,
              std::shared_ptr<base::CommandRunner> runner = nullptr,
              linuxRouterOptions options = {});
  linuxRouter(const linuxRouter&) = delete;
  linuxRouter& operator=(const linuxRouter&) = delete;

  // The exit-node role first, then the redirection; an unchanged request runs nothing.
  // Errors: "enable exit node: ...", "disable exit node: ...", "enable redirection: ...".
  Result<void> ApplyConfig(std::stop_token stop, bool is_exit_node, bool masquerade,
                           const std::string& gateway_mesh_ip,
                           const std::vector<std::string>& exclude_ips) override;
  // Installs a /32 route and a rule per IPv4 destination; a destination on the control path
  // (the last exclusion list, the host's own addresses, its gateway) is refused with an error
  // after the others are in.
  Result<void> ApplyLANRoutes(std::stop_token stop,
                              const std::vector<control::LANRoute>& routes) override;
  Result<void> ApplyRouterLANExit(
      std::stop_token stop,
      const std::optional<control::RouterLANExitAgentConfig>& config) override;
  // LAN routes, exit node, redirection and the three nft tables, within 5 s; the errors
  // joined one per line. Later operations are refused.
  Result<void> Close() override;
  void SetCommandRunner(std::shared_ptr<base::CommandRunner> runner) override;
  control::RouterStatus Status() const override;

 private:
  Result<std::string> run(std::stop_token stop, std::string_view program,
                          const std::vector<std::string>& args,
                          std::optional<std::string_view> input = std::nullopt);
  Result<void> nftScript(std::stop_token stop, const std::string& script);
  void publish();

  Result<void> enableExitNode(std::stop_token stop, bool masquerade);
  Result<void> disableExitNode(std::stop_token stop);
  Result<void> restoreIPForward();
  Result<void> enableGlobalRedirection(std::stop_token stop, const std::string& gateway,
                                       const std::vector<std::string>& exclude_ips);
  void disableGlobalRedirection(std::stop_token stop);
  void cleanupStaleExcludeRoutes(std::stop_token stop, const std::set<std::string>& installed);
  Result<void> setupPolicyRouting(const std::string& iface);
  void removePolicyRouting();
  void flushTable(uint32_t table);
  Result<void> installIPv6PrivacyShield(std::stop_token stop,
                                        const std::vector<std::string>& exclude_ips);
  void disableLANRoutesLocked();
  void deleteLANRoutePrefix(const std::string& prefix);
  std::set<std::string> controlPathPrefixes() const;

  const std::string tunName_;
  const std::string meshIP_;
  const linuxRouterOptions options_;

  mutable std::mutex mu_;  // serialises the operations; guards everything below
  control::RouterStatus status_;
  std::vector<std::string> excludeRoutes_;  // host routes installed, "a.b.c.d/32"
  std::vector<std::string> excludeInputs_;  // normalised exclusions of the last redirection
  // Normalised IPv4 exclusions of the last ApplyConfig, whether or not redirection is on:
  // the control path a LAN route may not capture.
  std::vector<std::string> controlPath_;
  std::shared_ptr<base::CommandRunner> runner_;
  std::vector<std::string> lanRoutePrefixes_;  // sorted LAN "/32" prefixes installed
  std::string primaryGateway_;
  std::string primaryIface_;
  std::string ipForwardValue_;
  bool hasIPForward_ = false;
  bool masqueradeEnabled_ = false;
  bool closed_ = false;

  sharedSnapshot<control::RouterStatus> published_;  // what Status hands out
};

}  // namespace tavelo::routing
