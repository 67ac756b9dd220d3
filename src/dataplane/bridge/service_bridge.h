// The service bridge's table: which services a peer may reach through a bridge stream, by
// the 16-byte hash of their id. Static services come from start-up (the node's own SSH
// server), ingress services from the coordinator through the ingress sync; ingress services
// without a public host are not bridged but kept as published services for the mesh service
// publisher. Read by every bridge stream (Resolve), written by start-up and the sync task.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/mesh_service_publisher.h"
#include "control/sync_records.h"

namespace tavelo::dataplane {

using bridgeHash = std::array<uint8_t, 16>;

// The first 16 bytes of SHA-256 of the id with surrounding blanks removed.
bridgeHash bridgeHashForID(std::string_view id);

// host:port of a resource: its local forward as given, else target_ip (127.0.0.1 when blank)
// and target_port 1..65535, the host bracketed when it holds ":"; none otherwise.
std::optional<std::string> ingressResourceTarget(const control::IngressResource& r);
// bridge_service_id then id, trimmed, blanks and a repeat left out.
std::vector<std::string> ingressResourceBridgeIDs(const control::IngressResource& r);
// The service a resource without a public host publishes on the mesh addresses; none for a
// resource with one, or whose port, protocol, id or target is not usable.
std::optional<access::publishedService> publishedServiceFromIngress(
    const control::IngressResource& r, std::string_view target);

class serviceBridge {
 public:
  // False when either text is blank or the id already leads to this target.
  bool SetStaticService(std::string_view id, std::string_view target);
  // Replaces the ingress tables with the reply's; false when they would not change.
  bool Update(const control::IngressConfigResponse& reply);
  // The target of a hash, static services first.
  std::optional<std::string> Resolve(const bridgeHash& hash) const;
  // The published table, sorted by ID.
  std::vector<access::publishedService> PublishedServices() const;

 private:
  mutable std::shared_mutex mu_;                               // guards every table below
  std::map<std::string, std::string> services_;                // ingress id → target
  std::map<bridgeHash, std::string> hashes_;                   // ingress id hash → target
  std::map<std::string, std::string> static_;                  // static id → target
  std::map<bridgeHash, std::string> static_hashes_;            // static id hash → target
  std::map<std::string, access::publishedService> published_;  // resource id → service
};

}  // namespace tavelo::dataplane
