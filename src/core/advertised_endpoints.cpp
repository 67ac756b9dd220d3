/*
 * Works out the host:port strings at which this node can be reached over QUIC. resolveEndpoints
 * takes the first source that applies: the configured public address, the STUN address when
 * nothing listens, or else the listen address combined with STUN. For an unspecified listen host
 * it calls localQUICListenEndpoints, which walks the interfaces, skips virtual links and passes
 * each address through the unicast and mesh filters.
 */
#include "core/advertised_endpoints.h"

#include "base/comma_list.h"
#include "base/net/host_port.h"
#include "base/text.h"
#include "core/mesh_addressing.h"

namespace tavelo::core {

namespace {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 literal, whose own colons would run into the port without brackets: ::1
  // with 4242 gives [::1]:4242.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool IsUnspecified(const base::IPAddr& ip) {
  for (int i = 0; i < ip.BitLen() / 8; ++i)
    if (ip.bytes()[i] != 0) return false;
  return true;
}

// Global unicast as the standard library judges it: not unspecified, loopback, link-local,
// multicast or the IPv4 broadcast address. Private and unique-local addresses count.
bool IsUsableUnicast(const base::IPAddr& raw) {
  // Unmapping first makes an IPv4-mapped IPv6 address face the IPv4 rules below.
  const base::IPAddr ip = raw.Unmap();
  if (!ip.valid() || IsUnspecified(ip) || ip.IsLoopback()) return false;
  const auto& b = ip.bytes();
  if (ip.Is4()) {
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf all match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local unicast
  return true;
}

void AppendUsable(std::vector<std::string>& out, const base::IPAddr& ip, std::string_view port) {
  if (!IsUsableUnicast(ip)) return;
  if (IsMeshIP(ip) || IsMeshIPv6(ip)) return;  // keeps the TUN device's own addresses out
  out.push_back(JoinHostPort(ip.Unmap().ToString(), port));
}

}  // namespace

bool isVirtualInterface(std::string_view name) {
  const std::string n = base::FoldLower(base::TrimSpace(name));
  for (std::string_view prefix :
       {"docker", "br-", "veth", "cali", "flannel", "cni", "kube-bridge", "virbr"}) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

bool isUnspecifiedListenHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  // A listen setting of just ":4242" has an empty host, which means every address, like the
  // all-zero one.
  if (h.empty()) return true;
  auto ip = base::IPAddr::Parse(h);
  return ip && IsUnspecified(*ip);
}

bool isLoopbackListenHost(std::string_view host) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(host));
  return ip && ip->IsLoopback();
}

std::optional<std::vector<std::string>> localQUICListenEndpoints(std::string_view port,
                                                                 const EndpointSources& src) {
  std::vector<std::string> out;
  if (src.interface_addrs) {
    auto addrs = src.interface_addrs();
    if (!addrs) return std::nullopt;
    for (const auto& ip : *addrs) AppendUsable(out, ip, port);
    return base::normalizeList(out);
  }
  auto list = src.interfaces ? src.interfaces() : base::ListNetInterfaces();
  if (!list) return std::nullopt;
  for (const auto& nif : *list) {
    if (isVirtualInterface(nif.name)) continue;
    for (const auto& a : nif.addresses) AppendUsable(out, a.ip, port);
  }
  return base::normalizeList(out);
}

std::optional<std::vector<std::string>> resolveEndpoints(const Config& cfg,
                                                         const EndpointSources& src) {
  // 1. A public address set by the operator stands alone.
  if (!cfg.QUICPublicAddr.empty()) {
    return base::normalizeList({std::string(base::TrimSpace(cfg.QUICPublicAddr))});
  }
  // 2-3. The STUN address, alone with the default port when nothing listens.
  const std::string stun(src.public_ip ? base::TrimSpace(src.public_ip()) : "");
  if (cfg.QUICListenAddr.empty()) {
    if (stun.empty()) return std::nullopt;
    return std::vector<std::string>{JoinHostPort(stun, defaultQUICPort)};
  }
  // 4. The listen address. One that does not split gives no port to advertise; the listener
  //    refuses it at start-up anyway.
  auto split = base::SplitHostPort(base::TrimSpace(cfg.QUICListenAddr));
  if (!split) return std::nullopt;
  const auto [host, port] = *split;
  std::vector<std::string> out;
  if (isUnspecifiedListenHost(host)) {
    // If the interfaces cannot be listed, out stays empty and the STUN address below can still be
    // advertised.
    if (auto local = localQUICListenEndpoints(port, src)) out = std::move(*local);
  } else if (!isLoopbackListenHost(host)) {
    out.push_back(JoinHostPort(host, port));
  } else {
    // A loopback listener cannot be dialled from other nodes, so the STUN address with the
    // listener's port is the one candidate.
    if (stun.empty()) return std::nullopt;
    return std::vector<std::string>{JoinHostPort(stun, port)};
  }
  // The STUN source supplies an address without a port, so a listener on port 5000 is advertised
  // there with 5000 as well.
  if (!stun.empty()) out.push_back(JoinHostPort(stun, port));
  return base::normalizeList(out);
}

}  // namespace tavelo::core
