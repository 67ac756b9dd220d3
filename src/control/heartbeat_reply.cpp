/*
 * Turns one heartbeat reply into calls on the router and the exposure section, and into answers
 * for the commands it carries. The router step picks a gateway for the selected exit node and
 * rebuilds the exclusion list; the exposure step then reads the router's status back, so strict
 * exposure depends on the router step having run first. Failures of the apply steps are logged and
 * not returned, which lets the caller go on with the next step. Command answers go back to the
 * caller and, when new, into the result cache. The last part derives the exit-node capability
 * fields from the same router status.
 */
#include "control/heartbeat_reply.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/json/gofmt.h"
#include "base/net/host_port.h"
#include "base/net/resolve.h"
#include "base/net/url.h"
#include "base/text.h"
#include "core/mesh_addressing.h"

namespace tavelo::control {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A literal address skips the resolver, so it is listed even when no resolver is set. Unmap writes
// an IPv4-mapped IPv6 address in its plain IPv4 form.
void AddResolved(std::vector<std::string>& out, std::string_view host,
                 const ExclusionSources& sources) {
  if (auto ip = base::IPAddr::Parse(host)) {
    out.push_back(ip->Unmap().ToString());
    return;
  }
  if (!sources.resolve) return;
  auto addrs = sources.resolve(host);
  if (!addrs) return;  // a failed look-up only leaves entries out
  for (const auto& a : *addrs) out.push_back(a.Unmap().ToString());
}

// The gateway a peer-list address may become: a mesh IPv4 address in canonical form.
std::string GatewayFromPeerList(std::string_view text) {
  // An empty string is the callers' sign for "no usable gateway".
  if (!core::validMeshGateway(text)) return {};
  return core::canonicalIPString(text);
}

}  // namespace

ExclusionSources DefaultExclusionSources() {
  // With dns_server_hosts left unset, BuildExclusionList adds no DNS servers until the caller
  // supplies a source.
  return {
      .resolve =
          [](std::string_view host) { return base::ResolveHost(host, kExclusionLookupDeadline); },
      .dns_server_hosts = {}};
}

// Tries the most structured form first: URL, host with port, bare address, then the trimmed text
// as it is. A text that parses as a URL but yields no host name falls through, so "node1:51820"
// can still be split into "node1". The result may therefore be a name, and callers that need an
// address must parse it again.
std::string endpointHost(std::string_view endpoint) {
  const std::string_view text = base::TrimSpace(endpoint);
  if (text.empty()) return {};
  if (auto url = base::ParseURL(text); url && !url->Hostname().empty()) return url->Hostname();
  if (auto hp = base::SplitHostPort(text)) return std::string(hp->first);
  if (auto ip = base::IPAddr::Parse(text)) return ip->Unmap().ToString();
  return std::string(text);
}

// Endpoints given by name are dropped and not looked up, so a long peer list costs no resolver
// time. Peers without known endpoints are skipped, and a null directory returns the list
// unchanged.
std::vector<std::string> appendPeerEndpointExclusions(std::vector<std::string> exclude_ips,
                                                      const PeerDirectory* peers) {
  if (peers == nullptr) return exclude_ips;
  for (const auto& ip : peers->AllMeshIPs()) {
    auto endpoints = peers->EndpointsForIP(ip);
    if (!endpoints) continue;
    for (const auto& ep : *endpoints) {
      if (auto addr = base::IPAddr::Parse(endpointHost(ep))) {
        exclude_ips.push_back(addr->Unmap().ToString());
      }
    }
  }
  return exclude_ips;
}

// Entries keep the order in which the sources are read, and duplicates are not removed: a relay on
// the coordinator's host appears twice.
std::vector<std::string> BuildExclusionList(const core::Config& cfg, const PeerDirectory* peers,
                                            const ExclusionSources& sources) {
  std::vector<std::string> out;
  if (auto url = base::ParseURL(cfg.CoordinatorURL); url && !url->Hostname().empty()) {
    AddResolved(out, url->Hostname(), sources);
  }
  out = appendPeerEndpointExclusions(std::move(out), peers);
  for (std::string_view piece : base::Split(cfg.RelayAddrs, ',')) {
    piece = base::TrimSpace(piece);
    if (piece.empty()) continue;
    std::string_view host = piece;
    if (auto hp = base::SplitHostPort(piece)) host = hp->first;
    // A bracketed IPv6 relay without a port does not split, so its brackets are still there and
    // would keep it from parsing as an address.
    host = base::TrimBrackets(host);
    if (host.empty()) continue;
    AddResolved(out, host, sources);
  }
  if (sources.dns_server_hosts) {
    for (const auto& h : sources.dns_server_hosts()) {
      if (auto ip = base::IPAddr::Parse(h)) out.push_back(ip->Unmap().ToString());
    }
  }
  return out;
}

// The gateway has three outcomes: empty when no exit node is selected, the directory's address
// when that is a valid mesh gateway, and otherwise the one the router already uses. The last may
// also be empty, when the router has no valid gateway yet.
void applyRouterConfig(std::stop_token stop, const core::Config& cfg, const HeartbeatResponse& resp,
                       base::StructuredLogger* logger, Router* router, const PeerDirectory* peers,
                       const ExclusionSources& sources, std::string_view node_id) {
  if (router == nullptr) return;
  const std::string& selected = resp.selected_exit_node_id;
  std::string gateway;
  std::string pending_reason = "peer registry has no mesh ip yet";
  if (!selected.empty() && peers != nullptr) {
    const std::string listed = peers->IPForID(selected);
    gateway = GatewayFromPeerList(listed);
    // Separates an address that is listed but unusable from one not listed yet; only the logged
    // reason differs.
    if (gateway.empty() && !base::TrimSpace(listed).empty()) {
      pending_reason = "peer registry mesh ip is not a mesh gateway";
    }
  }
  if (!selected.empty() && gateway.empty()) {
    if (logger) {
      logger->Info("router_gateway_pending", {{"node_id", std::string(node_id)},
                                              {"exit_node_id", selected},
                                              {"reason", pending_reason}});
    }
    // Keep an existing redirection until the directory knows the exit node.
    gateway = GatewayFromPeerList(router->Status().GatewayIP);
  }
  // Rebuilt for every reply, so that changed peer endpoints and newly resolved addresses reach the
  // router even when the gateway stays the same.
  const auto exclude = BuildExclusionList(cfg, peers, sources);
  auto r = router->ApplyConfig(stop, resp.is_exit_node, resp.masquerade, gateway, exclude);
  if (r || !logger) return;
  if (r.error().is(kRouterToolMissing)) {
    logger->Info("router_redirection_unavailable", {{"node_id", std::string(node_id)}});
  } else {
    logger->Error("router_config_error", {{"error", r.error()}, {"node_id", std::string(node_id)}});
  }
}

void applyRouterLANExitConfig(std::stop_token stop, const HeartbeatResponse& resp,
                              base::StructuredLogger* logger, Router* router,
                              std::string_view node_id) {
  if (router == nullptr) return;
  if (auto r = router->ApplyRouterLANExit(stop, resp.router_lan_exit); !r && logger) {
    logger->Error("router_lan_exit_config_error",
                  {{"error", r.error()}, {"node_id", std::string(node_id)}});
  }
}

// The checks run from missing input to live router state, and the first that fails supplies the
// reason.
StrictExposureReadiness strictExposureRouteReady(const HeartbeatResponse* resp,
                                                 const Router* router, const PeerDirectory* peers) {
  if (resp == nullptr) return {false, "heartbeat response missing"};
  const std::string selected(base::TrimSpace(resp->selected_exit_node_id));
  if (selected.empty()) return {false, "strict mesh-only requires a selected exit node"};
  if (router == nullptr) return {false, "route engine unavailable"};
  const std::string expected =
      peers != nullptr ? std::string(base::TrimSpace(peers->IPForID(selected))) : "";
  if (!core::validMeshGateway(expected)) {
    return {false, "selected exit node mesh ip is not available yet"};
  }
  const RouterStatus st = router->Status();
  if (!st.IsInternetRedirected || !core::validMeshGateway(st.GatewayIP)) {
    return {false, "selected exit route is not active yet"};
  }
  // An active redirection is not enough, because applyRouterConfig can leave an earlier gateway in
  // place. If the selection moves from node A to node B and the router still reports A's gateway,
  // the answer is not ready until it reports B's.
  if (!core::meshIPStringsEqual(st.GatewayIP, expected)) {
    return {false, "selected exit route is waiting for the requested gateway"};
  }
  return {true, ""};
}

void applyExposureConfig(std::stop_token stop, const HeartbeatResponse& resp,
                         base::StructuredLogger* logger, ExposureSection* exposure,
                         const Router* router, const PeerDirectory* peers,
                         std::string_view node_id) {
  // A reply without an exposure part leaves the current setting untouched.
  if (exposure == nullptr || !resp.exposure) return;
  const std::string mode = core::NormalizePeerExposureMode(resp.exposure->mode);
  // Only strict mode waits for the route; other modes are applied at once. While waiting,
  // ApplyExposure is not called, and the next reply that carries the mode runs the check again.
  if (mode == "strict_mesh_only") {
    auto readiness = strictExposureRouteReady(&resp, router, peers);
    if (!readiness.ready) {
      exposure->MarkPending(mode, resp.selected_exit_node_id, readiness.reason);
      if (logger) {
        logger->Info("exposure_config_pending", {{"node_id", std::string(node_id)},
                                                 {"mode", mode},
                                                 {"exit_node_id", resp.selected_exit_node_id},
                                                 {"reason", readiness.reason}});
      }
      return;
    }
  }
  if (auto r = exposure->ApplyExposure(stop, *resp.exposure, resp.selected_exit_node_id);
      !r && logger) {
    logger->Error("exposure_config_error", {{"error", r.error().message()},
                                            {"node_id", std::string(node_id)},
                                            {"mode", resp.exposure->mode}});
  }
}

std::vector<AgentCommandResult> executeAgentCommands(std::stop_token stop,
                                                     const std::vector<AgentCommand>& commands,
                                                     commandResultCache& cache,
                                                     base::StructuredLogger* logger,
                                                     std::chrono::system_clock::time_point now,
                                                     refusedCommandIds* refused) {
  std::vector<AgentCommandResult> out;
  std::vector<AgentCommandResult> fresh;  // stored together: one write per reply
  // The views point into `commands`, which outlives the set. The same id under another type counts
  // as a separate command.
  std::set<std::pair<std::string_view, std::string_view>> seen;  // (id, type) taken
  size_t taken = 0, refusals = 0;
  for (const auto& cmd : commands) {
    if (stop.stop_requested()) break;
    if (!seen.emplace(cmd.id, cmd.type).second) continue;  // one answer per command and reply
    // Repeats were skipped above and do not use up the limit. Refusals are not added to `fresh`,
    // so they are never cached and a refused command can still be taken from a later reply.
    if (taken == kMaxCommandsPerReply) {
      if (refused == nullptr || refused->Add(cmd.id)) {
        out.push_back({.id = cmd.id,
                       .type = cmd.type,
                       .status = "failed",
                       .error = "refused: more than " + std::to_string(kMaxCommandsPerReply) +
                                " commands in one reply",
                       .reported_at = now});
        ++refusals;
      }
      continue;
    }
    ++taken;
    auto cached = cache.Lookup(cmd.id);
    // A cached "running" result is not final, so it does not count as an answer; that command,
    // like one whose type differs, gets a new result below.
    if (cached && cached->type == cmd.type && cached->status != "running") {
      if (logger) {
        logger->Info("agent_command_replay_suppressed",
                     {{"command_id", cmd.id}, {"type", cmd.type}});
      }
      out.push_back(std::move(*cached));
      continue;
    }
    AgentCommandResult result{.id = cmd.id,
                              .type = cmd.type,
                              .status = "failed",
                              .error = "unsupported command type " + base::GoQuote(cmd.type),
                              .reported_at = now};
    if (logger) {
      logger->Error("agent_command_failed",
                    {{"command_id", cmd.id}, {"type", cmd.type}, {"error", result.error}});
    }
    fresh.push_back(result);
    out.push_back(std::move(result));
  }
  // Also reached after a stop, so the answers already given are stored before returning. Until
  // they are marked as synced, the heartbeat loop can pick them up again from the cache.
  cache.StoreAll(std::move(fresh), false);
  if (refusals > 0 && logger) {
    logger->Error("agent_commands_refused", {{"count", refusals}, {"limit", kMaxCommandsPerReply}});
  }
  return out;
}

void ExitNodeDataplane::AugmentCapabilities(core::AgentCapabilities& caps) const {
  caps.exit_node_dataplane_ready = ready;
  caps.exit_node_dataplane_state = state;
  caps.exit_node_dataplane_reason = reason;
}

// The order of the tests decides. A failure state wins over the enabled flag: " Error " is trimmed
// and lowered to "error" and reported as not ready even if the exit node is enabled. Next, enabled
// means ready whatever other state is given. What remains is not ready, with "unknown" for an
// empty state and the router's own spelling otherwise.
ExitNodeDataplane augmentExitNodeDataplaneCapabilities(const Router* router) {
  if (router == nullptr) return {false, "unavailable", "route engine unavailable"};
  const RouterStatus st = router->Status();
  const std::string state(base::TrimSpace(st.ExitNodeState));
  const std::string reason(base::TrimSpace(st.ExitNodeReason));
  const std::string lower = Lower(state);
  if (lower == "error" || lower == "disabled" || lower == "unavailable") {
    return {false, lower, reason};
  }
  if (st.IsExitNodeEnabled) return {true, "ready", ""};
  if (state.empty()) {
    return {false, "unknown", "exit node dataplane has not reported local state yet"};
  }
  return {false, state, reason};
}

}  // namespace tavelo::control
