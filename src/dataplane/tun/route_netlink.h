// The one adapter over libnl-route: links, addresses, routes and IPv4 policy rules of the
// calling thread's network namespace, set through the kernel's routing netlink interface.
// Plain types only; nothing above this file sees libnl. Used by the TUN interface set-up and
// the host router.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::dataplane {

// Error code of an add that found the object already there (the kernel's EEXIST).
inline constexpr std::string_view kNetlinkExists = "netlink_exists";

struct RouteNetlinkSocket;  // defined in the adapter

// An IPv4 policy rule that looks up a table ("ip rule ... lookup <table>").
struct NetlinkRule {
  uint32_t priority = 0;
  uint32_t table = 0;
  std::optional<base::IPPrefix> src;  // none: from all
  std::optional<base::IPPrefix> dst;  // none: to all
  // "suppress_prefixlength"; none when the rule has no such selector.
  std::optional<uint32_t> suppress_prefixlen;
  bool operator==(const NetlinkRule&) const = default;
};

// One IPv4 route as listed, or as asked for by ReplaceRoute.
struct NetlinkRoute {
  std::optional<base::IPPrefix> dst;  // none: the default route
  std::optional<base::IPAddr> gateway;
  int link = 0;  // output link index of the first next hop; 0 when none
  uint32_t table = 254;
  uint32_t metric = 0;
  std::optional<base::IPAddr> pref_src;
};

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

  // The IPv4 routes of `table`, in the kernel's order.
  Result<std::vector<NetlinkRoute>> Routes4(uint32_t table);
  // Creates or overwrites the link-scope route `r` (its `gateway` is not used) through
  // `r.link` in `r.table`.
  Result<void> ReplaceRoute(const NetlinkRoute& r);
  // Deletes the route of `r.table` to `r.dst` with metric `r.metric`.
  Result<void> DeleteRoute(const NetlinkRoute& r);

  // The IPv4 policy rules that look up a table, in priority order.
  Result<std::vector<NetlinkRule>> Rules4();
  // kNetlinkExists when an identical rule is there already.
  Result<void> AddRule(const NetlinkRule& rule);
  Result<void> DeleteRule(const NetlinkRule& rule);

 private:
  explicit RouteNetlink(std::unique_ptr<RouteNetlinkSocket> sock);
  std::unique_ptr<RouteNetlinkSocket> sock_;
};

}  // namespace tavelo::dataplane
