/*
 * Sorts an endpoint's address by how this host could reach it: public, private on or off a local
 * link, mesh, or unknown. ClassifyEndpointAddress cuts the host out of the text, parses it as an
 * IP literal and tests it against the mesh ranges, the private ranges and the prefixes the caller
 * supplies. Those prefixes can come from DefaultLocalSubnets, whose shared cache lists the host's
 * interfaces again once its entry is older than localSubnetTTL. A separate mutex-guarded key set
 * limits repeated log lines.
 */
#include "routing/endpoint_class.h"

#include "base/net/host_port.h"
#include "base/text.h"
#include "core/mesh_addressing.h"

namespace tavelo::routing {

namespace {

// Text that does not split into host and port is taken as a bare host, so an endpoint without a
// port still classifies.
std::string_view hostOfEndpoint(std::string_view endpoint) {
  endpoint = base::TrimSpace(endpoint);
  if (endpoint.empty()) return {};
  if (auto hp = base::SplitHostPort(endpoint)) return hp->first;
  return endpoint;
}

struct ParsedHost {
  base::IPAddr ip;
  bool zoned = false;
};

// An IPv4 or IPv6 literal; an IPv6 one may carry a non-empty zone ("%eth0").
std::optional<ParsedHost> parseHost(std::string_view host) {
  const size_t pct = host.find('%');
  if (pct == std::string_view::npos) {
    auto ip = base::IPAddr::Parse(host);
    if (!ip) return std::nullopt;
    return ParsedHost{*ip, false};
  }
  if (pct + 1 == host.size()) return std::nullopt;
  auto ip = base::IPAddr::Parse(host.substr(0, pct));
  if (!ip || !ip->Is6()) return std::nullopt;
  return ParsedHost{*ip, true};
}

bool isPrivateAddr(const base::IPAddr& addr) {
  const base::IPAddr ip = addr.Unmap();
  const auto& b = ip.bytes();
  if (ip.Is4()) {
    // The mask 0xf0 keeps 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] & 0xf0) == 224 ||
           (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) ||
           (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
  }
  bool unspecified = true, loopback = true;
  for (size_t i = 0; i < 16; ++i) {
    if (b[i] != 0) unspecified = false;
    if (b[i] != (i == 15 ? 1 : 0)) loopback = false;
  }
  return (b[0] & 0xfe) == 0xfc ||                    // fc00::/7
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // fe80::/10
         b[0] == 0xff || unspecified || loopback;
}

bool isMeshOverlayAddr(const base::IPAddr& ip) {
  const base::IPAddr v4 = ip.Unmap();
  return (v4.Is4() && core::meshSubnet().Contains(v4)) || core::IsMeshIPv6(ip);
}

}  // namespace

std::string_view EndpointClassString(EndpointClass c) {
  switch (c) {
    case EndpointClassPublic:
      return "public";
    case EndpointClassPrivateOnLink:
      return "private_on_link";
    case EndpointClassPrivateOffLink:
      return "private_off_link";
    case EndpointClassMeshAddress:
      return "mesh_address";
    default:
      return "unknown";
  }
}

// Depends on the numeric values of the enumerators: reordering them or inserting one changes which
// classes count as reachable.
bool EndpointClassReachable(EndpointClass c) { return static_cast<int>(c) <= 2; }

// Host names are not resolved; whatever is no IP literal is EndpointClassUnknown.
EndpointClass ClassifyEndpointAddress(std::string_view endpoint,
                                      std::span<const base::IPPrefix> local_prefixes) {
  std::string_view host = hostOfEndpoint(endpoint);
  if (host.empty()) return EndpointClassUnknown;
  auto parsed = parseHost(base::TrimBrackets(host));
  if (!parsed) return EndpointClassUnknown;
  // Tested before the private ranges, so a mesh address that also lies in one of them is still
  // reported as mesh.
  if (isMeshOverlayAddr(parsed->ip)) return EndpointClassMeshAddress;
  if (!isPrivateAddr(parsed->ip)) return EndpointClassPublic;
  // A zoned address skips the prefix match, so it ends as off-link even when a local prefix covers
  // it.
  if (!parsed->zoned) {
    const base::IPAddr ip = parsed->ip.Unmap();
    for (const auto& p : local_prefixes) {
      if (p.addr().valid() && p.Contains(ip)) return EndpointClassPrivateOnLink;
    }
  }
  return EndpointClassPrivateOffLink;
}

std::vector<base::IPPrefix> localInterfacePrefixes(
    std::span<const base::InterfaceAddress> addresses) {
  std::vector<base::IPPrefix> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) {
    if (!a.ip.valid()) continue;
    const base::IPAddr ip = a.ip.Unmap();
    const int bits = a.prefix_len < 0 ? ip.BitLen() : a.prefix_len;
    if (bits > ip.BitLen()) continue;  // an invalid prefix classifies nothing
    out.emplace_back(ip, bits);
  }
  return out;
}

Result<std::vector<base::InterfaceAddress>> hostInterfaceAddrs() {
  auto ifaces = base::ListNetInterfaces();
  if (!ifaces) return std::unexpected(ifaces.error());
  std::vector<base::InterfaceAddress> out;
  for (const auto& i : *ifaces) out.insert(out.end(), i.addresses.begin(), i.addresses.end());
  return out;
}

// An empty source or clock selects the real interface list or the steady clock; passing both makes
// expiry controllable.
localSubnetCache::localSubnetCache(AddrSource interface_addrs, Clock now)
    : interface_addrs_(interface_addrs ? std::move(interface_addrs) : hostInterfaceAddrs),
      now_(now ? std::move(now) : std::chrono::steady_clock::now) {}

std::vector<base::IPPrefix> localSubnetCache::get() {
  // Held while the interfaces are listed, so concurrent callers wait for one refresh instead of
  // each starting their own.
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (!prefixes_ || now - at_ > localSubnetTTL) {
    auto addrs = interface_addrs_();
    // A failed listing is stored as an empty list and kept for the same period; until the next
    // refresh no address matches as on-link.
    prefixes_ = addrs ? localInterfacePrefixes(*addrs) : std::vector<base::IPPrefix>{};
    at_ = now;
  }
  return *prefixes_;
}

std::vector<base::IPPrefix> DefaultLocalSubnets() {
  static localSubnetCache cache;  // made once, thread-safe
  return cache.get();
}

// Returns true the first time a key is seen. The limit is checked before the insert, so with
// max_keys_ 2 the keys a and b log once each and a third key c is refused without being stored.
bool EndpointSkipLogger::ShouldLog(std::string_view key) {
  std::lock_guard lock(mu_);
  if (seen_.size() >= max_keys_) return false;
  return seen_.emplace(key).second;
}

size_t EndpointSkipLogger::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace tavelo::routing
