// Applying a successful heartbeat reply to the host, one section after the other, each
// logging its own failure and never stopping the next: the router's exit-node role,
// masquerading and internet redirection with the routes that keep the node's underlay traffic
// off the mesh; the router LAN exit; the exposure mode; the remote SSH settings; and the
// coordinator's commands. Components above this subsystem are reached through the sections
// of heartbeat_sections.h; one that is not given (null) is left alone. Called by the
// heartbeat loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/net/ip_addr.h"
#include "control/command_result_cache.h"
#include "control/coordinator_records.h"
#include "control/heartbeat_sections.h"
#include "control/host_router.h"
#include "core/capabilities.h"
#include "core/config/config.h"

namespace tavelo::control {

// How the exclusion routes resolve names; look-ups have a deadline so one slow resolver
// cannot stall the beat.
struct ExclusionSources {
  std::function<Result<std::vector<base::IPAddr>>(std::string_view host)> resolve;
  // Nameserver and explicit upstream hosts of the DNS settings (literal addresses are used,
  // names skipped); start-up fills it from the DNS settings and resolver files.
  std::function<std::vector<std::string>()> dns_server_hosts;
};
inline constexpr std::chrono::milliseconds kExclusionLookupDeadline{2000};
// The system resolver under kExclusionLookupDeadline.
ExclusionSources DefaultExclusionSources();

// The routes that keep the node's own underlay traffic off the mesh: the coordinator's
// addresses, the peers' literal endpoint addresses, the relays and the DNS servers.
std::vector<std::string> BuildExclusionList(const core::Config& cfg, const PeerDirectory* peers,
                                            const ExclusionSources& sources);

void applyRouterConfig(std::stop_token stop, const core::Config& cfg, const HeartbeatResponse& resp,
                       base::StructuredLogger* logger, Router* router, const PeerDirectory* peers,
                       const ExclusionSources& sources, std::string_view node_id);
std::vector<std::string> appendPeerEndpointExclusions(std::vector<std::string> exclude_ips,
                                                      const PeerDirectory* peers);
std::string endpointHost(std::string_view endpoint);
void applyRouterLANExitConfig(std::stop_token stop, const HeartbeatResponse& resp,
                              base::StructuredLogger* logger, Router* router,
                              std::string_view node_id);
void applyExposureConfig(std::stop_token stop, const HeartbeatResponse& resp,
                         base::StructuredLogger* logger, ExposureSection* exposure,
                         const Router* router, const PeerDirectory* peers,
                         std::string_view node_id);
struct StrictExposureReadiness {
  bool ready = false;
  std::string reason;
};
StrictExposureReadiness strictExposureRouteReady(const HeartbeatResponse* resp,
                                                 const Router* router, const PeerDirectory* peers);

// Answers each command once: a command already answered with the same type is answered from
// the cache; any other gets "unsupported command type %q", which is stored unacknowledged.
// Only the first kMaxCommandsPerReply ids are taken; each later one is refused, once when
// `refused` remembers the refusals across replies. A stop ends the loop between commands: the
// rest stay unanswered (and are answered when the coordinator sends them again).
std::vector<AgentCommandResult> executeAgentCommands(std::stop_token stop,
                                                     const std::vector<AgentCommand>& commands,
                                                     commandResultCache& cache,
                                                     base::StructuredLogger* logger,
                                                     std::chrono::system_clock::time_point now,
                                                     refusedCommandIds* refused = nullptr);

// The exit-node data-plane fields of the capability report, read from the router's state.
struct ExitNodeDataplane {
  bool ready = false;
  std::string state;
  std::string reason;

  // Fills the exit-node data-plane fields of the capability report.
  void AugmentCapabilities(core::AgentCapabilities& caps) const;
};
ExitNodeDataplane augmentExitNodeDataplaneCapabilities(const Router* router);

}  // namespace tavelo::control
