// The interim fill of the peer registry: one fetch of the coordinator's peer list, handed to
// the registry whole. Start-up runs it once at start and on each ACL sync until peer
// discovery, which fetches the same list every 30 s, takes over.
#pragma once

#include <cstddef>
#include <stop_token>

#include "base/logger.h"
#include "base/result.h"
#include "control/coordinator_client.h"
#include "routing/peer_registry.h"

namespace tavelo::routing {

// The coordinator's peer record as the registry reads it.
PeerStatus registryPeerFromCoordinator(const control::PeerStatus& peer);

// Fetches "/v1/peers" and replaces the registry's directory with the list; returns the
// number of peers in it. A failed fetch is logged ("peers_fetch_error") and returned, and the
// registry keeps its previous directory. The caller then refreshes the peer router's routes.
Result<size_t> fillRegistryFromPeers(std::stop_token stop, control::Client& client,
                                     PeerRegistry& registry, base::StructuredLogger& log);

}  // namespace tavelo::routing
