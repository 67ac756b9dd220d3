// Peer discovery: the task that keeps the agent's picture of the mesh current and opens direct
// paths. Every 30 s it fetches the coordinator's peer list, rebuilds the peer registry from
// it, refreshes the peer router's routes and dials a direct QUIC connection to each online
// peer that has none yet, trying the endpoints the peer advertises that this host can
// plausibly reach. Failed dials are logged and reported as security events. Start-up starts
// it once when the agent has a node id; it runs until the agent stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/logger.h"
#include "base/net/ip_addr.h"
#include "base/result.h"
#include "base/task_group.h"
#include "control/sync_records.h"
#include "dataplane/conn/quic_server.h"
#include "routing/endpoint_class.h"
#include "routing/peer_registry.h"

namespace tavelo::control {
class Client;
}

namespace tavelo::routing {

class peerRouter;

inline constexpr std::chrono::seconds peerDiscoveryPeriod{30};
// An endpoint whose dial failed is tried again after this long.
inline constexpr std::chrono::seconds peerDialRetryInterval{30};
// Endpoints of one peer considered per pass: a peer advertising thousands cannot turn a pass
// into thousands of dials.
inline constexpr size_t maxEndpointsPerPeer = 8;
// Peers dialled at the same time; the endpoints of one peer are still tried in order.
inline constexpr size_t maxParallelPeerDials = 16;

// The coordinator's peer record as the registry reads it.
PeerStatus registryPeerFromCoordinator(const control::PeerStatus& peer);

// The time of the last dial attempt per peer and endpoint. Bounded: when full, attempts older
// than the interval (which would be allowed again anyway) are forgotten, and when that frees
// nothing a new key is refused until it does.
class dialTracker {
 public:
  static constexpr size_t kDefaultMaxKeys = 65536;
  explicit dialTracker(size_t max_keys = kDefaultMaxKeys) : max_keys_(max_keys) {}

  // True (and `now` recorded) when `key` has no attempt at least `min_interval` recent.
  bool ShouldDial(std::string_view key, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration min_interval);
  size_t Size() const;

 private:
  const size_t max_keys_;
  mutable std::mutex mu_;  // guards last_
  // peer id, NUL, endpoint -> time of the last dial attempt
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

// Whether a dial error comes from the certificate check (the peer's or ours) rather than from
// the network.
bool isTrustLayerError(const Error& err);

// What one pass calls; each may be replaced (tests dial nothing real).
struct peerDiscoveryCalls {
  // GET "/v1/peers".
  std::function<Result<std::vector<control::PeerStatus>>(std::stop_token)> fetch_peers;
  // Dials `endpoint` with the hybrid layer on, requiring `peer_id` in the peer's certificate;
  // the connection joins the hub and runs the receive path. Bounded by the handshake time-out.
  // Empty: the agent has no codec to run a connection with.
  std::function<Result<void>(std::stop_token, const std::string& endpoint,
                             const std::string& peer_id)>
      dial;
  // Whether the hub holds a direct connection to the peer id. Empty: no hub.
  std::function<bool(const std::string& peer_id)> has_direct_peer;
  // The peer router's SyncRoutes; may be empty.
  std::function<void()> sync_routes;
  // This host's interface prefixes; empty: DefaultLocalSubnets.
  std::function<std::vector<base::IPPrefix>()> local_subnets;
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The dial, hub and router calls of the running agent. Every reference outlives the task.
peerDiscoveryCalls agentDiscoveryCalls(control::Client& client, dataplane::quicHub& hub,
                                       peerRouter* router, dataplane::QuicLoop& loop,
                                       const dataplane::QuicNodeSettings& settings,
                                       const dataplane::QuicNodeHandles& handles,
                                       base::TaskGroup& dial_tasks,
                                       dataplane::QuicConnTask conn_task);

class peerDiscovery {
 public:
  // A pass waits for its dials at most `pass_bound`; dials still running then go on beside
  // the next passes, which neither wait for them nor dial their peers again meanwhile.
  peerDiscovery(std::string coordinator_url, std::string local_id, PeerRegistry& registry,
                base::StructuredLogger& log, peerDiscoveryCalls calls,
                size_t parallel_dials = maxParallelPeerDials,
                std::chrono::steady_clock::duration pass_bound = peerDiscoveryPeriod);
  // Stops the dials and waits for them (each ends on its stop token).
  ~peerDiscovery();
  peerDiscovery(const peerDiscovery&) = delete;
  peerDiscovery& operator=(const peerDiscovery&) = delete;

  // False (after logging "peer_discovery_disabled") when a prerequisite is missing.
  bool CheckPrerequisites() const;
  // One fetch and registry update (at once, whatever dials are running), route refresh and
  // round of dials, waited for up to the pass bound.
  void RunPass(std::stop_token stop);

  const dialTracker& tracker() const { return tracker_; }
  const EndpointSkipLogger& skipLogger() const { return skip_log_; }

 private:
  struct Candidate {
    std::string peer_id;
    std::vector<std::string> endpoints;  // reachable, in advertised order
  };
  void DialPeer(std::stop_token stop, const Candidate& c,
                std::chrono::steady_clock::time_point now);
  // Hands the pass's candidates to the dial workers and waits up to the pass bound.
  void DialCandidates(std::stop_token stop, std::vector<Candidate> candidates);
  void DialWorker(std::stop_token stop);

  const std::string coordinator_url_;
  const std::string local_id_;
  PeerRegistry& registry_;
  base::StructuredLogger& log_;
  peerDiscoveryCalls calls_;
  const size_t parallel_dials_;
  const std::chrono::steady_clock::duration pass_bound_;
  dialTracker tracker_;
  EndpointSkipLogger skip_log_;

  std::mutex dial_mu_;  // guards queue_, in_flight_, pass_, pass_left_
  std::condition_variable_any dial_cv_;
  std::deque<std::pair<uint64_t, Candidate>> queue_;  // (pass, candidate) not yet dialled
  std::unordered_set<std::string> in_flight_;         // peer ids being dialled
  uint64_t pass_ = 0;                                 // the latest pass that queued dials
  size_t pass_left_ = 0;                              // its candidates not yet done
  std::stop_source dial_stop_;                        // the process's stop, or destruction
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  std::vector<std::jthread> workers_;  // started by the first pass with dials; last member
};

// Runs passes at once and then every `period` until `stop` (a tick missed by a slow pass is
// taken right after it); returns at once when a prerequisite is missing.
void peerDiscoveryLoop(std::stop_token stop, peerDiscovery& discovery,
                       std::chrono::steady_clock::duration period = peerDiscoveryPeriod);

}  // namespace tavelo::routing
