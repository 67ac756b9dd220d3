// The ACL sync task: fetches the coordinator's ACL payload at once and then on every tick,
// applies it to the store, and hands the LAN routes that other router peers serve to the
// host router. Start-up runs it on its own thread for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "access/acl_store.h"
#include "base/logger.h"
#include "control/coordinator_client.h"
#include "control/host_router.h"
#include "core/mesh_activity.h"

namespace tavelo::access {

struct aclSyncOptions {
  std::chrono::milliseconds period = std::chrono::seconds(30);
  // Refused routes are handed over again after this, doubling up to `period`, between the
  // fetches: the first refusal is often the TUN device that start-up opens a moment later.
  std::chrono::milliseconds routeRetry = std::chrono::seconds(1);
  // Called after every successful fetch, changed payload or not (start-up refreshes the peer
  // list with it).
  std::function<void()> onSynced;
};

// Returns when `stop` is requested, or at once without a store. `router` may be null.
// Events: "acl_sync_error" (fetch failed), "acl_synced" (a payload applied),
// "acl_entries_unreadable" (once per applied payload that held unreadable addresses,
// protocols or ports), "lan_route_sync_error" (the router refused the routes; they are handed
// over again after `routeRetry`, then less often, until it takes them, and the line is written once
// per distinct error, not per tick).
void aclSyncLoop(std::stop_token stop, control::Client& client, aclStore* store,
                 base::StructuredLogger& logger, control::Router* router,
                 const std::string& local_id, core::MeshActivityGate& gate,
                 aclSyncOptions options = {});

}  // namespace tavelo::access
