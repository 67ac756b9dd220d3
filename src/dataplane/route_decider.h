// What the packet paths ask of the route decisions (built in routing, above this library):
// where a host packet goes, and whether a peer's packet may be delivered. Both take the
// headers the path read once and return the decision record or the packet's address error.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/net/packet_headers.h"
#include "base/result.h"

namespace tavelo::dataplane {

struct dataplaneRouteDecision {
  std::string SourceIP;
  std::string DestIP;
  std::string TargetIP;
  bool BypassACL = false;
  bool ExitTraffic = false;
  bool Drop = false;
  std::string Reason;
};

struct inboundPacketDecision {
  std::string SourceIP;
  std::string DestIP;
  std::string RoutePeerIP;
  bool BypassACL = false;
  bool ExitTraffic = false;
  bool IdentityValid = false;
  std::string Reason;
};

class RouteDecider {
 public:
  virtual ~RouteDecider() = default;
  virtual Result<dataplaneRouteDecision> ForTunPacket(const base::ParsedPacket& packet) const = 0;
  // `sender_mesh_ips`: the sealing peer's mesh IPv4 then IPv6 address, each only when known.
  virtual Result<inboundPacketDecision> ForInbound(
      const base::ParsedPacket& packet, std::span<const std::string> sender_mesh_ips) const = 0;
};

}  // namespace tavelo::dataplane
