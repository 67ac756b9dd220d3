// The heartbeat: the node's periodic report to the coordinator and the channel through which
// the coordinator steers it. One task, started by start-up when the node has an id, beats at
// once and then every 30 s until shutdown. Each beat gathers endpoints, trust health,
// statistics and (when due) the host inventory through the sources it was given, sends them
// with the command results still to be acknowledged, and applies the reply: router, LAN exit,
// exposure, remote SSH, commands, then certificate renewal or CA and SSH CA rotation. A
// source or hook that was not given leaves its section out; nothing is made up in its place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "control/cert_renewal.h"
#include "control/command_result_cache.h"
#include "control/coordinator_client.h"
#include "control/heartbeat_reply.h"
#include "control/host_router.h"
#include "control/mesh_trust.h"
#include "control/node_inventory.h"
#include "control/trust_health.h"
#include "core/config/config.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::control {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
// The beat's deadline for the coordinator call; the client's 15 s limit per request keeps
// every call well inside it.
inline constexpr std::chrono::seconds kHeartbeatCallDeadline{35};
inline constexpr std::chrono::minutes kInventoryPeriod{10};

// What the beat itself works out and hands to the statistics writer, which completes the
// node statistics with them: the capability report for `local_mesh_ipv6` carrying the
// exit-node data-plane fields (and the remote SSH fields, which the writer asks the SSH
// runtime for), the exposure status and the route statistics.
struct BeatStatsInputs {
  std::string local_mesh_ipv6;
  ExitNodeDataplane exit_node;
  std::optional<RawJson> exposure;     // only with an exposure-status source
  std::optional<RawJson> mesh_routes;  // only with a route-statistics source
};

// The collectors each beat asks; an empty one leaves its section out of the request.
struct HeartbeatSources {
  // Advertised QUIC endpoints; nothing sends "endpoints": null.
  std::function<std::optional<std::vector<std::string>>()> endpoints;
  // The node statistics record ("stats"), capabilities included.
  std::function<std::optional<RawJson>(const BeatStatsInputs&)> stats;
  // The exposure status for the exit node selected by the last successful reply.
  std::function<std::optional<RawJson>(std::string_view selected_exit_node_id)> exposure_status;
  // The per-peer route statistics ("mesh_routes" of the statistics).
  std::function<std::optional<RawJson>()> mesh_routes;
  // The host inventory, asked only when due; nothing means "try again next beat".
  std::function<std::optional<CollectedInventory>(std::string_view local_mesh_ipv6)> inventory;
};

// Where reply sections go that belong to components above this subsystem.
struct HeartbeatReplyHooks {
  ExposureHandlers exposure;
  // The reply's "remote_ssh" section (possibly none) for the SSH runtime.
  std::function<void(const HeartbeatResponse&)> remote_ssh;
  // The reply's SSH CA key and rotation id for the SSH CA pin.
  SSHCARotationFn rotate_ssh_ca;
};

struct HeartbeatOptions {
  std::chrono::milliseconds period = kHeartbeatPeriod;
  // Wall time for the inventory schedule, report times and certificate checks.
  std::function<Time()> now = std::chrono::system_clock::now;
};

struct HeartbeatDeps {
  core::Config cfg;  // a copy, with the mesh certificate paths filled in
  Client* client = nullptr;
  std::string id;
  std::string e2e_public_key;
  std::string local_mesh_ipv6;  // empty when the node has none
  base::StructuredLogger* logger = nullptr;
  Router* router = nullptr;  // none: router sections are skipped
  PeerDirectoryView peers;
  metrics::Metrics* metrics = nullptr;
  TrustHealthHolder* trust_health = nullptr;
  MeshTrust* mesh_trust = nullptr;
  HeartbeatSources sources;
  HeartbeatReplyHooks hooks;
  ExclusionSources exclusions = DefaultExclusionSources();
  // The command-results cache file; empty keeps the cache in memory only.
  std::filesystem::path cache_path;
};

class heartbeatLoop {
 public:
  heartbeatLoop(HeartbeatDeps deps, HeartbeatOptions options = {});
  heartbeatLoop(const heartbeatLoop&) = delete;
  heartbeatLoop& operator=(const heartbeatLoop&) = delete;

  // Beats at once, then on every tick of the period, until `stop`. A tick missed while a beat
  // runs is delivered late once; the rest keep the period's phase.
  void Run(std::stop_token stop);
  // One beat; true when the coordinator accepted it.
  bool Beat(std::stop_token stop);

  commandResultCache& cache() { return cache_; }

 private:
  bool InventoryDue(Time now) const;

  const HeartbeatDeps d_;
  const HeartbeatOptions opt_;
  commandResultCache cache_;
  // Loop state carried from beat to beat; only the task touches it.
  std::vector<AgentCommandResult> pending_command_results_;
  std::string last_selected_exit_node_id_;
  std::optional<Time> last_inventory_at_;
  bool last_inventory_had_mesh_ipv6_ = false;
  bool renewal_issuer_stale_ = false;
};

// Observes a beat's duration under component and "success" or "error".
void recordHeartbeatLatency(metrics::Metrics* m, std::string_view component, bool success,
                            std::chrono::nanoseconds duration);

}  // namespace tavelo::control
