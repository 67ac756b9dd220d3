/*
 * Turns the coordinator's peer records into the registry's own form and hands the full list over
 * in a single Update.
 */
#include "routing/peer_list_fill.h"

#include <vector>

namespace tavelo::routing {

PeerStatus registryPeerFromCoordinator(const control::PeerStatus& peer) {
  PeerStatus p;
  p.ID = peer.id;
  p.MeshIP = peer.mesh_ip;
  p.MeshIPv6 = peer.mesh_ipv6;
  p.Endpoints = peer.endpoints.value_or(std::vector<std::string>{});
  p.E2EPublicKey = peer.e2e_public_key;
  p.SelectedExitNodeID = peer.selected_exit_node_id;
  p.RouterLANExitNodeID = peer.router_lan_exit_node_id;
  p.RouterLANExitNodeIDs = peer.router_lan_exit_node_ids;
  return p;
}

Result<size_t> fillRegistryFromPeers(std::stop_token stop, control::Client& client,
                                     PeerRegistry& registry, base::StructuredLogger& log) {
  auto peers = client.FetchPeers(stop);
  // Returning before Update matters: passing on an empty list here would publish an empty
  // directory and forget every peer.
  if (!peers) {
    log.Error("peers_fetch_error", {{"error", peers.error()}});
    return std::unexpected(peers.error());
  }
  std::vector<PeerStatus> list;
  list.reserve(peers->size());
  for (const auto& p : *peers) list.push_back(registryPeerFromCoordinator(p));
  registry.Update(list);
  // Counts the records fetched, including those Update skips for lacking a key or an address.
  return list.size();
}

}  // namespace tavelo::routing
