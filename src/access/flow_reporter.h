// Flow observations: every ACL verdict a packet path takes on a packet between two mesh
// addresses becomes a record for the coordinator, at most one per flow and verdict every
// 15 s, so neither a busy allowed flow nor blocked traffic makes the node post without end.
// The packet paths hand each packet's parsed headers to the reporter's Report, which queues
// without ever waiting; one worker posts batches of up to 32 through the coordinator Client.
// Start-up owns the one reporter (newMeshObservationReporter) and hands it to the packet
// paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "access/acl_decision.h"
#include "base/logger.h"
#include "base/net/ip_addr.h"
#include "base/net/packet_headers.h"
#include "control/sync_records.h"

namespace tavelo::control {
class Client;
}

namespace tavelo::access {

inline constexpr size_t meshObservationQueueSize = 1024;
inline constexpr size_t meshObservationBatchSize = 32;
inline constexpr std::chrono::seconds meshObservationBatchWindow{2};
inline constexpr int meshObservationMaxAttempts = 3;
inline constexpr std::chrono::milliseconds meshObservationRetryBackoff{500};
// One report per flow key and verdict in this interval.
inline constexpr std::chrono::seconds meshObservationFlowInterval{15};
inline constexpr size_t meshObservationFlowTableLimit = 4096;
inline constexpr std::chrono::minutes meshObservationFlowMaxAge{2};

// Where the observations go: the coordinator Client in the agent.
using ObservationPoster = std::function<Result<void>(
    std::stop_token, const std::vector<control::MeshFirewallObservation>&)>;

// What tests change; the agent takes the defaults.
struct MeshObservationOptions {
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::chrono::nanoseconds batch_window = meshObservationBatchWindow;
  std::chrono::nanoseconds retry_backoff = meshObservationRetryBackoff;
};

// Both addresses in 100.64.0.0/10 (the IPv4-mapped form counts), or both mesh IPv6.
bool isMeshPeerObservation(const base::IPAddr& src, const base::IPAddr& dst);

// The limiter of repeated reports: one per flow key (direction, addresses, protocol, port
// and verdict) per interval; the table stays near 4096 keys.
class flowReportLimiter {
 public:
  // A key seen for the first time is copied; a known one is looked up without allocating.
  bool ShouldReport(std::string_view key, std::chrono::system_clock::time_point now);
  size_t size() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  mutable std::mutex mu_;  // guards last_
  std::unordered_map<std::string, std::chrono::system_clock::time_point, KeyHash,
                     std::equal_to<>>
      last_;  // key -> last report
};

// One reporter: a bounded queue and its worker, which stops with `ctx` (the process's stop
// token) or when the reporter goes.
class meshObservationReporter {
 public:
  meshObservationReporter(std::stop_token ctx, ObservationPoster post, std::string node_id,
                          MeshObservationOptions options = {});
  ~meshObservationReporter();  // stops and joins the worker; queued records are lost
  meshObservationReporter(const meshObservationReporter&) = delete;
  meshObservationReporter& operator=(const meshObservationReporter&) = delete;

  // Called by the packet paths after every verdict; never waits, never fails: a full queue
  // or an unreadable or non-mesh packet drops the record.
  void Report(std::stop_token ctx, std::string_view direction, const base::ParsedPacket& packet,
              const aclDecision& decision);
  size_t Queued() const;

 private:
  void Worker(std::stop_token stop);
  void Post(std::stop_token stop, const std::vector<control::MeshFirewallObservation>& batch);

  ObservationPoster post_;
  const std::string node_id_;
  const MeshObservationOptions options_;
  flowReportLimiter limiter_;
  mutable std::mutex mu_;  // guards queue_
  std::condition_variable_any cv_;
  std::deque<control::MeshFirewallObservation> queue_;
  std::jthread worker_;  // last: runs on everything above
  std::stop_callback<std::function<void()>> on_ctx_end_;
};

// The agent's reporter, posting through `client`; none without a client or with an empty
// node id (after trimming): then no observation is queued.
std::unique_ptr<meshObservationReporter> newMeshObservationReporter(
    std::stop_token ctx, control::Client* client, std::string_view node_id,
    MeshObservationOptions options = {});
// The same with any poster (tests).
std::unique_ptr<meshObservationReporter> newMeshObservationReporter(
    std::stop_token ctx, ObservationPoster post, std::string_view node_id,
    MeshObservationOptions options = {});

// The fields of an "acl_denied" line: direction, policy_id, context_id, rule_action, then
// either packet_parse "failed" or source_ip, dest_ip, protocol, port, mesh_peer_traffic.
base::LogFields aclLogFields(std::string_view direction, const base::ParsedPacket& packet,
                             const aclDecision& decision);

}  // namespace tavelo::access
