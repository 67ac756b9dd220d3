// The statistics record every heartbeat carries: CPU, memory and root-disk usage, traffic per
// non-loopback interface, host uptime, the agent's start time, the installed package version
// (asked of dpkg-query, else rpm, at most once per 10 minutes, each run killed after 750 ms)
// and the host's restart request. The heartbeat calls CollectNodeStats once per beat and adds
// the capability report, exposure status and route statistics before sending it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/coordinator_records.h"
#include "control/network_telemetry.h"
#include "core/capabilities.h"
#include "metrics/host_readings.h"

namespace tavelo::control {

inline constexpr std::string_view agentRestartRequiredMarkerPath =
    "/var/lib/tavelo/agent/restart-required";
inline constexpr std::chrono::seconds agentPackageStateCacheTTL{600};
inline constexpr std::chrono::milliseconds agentPackageQueryDeadline{750};

struct NodeNetworkStats {
  std::string name;
  std::string oper_state;  // optional
  bool is_up = false;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_errors = 0;  // optional from here
  uint64_t tx_errors = 0;
  uint64_t drops_in = 0;
  uint64_t drops_out = 0;
};

struct NodeStats {
  double cpu_usage = 0;
  double memory_usage = 0;
  double disk_usage = 0;
  uint64_t network_rx_bytes = 0;
  uint64_t network_tx_bytes = 0;
  std::vector<NodeNetworkStats> network;  // optional
  std::vector<RawJson> mesh_routes;       // optional; each entry one route-statistics record
  uint64_t uptime_seconds = 0;
  Time process_started_at = kZeroTime;
  std::string package_version;  // optional
  std::string package_manager;  // optional
  bool restart_required = false;
  std::string restart_required_reason;  // optional
  Time restart_required_at = kZeroTime;
  Time collected_at = kZeroTime;
  std::optional<core::AgentCapabilities> capabilities;  // optional; the heartbeat fills it
  std::optional<RawJson> exposure;                      // optional; the heartbeat fills it
};

// How the package version is asked for; tests name other programs or another package.
struct PackageQuery {
  std::string package = "tavelo-agent";
  std::string dpkg_query = "dpkg-query";
  std::string rpm = "rpm";
  std::chrono::milliseconds deadline = agentPackageQueryDeadline;
};

// The command's standard output trimmed, or "" when it is missing, fails or passes the
// deadline (it is then killed with its process group).
std::string runPackageVersionCommand(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline);
// (version, "deb"), else (version, "rpm"), else two empty texts.
std::pair<std::string, std::string> detectAgentPackageVersion(const PackageQuery& query = {});

// The answer of the last package query, asked again once it is 10 minutes old; a failed query
// is kept like a success. The lock is held across the queries, so a second caller waits.
class AgentPackageStateCache {
 public:
  explicit AgentPackageStateCache(PackageQuery query = {}) : query_(std::move(query)) {}
  std::pair<std::string, std::string> cachedAgentPackageVersion(Time now);

 private:
  const PackageQuery query_;
  std::mutex mu_;  // guards checked_at_, version_, manager_ and the queries themselves
  std::optional<Time> checked_at_;
  std::string version_;
  std::string manager_;
};

// The process-wide cache the heartbeat uses.
AgentPackageStateCache& agentPackageStateCache();

// Where CollectNodeStats reads: files under `host` (the root file system's statistics are
// those of its root), the CPU sampler and package cache (process-wide when null) and the clock.
struct NodeStatsSources {
  HostRoot host;
  metrics::CpuUsageSampler* cpu = nullptr;
  AgentPackageStateCache* packages = nullptr;
  std::function<Time()> now;
};

// The memory summary of "/proc/meminfo" in bytes (without MemAvailable, free plus buffers
// plus page cache); none when unreadable or without MemTotal.
struct HostMemory {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
std::optional<HostMemory> ReadHostMemory(const HostRoot& host = {});

// A new record, never absent, with capabilities, exposure and mesh routes left empty. Each
// reading that fails leaves its field at zero or empty.
NodeStats CollectNodeStats(const NodeStatsSources& sources = {});

void collectNetworkStats(NodeStats* stats, const HostRoot& host = {});
void enrichNodeNetworkStats(NodeNetworkStats* entry, const HostRoot& host = {});
void readAgentRestartMarker(NodeStats* stats, const std::filesystem::path& marker);
std::string parseAgentRestartMarkerReason(std::string_view text);

void WriteJson(base::JsonWriter& w, const NodeStats& stats);
std::string ToJson(const NodeStats& stats);

}  // namespace tavelo::control
