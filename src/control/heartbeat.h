// The heartbeat: the node's periodic report to the coordinator and the channel through which
// the coordinator steers it. One task, started by start-up when the node has an id, beats at
// once and then every 30 s until shutdown. Each beat gathers endpoints, trust health,
// statistics and (when due) the host inventory from the sections it was given
// (heartbeat_sections.h), sends them with the command results still to be acknowledged, and
// applies the reply: router, LAN exit, exposure, remote SSH, commands, then certificate
// renewal or CA and SSH CA rotation. A section that was not given is left out; nothing is
// made up in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "control/cert_renewal.h"
#include "control/command_result_cache.h"
#include "control/coordinator_client.h"
#include "control/heartbeat_reply.h"
#include "control/heartbeat_sections.h"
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
inline constexpr std::chrono::minutes kInventoryPeriod{10};
// A whole beat, from gathering to the last applied section, ends by this.
inline constexpr std::chrono::seconds kHeartbeatCallDeadline{35};

struct HeartbeatOptions {
  std::chrono::milliseconds period = kHeartbeatPeriod;
  std::chrono::milliseconds beat_deadline = kHeartbeatCallDeadline;
  // Wall time for the inventory schedule, report times and certificate checks.
  std::function<Time()> now = std::chrono::system_clock::now;
};

// What the beat works with, fixed for the life of the task. Every section is optional: one
// that is null leaves its part of the request or of the reply out.
struct HeartbeatDeps {
  core::Config cfg;  // a copy, with the mesh certificate paths filled in
  Client* client = nullptr;
  std::string id;
  std::string e2e_public_key;
  std::string local_mesh_ipv6;  // empty when the node has none
  base::StructuredLogger* logger = nullptr;
  metrics::Metrics* metrics = nullptr;
  TrustHealthHolder* trust_health = nullptr;
  MeshTrust* mesh_trust = nullptr;
  // Endpoints, statistics with capabilities, inventory.
  HostSection* host = nullptr;
  // Router state for the capabilities; router configuration and LAN exit from the reply.
  Router* router = nullptr;
  // SSH capabilities; the reply's remote SSH settings and SSH CA rotation.
  RemoteSSHSection* ssh = nullptr;
  // Exposure status; the reply's exposure mode.
  ExposureSection* exposure = nullptr;
  // Route statistics.
  MeshRoutesSection* mesh_routes = nullptr;
  // The exit node's gateway and the peers' endpoints for the router and exposure steps.
  const PeerDirectory* peers = nullptr;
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
  // The host trust-store pass runs beside the beats, one at a time, so that a host program
  // that hangs never holds a beat; it ends on `stop` or when the loop goes.
  void StartTrustPass(std::stop_token stop);

  commandResultCache& cache() { return cache_; }

 private:
  bool InventoryDue(Time now) const;
  // The statistics record of step 5, completed from the sections; needs the host section.
  NodeStats GatherStats() const;

  const HeartbeatDeps d_;
  const HeartbeatOptions opt_;
  commandResultCache cache_;
  // Loop state carried from beat to beat; only the task touches it.
  std::vector<AgentCommandResult> pending_command_results_;
  refusedCommandIds refused_commands_;
  std::string last_selected_exit_node_id_;
  std::optional<Time> last_inventory_at_;
  bool last_inventory_had_mesh_ipv6_ = false;
  bool renewal_issuer_stale_ = false;
  std::atomic<bool> trust_running_{false};
  std::jthread trust_task_;  // last: stopped and joined before the rest goes
};

// Observes a beat's duration under component and "success" or "error".
void recordHeartbeatLatency(metrics::Metrics* m, std::string_view component, bool success,
                            std::chrono::nanoseconds duration);

}  // namespace tavelo::control
