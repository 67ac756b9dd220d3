// The one adapter over libnl-route: links, addresses and routes of the calling thread's
// network namespace, set through the kernel's routing netlink interface. Plain types only;
// nothing above this file sees libnl. Used by the TUN interface set-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::dataplane {

// Error code of an add that found the object already there (the kernel's EEXIST).
inline constexpr std::string_view kNetlinkExists = "netlink_exists";

struct RouteNetlinkSocket;  // defined in the adapter

class RouteNetlink {
 public:
  // A socket bound to the network namespace of the calling thread.
  static Result<std::unique_ptr<RouteNetlink>> Connect();
  ~RouteNetlink();
  RouteNetlink(const RouteNetlink&) = delete;
  RouteNetlink& operator=(const RouteNetlink&) = delete;

  Result<int> LinkIndex(const std::string& name);
  Result<std::string> LinkName(int index);
  Result<void> SetLinkMTU(int index, int mtu);
  Result<void> SetLinkUp(int index);
  // Adds `addr`/`prefix_len` to the link; kNetlinkExists when the link already has it.
  Result<void> AddAddress(int index, const base::IPAddr& addr, int prefix_len);
  // Adds a route to `dst` through the link (no gateway, main table); kNetlinkExists when the
  // main table already holds a route to `dst` of the same metric, through any link.
  Result<void> AddRoute(int index, const base::IPPrefix& dst);
  // The output links of every main-table route to exactly `dst`.
  Result<std::vector<int>> RouteLinks(const base::IPPrefix& dst);

 private:
  explicit RouteNetlink(std::unique_ptr<RouteNetlinkSocket> sock);
  std::unique_ptr<RouteNetlinkSocket> sock_;
};

}  // namespace tavelo::dataplane
