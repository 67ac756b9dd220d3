// The host router's LAN-exit state as the local mesh-peer status endpoint (core) reads it:
// start-up hands this source to the endpoint once it owns a router.
#pragma once

#include "control/host_router.h"
#include "core/api/local_mesh_peer_status.h"

namespace tavelo::control {

// Reads `router`'s status at each call (under the router's own lock); a null router gives a
// source that reports none. The router must outlive the source.
core::RouterLANExitSource RouterLANExitSourceOf(const Router* router);

}  // namespace tavelo::control
