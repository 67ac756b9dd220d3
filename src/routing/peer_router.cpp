/*
 * Keeps one route per mesh address and picks the live connection that carries its packets.
 * SyncRoutes brings the routes in line with the registry and the hub; between syncs the Mark and
 * relay calls adjust connections, and the Record calls add to the counters and note the path in
 * use. The calls made for ordinary packets try the shared lock first and take the exclusive one
 * only when a route has to change. SnapshotTelemetry judges each route afresh by its connections,
 * and MeshRoutes prints the result as JSON for the heartbeat.
 */
#include "routing/peer_router.h"

#include <algorithm>
#include <unordered_set>

#include "base/json/json_writer.h"
#include "dataplane/conn/quic_hub.h"
#include "routing/peer_registry.h"

namespace tavelo::routing {

namespace {

std::string connEndpoint(const QuicConnPtr& conn) {
  if (!conn) return "";
  return conn->RemoteAddress();
}

// A default time point means the event never happened. It becomes nullopt, so the JSON leaves the
// field out instead of showing 1970.
std::optional<std::chrono::system_clock::time_point> timePtr(
    std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return std::nullopt;
  return t;
}

std::optional<std::chrono::system_clock::time_point> timePtr(
    const std::atomic<std::chrono::system_clock::rep>& ticks) {
  return timePtr(std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(ticks.load(std::memory_order_relaxed))));
}

}  // namespace

peerRouter::peerRouter(PeerRegistry* registry, metrics::Metrics* metrics,
                       base::StructuredLogger* logger, dataplane::QuicConnAlive alive)
    : registry_(registry), metrics_(metrics), logger_(logger), alive_(std::move(alive)) {}

// Needs mu_ held exclusively, since it may insert. The returned pointer survives later insertions
// and rehashes of the unordered_map, but not the removal of the route, so it must not be used
// after the lock is released. A new route starts without connections.
peerRouter::peerRoute* peerRouter::ensureRouteLocked(const base::IPAddr& mesh_ip) {
  if (!mesh_ip.valid()) return nullptr;
  auto it = routes_.find(mesh_ip);
  if (it != routes_.end()) return &it->second;
  peerRoute& route = routes_.try_emplace(mesh_ip).first->second;
  route.meshIP = mesh_ip.ToString();
  if (registry_) route.peerID = registry_->IDForIP(mesh_ip);
  return &route;
}

void peerRouter::setRoutePathLocked(peerRoute* route, std::string_view path,
                                    std::string_view reason) {
  if (!route || path.empty()) return;
  // The change time moves only when the path differs, so repeated packets on one path leave it
  // alone. The first path a route gets counts as a change from the empty one.
  if (route->lastPath != path) {
    route->lastPath = path;
    route->lastPathChangeAt = std::chrono::system_clock::now();
  }
  route->lastFallbackReason = reason;
}

// A stored reason wins over one derived from the failure count. For example, a failed send stores
// "direct_send_failed" and counts 1; a direct packet then clears the reason but not the count, so
// the next relay packet gets "direct_failed". The view may point into the route, so it is valid
// only under the lock.
std::string_view peerRouter::fallbackReasonLocked(const peerRoute& route) {
  if (!route.lastFallbackReason.empty()) return route.lastFallbackReason;
  if (route.directFailures > 0) return "direct_failed";
  return "direct_unavailable";
}

// A list of many thousand peers must not stop the packet paths while its routes are made:
// the registry and the hub are read, and the new routes built, before the exclusive lock,
// which is then held only to splice them in and to refresh each route's connections.
void peerRouter::SyncRoutes(dataplane::quicHub& hub) {
  if (!registry_) return;
  const auto direct = hub.DirectByPeerID();
  QuicConnPtr relay;
  // The first relay connection found serves all routes. If the hub has none, relay stays null and
  // the loop below clears the relay of every listed route.
  for (const auto& [conn, is_relay] : hub.isRelayMap()) {
    if (is_relay) {
      relay = conn;
      break;
    }
  }
  const auto listed = registry_->MeshAddressIDs();

  Routes fresh;
  {
    std::shared_lock lock(mu_);
    for (const auto& [addr, id] : listed) {
      if (routes_.contains(addr)) continue;
      peerRoute& route = fresh.try_emplace(addr).first->second;
      route.meshIP = addr.ToString();
      route.peerID = id;
    }
  }
  // Only the listed addresses keep a route: one that left the list, or was only ever seen
  // in traffic, goes with its counters, so the heartbeat stays the size of the mesh.
  std::unordered_set<base::IPAddr, base::IPAddrHash> keep;
  keep.reserve(listed.size());
  for (const auto& [addr, id] : listed) keep.insert(addr);

  std::vector<Routes::node_type> gone;
  {
    std::unique_lock lock(mu_);
    routes_.merge(fresh);  // a route made meanwhile by traffic stays; its twin stays in fresh
    for (auto it = routes_.begin(); it != routes_.end();) {
      if (keep.contains(it->first)) {
        ++it;
      } else {
        // The iterator moves on before the extraction, which invalidates only the element taken
        // out. The node goes to gone, declared outside this block, so that its route is destroyed
        // after the lock is released.
        gone.push_back(routes_.extract(it++));
      }
    }
    // After a long list shrinks, the bucket array of the long one goes too.
    if (routes_.bucket_count() > 4 * std::max<size_t>(routes_.size(), 64)) routes_.rehash(0);
    for (const auto& [addr, id] : listed) {
      auto r = routes_.find(addr);
      // An address that had a route under the shared lock is not in fresh, and another SyncRoutes
      // may have removed that route before this lock was taken. It is then skipped until a later
      // sync.
      if (r == routes_.end()) continue;
      peerRoute& route = r->second;
      if (route.peerID != id) route.peerID = id;
      // An empty id is never looked up, so a peer without one cannot be given a connection filed
      // under the empty id.
      auto it = id.empty() ? direct.end() : direct.find(id);
      if (it != direct.end()) {
        route.directConn = it->second;
        route.directFailures = 0;
      } else {
        route.directConn.reset();
      }
      // Set even beside a direct connection, so ResolveConn has a relay ready as soon as the
      // direct one dies.
      route.relayConn = relay;
    }
  }
  // The routes that went, and the unused twins, are freed here, outside the lock.
}

void peerRouter::MarkDirect(const base::IPAddr& mesh_ip, const QuicConnPtr& conn,
                            const std::string& conn_peer_id) {
  {
    // Every packet of a direct connection marks it: when the route already says all this
    // would set, there is nothing to write and nothing to wait for.
    std::shared_lock lock(mu_);
    auto it = routes_.find(mesh_ip);
    if (it != routes_.end()) {
      const peerRoute& r = it->second;
      if (r.directConn == conn && r.peerID == conn_peer_id && r.directFailures == 0 &&
          r.lastFallbackReason.empty()) {
        return;
      }
    }
  }
  // A shared lock cannot be upgraded, so the route may have changed since the test above.
  // Everything is therefore looked up again from here.
  std::unique_lock lock(mu_);
  if (!registry_) return;
  std::string expected = registry_->IDForIP(mesh_ip);
  // The connection's peer must be the one the registry lists for this address. Otherwise one
  // peer's connection could draw the traffic meant for another.
  if (expected.empty() || expected != conn_peer_id) return;
  peerRoute* route = ensureRouteLocked(mesh_ip);
  if (!route) return;
  route->peerID = expected;
  route->directConn = conn;
  route->directFailures = 0;
  route->lastFallbackReason.clear();
}

// Dropping the direct connection makes the next ResolveConn use the relay at once. The route gets
// a direct connection back from MarkDirect, or from SyncRoutes if the hub still lists one for the
// peer. An address without a route is ignored.
void peerRouter::MarkDirectFailed(const base::IPAddr& mesh_ip) {
  std::unique_lock lock(mu_);
  auto it = routes_.find(mesh_ip);
  if (it == routes_.end()) return;
  it->second.directFailures++;
  it->second.directConn.reset();
  it->second.lastFallbackReason = "direct_send_failed";
}

void peerRouter::SetRelayConn(const QuicConnPtr& conn) {
  std::unique_lock lock(mu_);
  for (auto& [ip, route] : routes_) {
    // A route with a direct connection keeps the relay it has; the next SyncRoutes gives it the
    // hub's.
    if (!route.directConn) route.relayConn = conn;
  }
}

void peerRouter::ClearRelayConn(const QuicConnPtr& conn) {
  std::unique_lock lock(mu_);
  for (auto& [ip, route] : routes_) {
    // Only routes still using this very connection are cleared, so a late call for an old relay
    // leaves its replacement in place.
    if (route.relayConn && route.relayConn == conn) route.relayConn.reset();
  }
}

// The result holds its own shared_ptr, so the connection outlives the lock even if the route drops
// it meanwhile. alive_ is also called with null when a route lacks a connection, and must answer
// false for it. An unknown address, or one with no live connection, gives an empty result.
ResolvedConn peerRouter::ResolveConn(const base::IPAddr& mesh_ip) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(mesh_ip);
  if (it == routes_.end()) return {};
  const auto& route = it->second;
  if (alive_(route.directConn.get())) return {route.directConn, false, route.peerID};
  if (alive_(route.relayConn.get())) return {route.relayConn, true, route.peerID};
  return {};
}

void peerRouter::RecordUnreachable(const base::IPAddr& mesh_ip, std::string_view reason) {
  std::unique_lock lock(mu_);
  // An invalid address yields a null route, which setRoutePathLocked ignores; an unknown valid one
  // gets a route, so the failure shows in the heartbeat.
  setRoutePathLocked(ensureRouteLocked(mesh_ip), "unreachable", reason);
}

void peerRouter::RecordInbound(const base::IPAddr& mesh_ip, bool is_relay, uint64_t bytes) {
  recordTraffic(mesh_ip, is_relay, true, bytes);
}

void peerRouter::RecordOutbound(const base::IPAddr& mesh_ip, bool is_relay, uint64_t bytes) {
  recordTraffic(mesh_ip, is_relay, false, bytes);
}

void peerRouter::recordTraffic(const base::IPAddr& mesh_ip, bool is_relay, bool inbound,
                               uint64_t bytes) {
  if (!mesh_ip.valid()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // Touches only atomics, so it may run under the shared lock as well as the exclusive one.
  auto count = [&](peerRoute& r) {
    if (is_relay) {
      (inbound ? r.relayIn : r.relayOut).Add(bytes);
      r.lastRelayAt.store(now, std::memory_order_relaxed);
    } else {
      (inbound ? r.directIn : r.directOut).Add(bytes);
      r.lastDirectAt.store(now, std::memory_order_relaxed);
    }
  };
  {
    // The usual packet: the route is there and already names this path.
    std::shared_lock lock(mu_);
    auto it = routes_.find(mesh_ip);
    if (it != routes_.end()) {
      peerRoute& r = it->second;
      // This must match what the slow path below writes, or every packet would take the exclusive
      // lock. The first relay packet of a new route stores "relay" and "direct_unavailable"; for
      // the second, fallbackReasonLocked returns that stored reason, the two are equal, and the
      // packet is only counted.
      const bool path_set =
          is_relay ? r.lastPath == "relay" && r.lastFallbackReason == fallbackReasonLocked(r)
                   : r.lastPath == "direct" && r.lastFallbackReason.empty();
      if (path_set) {
        count(r);
        return;
      }
    }
  }
  std::unique_lock lock(mu_);
  peerRoute* route = ensureRouteLocked(mesh_ip);
  if (!route) return;
  count(*route);
  if (is_relay) {
    setRoutePathLocked(route, "relay", fallbackReasonLocked(*route));
  } else {
    setRoutePathLocked(route, "direct", "");
  }
}

std::vector<MeshRouteStats> peerRouter::SnapshotTelemetry() {
  std::vector<MeshRouteStats> out;
  // Exclusive because the path and reason found here are written back to the routes. It also keeps
  // out the packet paths' counting, so the datagram and byte figures of a route belong together.
  std::unique_lock lock(mu_);
  out.reserve(routes_.size());
  for (auto& [ip, route] : routes_) {
    if (route.meshIP.empty()) continue;
    MeshRouteStats s;
    // The path comes from which connection is alive now, not from the last packet. A relay that
    // died without traffic is thus reported as unreachable.
    if (alive_(route.directConn.get())) {
      s.Path = "direct";
      s.CurrentEndpoint = s.DirectEndpoint = connEndpoint(route.directConn);
      s.RelayEndpoint = connEndpoint(route.relayConn);
    } else if (alive_(route.relayConn.get())) {
      s.Path = "relay";
      s.FallbackReason = fallbackReasonLocked(route);
      s.CurrentEndpoint = s.RelayEndpoint = connEndpoint(route.relayConn);
    } else {
      s.Path = "unreachable";
      // A counted failure outranks the stored reason: after one failed send with no live relay,
      // "direct_send_failed" is reported as "direct_failed_no_relay".
      if (route.directFailures > 0) {
        s.FallbackReason = "direct_failed_no_relay";
      } else if (!route.lastFallbackReason.empty()) {
        s.FallbackReason = route.lastFallbackReason;
      } else {
        s.FallbackReason = "no_direct_or_relay";
      }
    }
    // Has to come before lastPathChangeAt is read below, so that a change noticed by this snapshot
    // is reported with its own time.
    setRoutePathLocked(&route, s.Path, s.FallbackReason);
    s.PeerID = route.peerID;
    s.MeshIP = route.meshIP;
    s.DirectDatagramsIn = route.directIn.Datagrams();
    s.DirectDatagramsOut = route.directOut.Datagrams();
    s.DirectBytesIn = route.directIn.Bytes();
    s.DirectBytesOut = route.directOut.Bytes();
    s.RelayDatagramsIn = route.relayIn.Datagrams();
    s.RelayDatagramsOut = route.relayOut.Datagrams();
    s.RelayBytesIn = route.relayIn.Bytes();
    s.RelayBytesOut = route.relayOut.Bytes();
    s.DirectFailures = route.directFailures;
    s.LastPathChangeAt = timePtr(route.lastPathChangeAt);
    s.LastDirectAt = timePtr(route.lastDirectAt);
    s.LastRelayAt = timePtr(route.lastRelayAt);
    out.push_back(std::move(s));
  }
  // With a long peer list the sort is the long part: the packet paths need not wait for it.
  lock.unlock();
  std::sort(out.begin(), out.end(), [](const MeshRouteStats& a, const MeshRouteStats& b) {
    if (a.PeerID != b.PeerID) return a.PeerID < b.PeerID;
    return a.MeshIP < b.MeshIP;
  });
  return out;
}

std::vector<control::RawJson> peerRouter::MeshRoutes() {
  std::vector<control::RawJson> out;
  for (const auto& route : SnapshotTelemetry()) out.push_back({MeshRouteStatsJSON(route)});
  return out;
}

// The peer id, address and path are written even when empty, unlike the fields that go through the
// helpers below.
std::string MeshRouteStatsJSON(const MeshRouteStats& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("peer_id").String(s.PeerID);
  w.Key("mesh_ip").String(s.MeshIP);
  w.Key("path").String(s.Path);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  // A counter at zero is left out, so whoever reads the record must take a missing number as 0.
  auto number = [&](const char* key, uint64_t v) {
    if (v != 0) w.Key(key).Uint(v);
  };
  auto time = [&](const char* key, const std::optional<std::chrono::system_clock::time_point>& t) {
    if (t) w.Key(key).Time(*t);
  };
  text("current_endpoint", s.CurrentEndpoint);
  text("direct_endpoint", s.DirectEndpoint);
  text("relay_endpoint", s.RelayEndpoint);
  text("fallback_reason", s.FallbackReason);
  number("direct_datagrams_in", s.DirectDatagramsIn);
  number("direct_datagrams_out", s.DirectDatagramsOut);
  number("direct_bytes_in", s.DirectBytesIn);
  number("direct_bytes_out", s.DirectBytesOut);
  number("relay_datagrams_in", s.RelayDatagramsIn);
  number("relay_datagrams_out", s.RelayDatagramsOut);
  number("relay_bytes_in", s.RelayBytesIn);
  number("relay_bytes_out", s.RelayBytesOut);
  number("direct_failures", s.DirectFailures);
  time("last_path_change_at", s.LastPathChangeAt);
  time("last_direct_at", s.LastDirectAt);
  time("last_relay_at", s.LastRelayAt);
  w.EndObject();
  return w.Take();
}

}  // namespace tavelo::routing
