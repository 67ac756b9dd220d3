// What the packet paths ask of the route decisions (built in routing, above this library):
// where a host packet goes, and whether a peer's packet may be delivered. Both take the
// headers the path read once and return the decision record or the packet's address error.
// The records hold addresses, never their text: a path prints them only into a log line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/net/ip_addr.h"
#include "base/net/packet_headers.h"
#include "base/result.h"

namespace tavelo::dataplane {

// `Reason` names one of the decisions' constant reasons.
struct dataplaneRouteDecision {
  base::IPAddr SourceIP;
  base::IPAddr DestIP;
  base::IPAddr TargetIP;  // the mesh address whose peer receives the packet
  bool BypassACL = false;
  bool ExitTraffic = false;
  bool Drop = false;
  std::string_view Reason;
};

struct inboundPacketDecision {
  base::IPAddr SourceIP;
  base::IPAddr DestIP;
  base::IPAddr RoutePeerIP;  // invalid when the sender has no readable mesh address
  bool BypassACL = false;
  bool ExitTraffic = false;
  bool IdentityValid = false;
  // The packet is for this node: to one of its mesh addresses, or a forward its exit or
  // LAN-exit role takes on. Anything else is transit the host must never see.
  bool ForThisNode = false;
  std::string_view Reason;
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
