// Host route discovery and address normalisation for the Linux router: the host's primary
// default route (gateway and interface from one look-up, netlink first and "/proc/net/route"
// as the fallback), the usable addresses of an interface, whether an address lies on one of
// its subnets, and address lists turned into sorted host prefixes in one canonical text.
// Nothing here keeps state, takes a lock or changes the host; empty results stand for
// "not found". Called by linuxRouter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/net_interfaces.h"
#include "dataplane/tun/route_netlink.h"

namespace tavelo::routing {

// The host's primary default route: the interface it leaves through and its gateway (dotted
// IPv4). From the fallback parser, also its metric.
struct primaryRouteCandidate {
  std::string Interface;
  std::string Gateway;
  int64_t Metric = 0;
};

inline constexpr std::string_view kProcNetRoute = "/proc/net/route";

// Whether `r` is an IPv4 default route of the main table through an IPv4 gateway.
bool isPrimaryDefaultRoute(const dataplane::NetlinkRoute& r);
// The first primary default route the kernel lists (its output link named), else the one of
// `proc_net_route`; none when neither has one.
std::optional<primaryRouteCandidate> primaryRoute(
    const std::filesystem::path& proc_net_route = std::filesystem::path(kProcNetRoute));
// The default route with the lowest metric in the text of "/proc/net/route" (the earlier
// line on equal metrics); only lines flagged up and through a gateway count.
std::optional<primaryRouteCandidate> parsePrimaryRouteFromProcNetRoute(std::string_view data);
// Eight hex digits in the kernel's little-endian layout ("0101A8C0" -> "192.168.1.1").
std::optional<std::string> parseProcRouteIPv4(std::string_view hex);

// Sorted "a.b.c.d/32" of the interface's usable IPv4 addresses (not unspecified, loopback,
// multicast, link-local or mesh); empty when the interface is absent.
std::vector<std::string> physicalSourcePrefixes(std::string_view iface);
std::vector<std::string> physicalSourcePrefixesFromAddrs(
    std::span<const base::InterfaceAddress> addrs);

// "a.b.c.d/32" of an IPv4 address text (IPv4-mapped included, blanks trimmed); else empty.
std::string routePrefixForIP(std::string_view text);
// Whether the IPv4 address lies on a subnet of the interface (or of the given addresses).
bool ipInInterfaceSubnets(std::string_view ip, std::string_view iface);
bool ipInAddrs(std::string_view ip, std::span<const base::InterfaceAddress> addrs);
// Sorted, distinct IPv4 host prefixes of the values that are IPv4 addresses.
std::vector<std::string> normalizedRoutePrefixes(const std::vector<std::string>& values);
// Sorted, distinct "/128" prefixes of the values that are true IPv6 addresses outside the
// mesh /48.
std::vector<std::string> normalizedIPv6HostPrefixes(const std::vector<std::string>& values);

}  // namespace tavelo::routing
