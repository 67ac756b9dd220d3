// The ingress sync task: every 10 s the coordinator's ingress services for this node go into
// the service bridge, and, when they changed, the published ones to the mesh service
// publisher. Start-up starts it when it has a coordinator client.
#pragma once

#include <chrono>
#include <stop_token>

#include "access/mesh_service_publisher.h"
#include "base/logger.h"
#include "control/coordinator_client.h"
#include "core/mesh_activity.h"
#include "dataplane/bridge/service_bridge.h"

namespace tavelo::dataplane {

inline constexpr std::chrono::seconds kIngressSyncInterval{10};

struct ingressSyncHandles {
  control::Client* client = nullptr;                  // none: the task returns at once
  serviceBridge* bridge = nullptr;                    // none: the task returns at once
  access::meshServicePublisher* publisher = nullptr;  // none: nothing is published
  base::StructuredLogger* log = nullptr;
  core::MeshActivityGate* gate = nullptr;  // stamped for every change of the services
};

// One sync: fetch, update the bridge, and on a change hand the published services over.
void syncIngressServices(std::stop_token ctx, const ingressSyncHandles& h);
// A sync at once, then one every `interval` until `ctx` stops.
void ingressSyncLoop(std::stop_token ctx, const ingressSyncHandles& h,
                     std::chrono::nanoseconds interval = kIngressSyncInterval);

}  // namespace tavelo::dataplane
