// "/v1/local/mesh-peer/status": software on the same machine asks who this node is in the
// mesh and whether it is connected. GET from loopback only; the answer carries the node id,
// the coordinator, the mesh addresses and interface, the capability report and the router's
// LAN-exit state under the contract "site-gateway.mesh-peer-status.v1". Start-up registers it
// in the local API's route table. The router sits above core, so its LAN-exit state comes
// through `RouterLANExitSource`, which start-up fills from the router once there is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_handler.h"
#include "core/capabilities.h"
#include "core/config/config.h"

namespace tavelo::core {

inline constexpr std::string_view localMeshPeerStatusPath = "/v1/local/mesh-peer/status";
inline constexpr std::string_view localMeshPeerStatusContract = "site-gateway.mesh-peer-status.v1";

struct LANExitGateway {
  std::string peer_id;
  std::string mesh_ipv4;
};

// What the router reports of its LAN exit (a copy of its status fields).
struct RouterLANExitReading {
  bool enabled = false;
  std::string state;
  std::string reason;
  int64_t policy_version = 0;
  std::string policy_hash;
  std::string gateway_id;
  std::string gateway_ip;
  std::vector<LANExitGateway> gateways;
};

// The router's current LAN-exit reading; none (or an empty function) when there is no router.
using RouterLANExitSource = std::function<std::optional<RouterLANExitReading>()>;

// The "router_lan_exit" section of the answer.
struct LocalRouterLANExitStatus {
  bool supported = true;
  bool ready = false;
  std::string state = "disabled";
  std::string reason;  // optional from here on
  int64_t active_policy_version = 0;
  std::string active_policy_hash;
  std::string active_exit_peer_id;
  std::string active_exit_mesh_ipv4;
  std::vector<LANExitGateway> active_exits;
};

LocalRouterLANExitStatus localRouterLANExitStatus(const std::optional<RouterLANExitReading>& r);

// What start-up hands over when it registers the route.
struct LocalMeshPeerStatusInputs {
  std::string local_id;
  std::string local_mesh_ip;
  std::string local_mesh_ipv6;  // empty without one, or when start-up dropped it
  RouterLANExitSource router;
  CapabilityProbes probes;
  std::function<std::chrono::system_clock::time_point()> now;  // system clock when empty
};

// The handler: 405 with "Allow: GET" for any other method, 403 from a non-loopback peer,
// else 200 with the JSON answer.
base::HttpHandler handleLocalMeshPeerStatus(Config cfg, LocalMeshPeerStatusInputs inputs);

bool localMeshPeerRequestFromLoopback(const base::HttpRequest& r);
// "mesh-" and the coordinator host with every run of other characters as "-"; "" for none.
std::string localMeshPeerCoordinatorID(std::string_view coordinator_url);

}  // namespace tavelo::core
