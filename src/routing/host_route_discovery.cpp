/*
 * Finds the host's default uplink and turns address text into host prefixes that can be compared
 * as plain strings. primaryRoute asks netkernel routes first and, when that yields no route with a
 * named link, hands the proc text to the parser, which splits lines with Fields and decodes hex
 * with ParseHex32. The IPv4 helpers unmap addresses, so an IPv4-mapped address and its plain form
 * give one text, and the list builders end in SortedUnique. The functions that take an interface
 * name read its addresses afresh and leave the decision to their counterparts that take an address
 * list.
 */
#include "routing/host_route_discovery.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "core/mesh_addressing.h"

namespace tavelo::routing {

namespace {

constexpr uint32_t kMainTable = 254;
constexpr size_t kMaxProcRouteLine = 64 * 1024;

// A run of blanks counts as one separator and a trailing run adds no empty field. The views point
// into the text of `line` and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be hex: from_chars stops at the first bad character, so "00G0" fails the
// end-pointer test, and a value wider than 32 bits fails by its error code.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The interface's addresses; none when it is absent or the kernel cannot be asked.
std::optional<std::vector<base::InterfaceAddress>> InterfaceAddrs(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return std::nullopt;
  auto ifaces = base::ListNetInterfaces();
  if (!ifaces) return std::nullopt;
  for (auto& i : *ifaces) {
    if (i.name == name) return std::move(i.addresses);
  }
  return std::nullopt;
}

std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

bool isPrimaryDefaultRoute(const dataplane::NetlinkRoute& r) {
  // Table 0 is netlink's "unspecified" and is taken as the main table.
  if (r.table != 0 && r.table != kMainTable) return false;
  if (!r.gateway || !r.gateway->Unmap().Is4()) return false;
  return !r.dst || (r.dst->addr().Is4() && r.dst->bits() == 0);
}

std::optional<primaryRouteCandidate> primaryRoute(const std::filesystem::path& proc_net_route) {
  if (auto nl = dataplane::RouteNetlink::Connect()) {
    if (auto routes = (*nl)->Routes4(kMainTable)) {
      for (const auto& r : *routes) {
        if (!isPrimaryDefaultRoute(r)) continue;
        auto name = (*nl)->LinkName(r.link);
        // A route whose link cannot be named is passed over and the next one tried, since callers
        // need the interface name.
        if (!name || name->empty()) continue;
        return primaryRouteCandidate{*name, r.gateway->Unmap().ToString(), r.metric};
      }
    }
  }
  // Reached when netlink cannot be opened, cannot list the table, or lists no usable default
  // route.
  auto data = base::ReadFile(proc_net_route);
  if (!data) return std::nullopt;
  return parsePrimaryRouteFromProcNetRoute(*data);
}

std::optional<std::string> parseProcRouteIPv4(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  auto v = ParseHex32(hex);
  if (!v) return std::nullopt;
  // The low byte is the first octet: "0100000A" parses to 0x0100000A, whose bytes from the low end
  // are 10, 0, 0 and 1, giving 10.0.0.1.
  return base::IPAddr::V4({static_cast<uint8_t>(*v), static_cast<uint8_t>(*v >> 8),
                           static_cast<uint8_t>(*v >> 16), static_cast<uint8_t>(*v >> 24)})
      .ToString();
}

std::optional<primaryRouteCandidate> parsePrimaryRouteFromProcNetRoute(std::string_view data) {
  std::optional<primaryRouteCandidate> best;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    // An over-long line ends the parse; the best route found before it is still returned.
    if (line.size() > kMaxProcRouteLine) break;
    const auto f = Fields(line);
    // Columns used here: 0 interface, 1 destination, 2 gateway, 3 flags, 6 metric, 7 mask. A line
    // with fewer than eight cannot be judged.
    if (f.size() < 8 || f[0] == "Iface") continue;
    if (f[1] != "00000000" || f[7] != "00000000") continue;
    auto flags = ParseHex32(f[3]);
    // Bit 1 is "up" and bit 2 "gateway": flags "0003" pass, while "0001", an on-link route, does
    // not.
    if (!flags || (*flags & 0x3) != 0x3) continue;
    auto gw = parseProcRouteIPv4(f[2]);
    if (!gw || *gw == "0.0.0.0") continue;
    int64_t metric = 0;
    if (auto [p, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
        ec != std::errc() || p != f[6].data() + f[6].size()) {
      // A metric such as "10x" leaves 10 in the variable before the end-pointer test fails, so it
      // is set back to 0.
      metric = 0;
    }
    if (!best || metric < best->Metric)
      best = primaryRouteCandidate{std::string(f[0]), *gw, metric};
  }
  return best;
}

std::vector<std::string> physicalSourcePrefixes(std::string_view iface) {
  auto addrs = InterfaceAddrs(iface);
  if (!addrs) return {};
  return physicalSourcePrefixesFromAddrs(*addrs);
}

std::vector<std::string> physicalSourcePrefixesFromAddrs(
    std::span<const base::InterfaceAddress> addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    const base::IPAddr ip = a.ip.Unmap();
    if (!ip.Is4()) continue;
    const auto b = ip.As4();
    const bool unspecified = b == std::array<uint8_t, 4>{0, 0, 0, 0};
    const bool multicast = b[0] >= 224 && b[0] <= 239;
    const bool link_local = b[0] == 169 && b[1] == 254;
    if (unspecified || ip.IsLoopback() || multicast || link_local || core::IsMeshIP(ip)) continue;
    out.push_back(ip.ToString() + "/32");
  }
  return SortedUnique(std::move(out));
}

std::string routePrefixForIP(std::string_view text) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(text));
  if (!ip) return {};
  const base::IPAddr v4 = ip->Unmap();
  if (!v4.Is4()) return {};
  return v4.ToString() + "/32";
}

bool ipInInterfaceSubnets(std::string_view ip, std::string_view iface) {
  auto addrs = InterfaceAddrs(iface);
  return addrs && ipInAddrs(ip, *addrs);
}

bool ipInAddrs(std::string_view ip, std::span<const base::InterfaceAddress> addrs) {
  auto v = base::IPAddr::Parse(base::TrimSpace(ip));
  if (!v || !v->Unmap().Is4()) return false;
  const base::IPAddr value = v->Unmap();
  for (const auto& a : addrs) {
    const base::IPAddr net = a.ip.Unmap();
    // An IPv4-mapped address may still carry an IPv6 length such as 120 after Unmap; a length
    // outside 0 to 32 is no IPv4 subnet.
    if (!net.Is4() || a.prefix_len < 0 || a.prefix_len > 32) continue;
    if (base::IPPrefix(net, a.prefix_len).Contains(value)) return true;
  }
  return false;
}

std::vector<std::string> normalizedRoutePrefixes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (auto p = routePrefixForIP(v); !p.empty()) out.push_back(std::move(p));
  }
  return SortedUnique(std::move(out));
}

std::vector<std::string> normalizedIPv6HostPrefixes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    auto ip = base::IPAddr::Parse(base::TrimSpace(v));
    // Is4In6 is tested apart because a mapped address is IPv6 in form but belongs with the IPv4
    // prefixes.
    if (!ip || !ip->Is6() || ip->Is4In6() || core::IsMeshIPv6(*ip)) continue;
    out.push_back(ip->ToString() + "/128");
  }
  return SortedUnique(std::move(out));
}

}  // namespace tavelo::routing
