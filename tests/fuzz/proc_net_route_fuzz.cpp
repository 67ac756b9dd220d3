// The fallback source of the host's primary default route is the text of /proc/net/route:
// whatever it holds, the parser ends, and a route it returns came from a flagged default line
// with a real IPv4 gateway.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/ip_addr.h"
#include "routing/host_route_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto route = tavelo::routing::parsePrimaryRouteFromProcNetRoute(text);
  if (route) {
    auto gw = tavelo::base::IPAddr::Parse(route->Gateway);
    if (!gw || !gw->Is4() || route->Gateway == "0.0.0.0") std::abort();
    if (route->Interface.empty() || route->Interface == "Iface") std::abort();
  }
  if (size >= 8) {
    if (auto ip = tavelo::routing::parseProcRouteIPv4(text.substr(0, 8))) {
      if (!tavelo::base::IPAddr::Parse(*ip)) std::abort();
    }
  }
  return 0;
}
