#include "access/acl_sync.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace tavelo::access {

namespace {

// Hands the routes to the router with the mesh-activity count raised, so a self-update never
// restarts the agent half-way through; true when the router took them. A refusal is logged
// once per distinct error: the same refusal comes back on every retry.
bool ApplyRoutes(std::stop_token stop, control::Router& router,
                 const std::vector<control::LANRoute>& routes, base::StructuredLogger& logger,
                 core::MeshActivityGate& gate, std::optional<std::string>& last_error) {
  core::MeshOpInFlight op(gate);
  auto applied = router.ApplyLANRoutes(stop, routes);
  if (applied) {
    last_error.reset();
    return true;
  }
  if (last_error != applied.error().message()) {
    logger.Error("lan_route_sync_error", {{"error", applied.error()}});
    last_error = applied.error().message();
  }
  return false;
}

void LogUnreadable(base::StructuredLogger& logger, const aclCompileIssues& issues) {
  if (issues.total() == 0) return;
  logger.Warn("acl_entries_unreadable", {{"addresses", issues.addresses},
                                         {"protocols", issues.protocols},
                                         {"ports", issues.ports},
                                         {"policies", issues.policies}});
}

}  // namespace

void aclSyncLoop(std::stop_token stop, control::Client& client, aclStore* store,
                 base::StructuredLogger& logger, control::Router* router,
                 const std::string& local_id, core::MeshActivityGate& gate,
                 aclSyncOptions options) {
  if (!store) return;
  // Set when the router refused the routes of the payload in force: the payload will not
  // change the store again, so the routes are handed over on each tick until taken.
  bool routesPending = false;
  std::optional<std::string> lastRouteError;  // the refusal last logged
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    auto payload = client.FetchACLs(stop);
    if (stop.stop_requested()) return;  // a fetch cut short by shutdown is no sync error
    if (!payload) {
      logger.Error("acl_sync_error", {{"error", payload.error()}});
    } else {
      aclCompileIssues issues;
      if (store->Update(*payload, &issues)) {
        LogUnreadable(logger, issues);
        if (router) {
          routesPending =
              !ApplyRoutes(stop, *router, kernelLANRoutesForPeer(payload->lan_routes, local_id),
                           logger, gate, lastRouteError);
        }
        logger.Info("acl_synced", {{"rules", payload->rules.size() + payload->peer_rules.size()},
                                   {"peer_rules", payload->peer_rules.size()},
                                   {"lan_routes", payload->lan_routes.size()},
                                   {"updated_at", payload->updated_at}});
      } else if (routesPending && router) {
        routesPending =
            !ApplyRoutes(stop, *router, kernelLANRoutesForPeer(store->LANRoutes(), local_id),
                         logger, gate, lastRouteError);
      }
      if (options.onSynced) options.onSynced();
    }
    // Like a ticker that drops the ticks a slow fetch missed.
    next = std::max(next + options.period, std::chrono::steady_clock::now());
    auto retry = options.routeRetry;
    std::unique_lock lock(mu);
    for (;;) {
      auto until = next;
      if (routesPending && router) until = std::min(next, std::chrono::steady_clock::now() + retry);
      if (cv.wait_until(lock, stop, until, [] { return false; }) || stop.stop_requested()) return;
      if (until == next) break;
      lock.unlock();
      routesPending =
          !ApplyRoutes(stop, *router, kernelLANRoutesForPeer(store->LANRoutes(), local_id), logger,
                       gate, lastRouteError);
      lock.lock();
      retry = std::min<std::chrono::milliseconds>(retry * 2, options.period);
    }
  }
}

}  // namespace tavelo::access
