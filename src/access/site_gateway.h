// The four site-gateway questions the packet route decisions ask about LAN resources reached
// through a router peer; the ACL store answers them from its LAN routes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/net/ip_addr.h"
#include "control/sync_records.h"

namespace tavelo::access {

class siteGatewayRouteProvider {
 public:
  virtual ~siteGatewayRouteProvider() = default;
  virtual std::optional<control::LANRoute> SiteGatewayClientReturnAllowed(
      const base::IPAddr& src, const base::IPAddr& dst,
      std::span<const std::string> sender_mesh_ips) const = 0;
  virtual std::optional<control::LANRoute> SiteGatewayForwardAllowed(
      const base::IPAddr& src, const base::IPAddr& dst, uint8_t protocol, uint16_t dst_port,
      const std::string& local_node_id) const = 0;
  virtual std::optional<control::LANRoute> SiteGatewayProviderReturnAllowed(
      const base::IPAddr& src, const base::IPAddr& dst, const std::string& local_node_id) const = 0;
  virtual std::optional<control::LANRoute> SiteGatewayRouteForDestination(
      const base::IPAddr& dst, uint8_t protocol, uint16_t dst_port) const = 0;
};

}  // namespace tavelo::access
