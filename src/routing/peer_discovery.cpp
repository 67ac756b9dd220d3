/*
 * Turns the coordinator's peer list into direct connections. A pass runs on the loop's thread: it
 * fetches the list, updates the registry, refreshes the routes, filters peers and endpoints, and
 * hands the survivors to worker threads that do the dialling. The pass and the workers meet in the
 * queue, the in-flight set and the pass counters, guarded by one mutex and signalled through one
 * condition variable. Prerequisites must be checked before the first pass, because a pass calls
 * the fetch and hub functions without testing them.
 */
#include "routing/peer_discovery.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "access/security_event.h"
#include "base/text.h"
#include "control/coordinator_client.h"
#include "routing/peer_router.h"

namespace tavelo::routing {

PeerStatus registryPeerFromCoordinator(const control::PeerStatus& peer) {
  PeerStatus p;
  p.ID = peer.id;
  p.MeshIP = peer.mesh_ip;
  p.MeshIPv6 = peer.mesh_ipv6;
  // A peer with no endpoint list becomes one with an empty list, so the registry sees no
  // difference between the two.
  p.Endpoints = peer.endpoints.value_or(std::vector<std::string>{});
  p.E2EPublicKey = peer.e2e_public_key;
  p.SelectedExitNodeID = peer.selected_exit_node_id;
  p.RouterLANExitNodeID = peer.router_lan_exit_node_id;
  p.RouterLANExitNodeIDs = peer.router_lan_exit_node_ids;
  p.Online = base::EqualFoldASCII(base::TrimSpace(peer.status), "online");
  return p;
}

// Check and record happen under one lock, so two workers asking for the same key cannot both be
// let through. With a 30 s interval and a dial at 0 s, a call at 29 s is refused and one at 30 s
// is allowed.
bool dialTracker::ShouldDial(std::string_view key, std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::duration min_interval) {
  std::lock_guard lock(mu_);
  auto it = last_.find(std::string(key));
  if (it != last_.end()) {
    // A refusal leaves the stored time alone; moving it would let frequent callers postpone the
    // next dial for ever.
    if (now - it->second < min_interval) return false;
    it->second = now;
    return true;
  }
  // Reached by new keys alone, so a full map never blocks a key it already holds. The sweep scans
  // the whole map, which is why it waits until there is no room.
  if (last_.size() >= max_keys_) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= min_interval; });
    if (last_.size() >= max_keys_) return false;
  }
  last_.emplace(std::string(key), now);
  return true;
}

size_t dialTracker::Size() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

// Matches by case-sensitive substring on the message text, so rewording an error in the TLS layer
// changes the class. The result selects the security event; it does not affect whether the next
// endpoint is tried.
bool isTrustLayerError(const Error& err) {
  static constexpr std::string_view kMarks[] = {
      "CRYPTO_ERROR", "unknown authority", "certificate signed by", "ECDSA verification failure",
      "x509:",        "bad certificate",   "certificate_unknown"};
  const std::string& text = err.message();
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

peerDiscoveryCalls agentDiscoveryCalls(control::Client& client, dataplane::quicHub& hub,
                                       peerRouter* router, dataplane::QuicLoop& loop,
                                       const dataplane::QuicNodeSettings& settings,
                                       const dataplane::QuicNodeHandles& handles,
                                       base::TaskGroup& dial_tasks,
                                       dataplane::QuicConnTask conn_task) {
  // The settings and connection task are copied into the dial function; the client, hub, loop,
  // handles and task group are held by reference, and the router by pointer. A null router leaves
  // the route refresh empty, which a pass skips.
  peerDiscoveryCalls calls;
  calls.fetch_peers = [&client](std::stop_token stop) { return client.FetchPeers(stop); };
  calls.dial = [&loop, settings, &handles, &dial_tasks, conn_task](
                   std::stop_token stop, const std::string& endpoint,
                   const std::string& peer_id) -> Result<void> {
    // The dial itself ends by the handshake time-out; the connection's tasks run on.
    auto conn = dataplane::startQuicClient(stop, loop, settings, endpoint, handles, true, peer_id,
                                           dial_tasks, conn_task);
    if (!conn) return std::unexpected(conn.error());
    return {};
  };
  calls.has_direct_peer = [&hub](const std::string& id) { return hub.HasDirectPeerID(id); };
  if (router) calls.sync_routes = [router, &hub] { router->SyncRoutes(hub); };
  return calls;
}

peerDiscovery::peerDiscovery(std::string coordinator_url, std::string local_id,
                             PeerRegistry& registry, base::StructuredLogger& log,
                             peerDiscoveryCalls calls, size_t parallel_dials,
                             std::chrono::steady_clock::duration pass_bound)
    : coordinator_url_(std::move(coordinator_url)),
      local_id_(std::move(local_id)),
      registry_(registry),
      log_(log),
      calls_(std::move(calls)),
      parallel_dials_(std::max<size_t>(1, parallel_dials)),
      pass_bound_(pass_bound) {
  // The worker limit above is raised to at least 1: with 0 no worker would start, and a pass with
  // candidates would sit out its whole bound.
  if (!calls_.local_subnets) calls_.local_subnets = DefaultLocalSubnets;
  if (!calls_.now) calls_.now = std::chrono::steady_clock::now;
}

peerDiscovery::~peerDiscovery() {
  // Destroying the callback first waits for one already running on another thread, so it cannot
  // touch the stop source or condition variable during the tear-down.
  forward_stop_.reset();
  // The workers listen to this stop source and not to their jthread's own token, so without this
  // request the join below could wait for ever.
  dial_stop_.request_stop();
  workers_.clear();  // joins; every wait and dial ends on dial_stop_
}

bool peerDiscovery::CheckPrerequisites() const {
  const bool hub_nil = !calls_.has_direct_peer;
  const bool codec_nil = !calls_.dial;
  if (base::TrimSpace(coordinator_url_).empty() || base::TrimSpace(local_id_).empty() || hub_nil ||
      codec_nil || !calls_.fetch_peers) {
    log_.Warn("peer_discovery_disabled",
              {{"reason", "missing_prerequisite"},
               {"coordinator_url", coordinator_url_},
               {"local_id", local_id_},
               {"hub_nil", hub_nil},
               {"codec_nil", codec_nil},
               {"hint",
                "this loop never starts when one of coordinator_url / local_id / hub / codec is "
                "empty; check earlier init logs for the actual cause"}});
    return false;
  }
  return true;
}

void peerDiscovery::RunPass(std::stop_token stop) {
  // A failed fetch ends the pass here, leaving the registry, the routes and the dial queue as they
  // were.
  auto peers = calls_.fetch_peers(stop);
  if (!peers) {
    log_.Error("peers_fetch_error", {{"error", peers.error()}});
    return;
  }
  {
    std::vector<PeerStatus> list;
    list.reserve(peers->size());
    for (const auto& p : *peers) list.push_back(registryPeerFromCoordinator(p));
    // One line per list however many entries clash: the list comes again every period.
    if (auto c = registry_.Update(list); c.count > 0) {
      log_.Warn("peer_mesh_ip_conflict",
                {{"conflicts", c.count},
                 {"mesh_ip", access::SecurityEventValue(c.mesh_ip)},
                 {"kept_peer_id", access::SecurityEventValue(c.kept_peer_id)},
                 {"dropped_peer_id", access::SecurityEventValue(c.dropped_peer_id)}});
    }
  }
  if (calls_.sync_routes) calls_.sync_routes();

  // Read on every pass (the cache keeps it for minutes), so a new link is seen.
  const std::vector<base::IPPrefix> subnets = calls_.local_subnets();

  std::vector<Candidate> candidates;
  for (const auto& p : *peers) {
    if (p.id.empty() || p.id == local_id_) continue;
    // An empty status does not rule out a dial, although the registry records such a peer as not
    // online.
    if (!p.status.empty() && !base::EqualFoldASCII(p.status, "online")) continue;
    if (calls_.has_direct_peer(p.id)) continue;
    Candidate c{.peer_id = p.id, .endpoints = {}};
    size_t considered = 0;
    for (const auto& raw : p.endpoints.value_or(std::vector<std::string>{})) {
      const std::string_view ep = base::TrimSpace(raw);
      if (ep.empty()) continue;
      // Unreachable endpoints count towards the limit, blank ones do not. With eight unreachable
      // entries first, a reachable ninth raises the count to 9 and ends the loop untried.
      if (++considered > maxEndpointsPerPeer) break;
      const EndpointClass cls = ClassifyEndpointAddress(ep, subnets);
      if (EndpointClassSkippable(cls)) {
        // The log limiter governs the message alone; the endpoint is skipped either way.
        if (skip_log_.ShouldLog(p.id + "|" + std::string(ep))) {
          log_.Info(
              "mesh_endpoint_skipped_unreachable",
              {{"peer_id", access::SecurityEventValue(p.id)},
               {"endpoint", access::SecurityEventValue(ep)},
               {"class", EndpointClassString(cls)},
               {"note", "T2-5: endpoint class unreachable from this node; skipping direct dial"}});
        }
        continue;
      }
      // The view points into a temporary list that dies with this loop, so the candidate needs its
      // own string.
      c.endpoints.emplace_back(ep);
    }
    if (!c.endpoints.empty()) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return;
  DialCandidates(stop, std::move(candidates));
}

// Peers are dialled side by side by a few long-lived workers, so that unreachable ones cannot
// hold up the pass; each dial ends by the handshake time-out. A new list replaces the dials
// the last one had not started, and a peer still being dialled is not queued again.
void peerDiscovery::DialCandidates(std::stop_token stop, std::vector<Candidate> candidates) {
  std::unique_lock lock(dial_mu_);
  // Links the first stoppable token to the workers' stop source, once; that stop is final for the
  // object. If the token is already stopped, the callback runs right here with the mutex held, so
  // it must not lock that mutex.
  if (!forward_stop_ && stop.stop_possible()) {
    forward_stop_.emplace(stop, [this] {
      dial_stop_.request_stop();
      dial_cv_.notify_all();
    });
  }
  // The number ties queued dials to their pass. If pass 1 is still dialling a peer when pass 2
  // begins, finishing that peer does not reduce pass 2's count.
  const uint64_t pass = ++pass_;
  queue_.clear();
  for (auto& c : candidates) {
    // Peers in flight stay out of the queue and therefore out of the count, so this pass does not
    // wait for them.
    if (!in_flight_.contains(c.peer_id)) queue_.emplace_back(pass, std::move(c));
  }
  pass_left_ = queue_.size();
  // The pool grows on demand and does not shrink: with a limit of 16, a queue of 5 gives 5
  // workers, and a later queue of 20 raises them to 16. New workers block on the mutex until the
  // wait below releases it.
  while (workers_.size() < std::min(parallel_dials_, queue_.size())) {
    workers_.emplace_back([this] { DialWorker(dial_stop_.get_token()); });
  }
  dial_cv_.notify_all();
  dial_cv_.wait_until(lock, stop, std::chrono::steady_clock::now() + pass_bound_,
                      [&] { return pass_ != pass || pass_left_ == 0; });
}

void peerDiscovery::DialWorker(std::stop_token stop) {
  std::unique_lock lock(dial_mu_);
  for (;;) {
    // After a stop this still returns true while entries remain. The worker then drains them
    // without dialling, since DialPeer checks the stop before every endpoint, and leaves once the
    // queue is empty.
    if (!dial_cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    auto [pass, c] = std::move(queue_.front());
    queue_.pop_front();
    // Marked under the same lock as the removal, so a new pass cannot find the peer neither queued
    // nor in flight and queue it twice.
    in_flight_.insert(c.peer_id);
    lock.unlock();
    // The mutex is free during the dial, so passes and other workers can proceed. The time is read
    // once per peer: if the first endpoint takes 10 s to fail, the second is still recorded with
    // the start time.
    DialPeer(stop, c, calls_.now());
    lock.lock();
    in_flight_.erase(c.peer_id);
    if (pass == pass_ && pass_left_ > 0) --pass_left_;
    // Idle workers and the waiting pass share this condition variable, so waking a single waiter
    // could miss the pass.
    dial_cv_.notify_all();
  }
}

void peerDiscovery::DialPeer(std::stop_token stop, const Candidate& c,
                             std::chrono::steady_clock::time_point now) {
  for (const auto& ep : c.endpoints) {
    if (stop.stop_requested()) return;
    std::string key = c.peer_id;
    // The NUL keeps the pairs apart: "a" with "bc" and "ab" with "c" would otherwise share a key.
    key.push_back('\0');
    key += ep;
    // An endpoint tried too recently is passed over and the next one still gets its turn.
    // Successful dials are recorded as well, so a connection lost soon afterwards waits out the
    // interval too.
    if (!tracker_.ShouldDial(key, now, peerDialRetryInterval)) continue;
    auto dialled = calls_.dial(stop, ep, c.peer_id);
    // Every text here may come from the peer (its advertised address, its close reason): shown
    // in the events' value form, so that none reads as a ban event to the filters.
    const std::string peer_id = access::SecurityEventValue(c.peer_id);
    const std::string addr = access::SecurityEventValue(ep);
    if (dialled) {
      log_.Info("peer_connected", {{"peer_id", peer_id}, {"peer_addr", addr}});
      return;
    }
    const std::string err = access::SecurityEventValue(dialled.error().message());
    log_.Error("peer_dial_error", {{"error", err}, {"peer_id", peer_id}, {"peer_addr", addr}});
    if (isTrustLayerError(dialled.error())) {
      access::LogSecurityEvent(
          log_, "trust_health", addr, "agent",
          {{"peer_id", peer_id}, {"error", err}, {"kind", "peer_cert_verification_failed"}});
    } else {
      // Not "peer_blocked": that event bans the address, and the address is whatever the
      // peer advertised, so a peer could get a third party banned on every node.
      access::LogSecurityEvent(log_, "peer_dial_failed", addr, "agent",
                               {{"peer_id", peer_id}, {"error", err}, {"kind", "peer_blocked"}});
    }
  }
}

void peerDiscoveryLoop(std::stop_token stop, peerDiscovery& discovery,
                       std::chrono::steady_clock::duration period) {
  if (!discovery.CheckPrerequisites()) return;
  std::mutex mu;
  std::condition_variable_any cv;
  // With a 30 s period, a pass from 0 to 12 s is followed by one at 30 s. If that one lasts until
  // 80 s, the next starts at 80 s and the schedule continues from there, at 110 s.
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    discovery.RunPass(stop);
    // Like a ticker that drops the ticks a slow pass missed.
    next = std::max(next + period, std::chrono::steady_clock::now());
    std::unique_lock lock(mu);
    // Nothing notifies this variable; the wait is a sleep that a stop can cut short. Its predicate
    // is false throughout, so the separate stop check is what ends the loop.
    if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
  }
}

}  // namespace tavelo::routing
