/*
 * Moves the ingress services one way, from the coordinator into the bridge's tables and from there
 * to the publisher. A failed fetch or an unchanged reply ends the round early, leaving tables and
 * publisher as they were until the next round.
 */
#include "dataplane/bridge/ingress_sync.h"

#include <optional>

#include "base/stop_wait.h"

namespace tavelo::dataplane {

void syncIngressServices(std::stop_token ctx, const ingressSyncHandles& h) {
  auto reply = h.client->FetchIngressServices(ctx);
  if (!reply) {
    if (h.log) h.log->Error("ingress_sync_error", {{"error", reply.error()}});
    return;
  }
  if (!h.bridge->Update(*reply)) return;
  // The bridge's lock is not held here: the publisher opens and closes listeners.
  auto published = h.bridge->PublishedServices();
  {
    std::optional<core::MeshOpInFlight> in_flight;
    if (h.gate) {
      // Lives to the end of this block, so it spans the publisher's update and is gone before the
      // log line.
      in_flight.emplace(*h.gate);
      h.gate->markMeshOpActivity();
    }
    if (h.publisher) h.publisher->Update(published);
  }
  if (h.log) {
    h.log->Info("ingress_services_synced",
                {{"count", reply->services ? reply->services->size() : 0},
                 {"mesh_published", published.size()}});
  }
}

void ingressSyncLoop(std::stop_token ctx, const ingressSyncHandles& h,
                     std::chrono::nanoseconds interval) {
  if (!h.client || !h.bridge) return;
  do {
    syncIngressServices(ctx, h);
  } while (base::SleepFor(ctx, interval));
}

}  // namespace tavelo::dataplane
