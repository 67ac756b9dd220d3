// Upstream lists of the mesh DNS server: the static upstreams (the explicit setting, else the
// host's resolver file), the bare hosts other subsystems keep reachable, and the filter that
// keeps the server from forwarding to itself. Called at the DNS server's start, by the DNS
// sync for forwarder targets, and by the heartbeat and exposure code for the host lists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "access/mesh_dns_view.h"
#include "base/net/ip_addr.h"

namespace tavelo::dns {

// The normalised explicit upstreams of a comma list, first occurrence kept.
std::vector<std::string> parseExplicitDNSUpstreams(std::string_view text);
// The explicit upstreams, else the non-loopback name servers of `resolv_conf` on port 53.
std::vector<std::string> getUpstreamDNSServers(
    std::string_view setting, const std::filesystem::path& resolv_conf = "/etc/resolv.conf");
// Bare hosts of host:port entries, in order, duplicates kept.
std::vector<std::string> upstreamHostsForExclusion(const std::vector<std::string>& upstreams);
// The DNS hosts a strict exposure table keeps reachable: the bare hosts of the explicit
// upstreams (`magic-dns-upstreams`), then those of the synced forwarders' targets that the
// running mesh DNS published into `view` (none before it has started).
std::vector<std::string> dnsExposureForwarderHosts(std::string_view upstreams_setting,
                                                   const access::meshDNSView& view);
// Name-server addresses of a resolver file, sorted, without repeats; none when unreadable.
std::vector<std::string> resolverHostsFromResolvConf(const std::filesystem::path& path);
// The DNS servers the host router keeps on the physical path: the name servers of each
// resolver file in turn, then the hosts of the explicit upstreams of `setting`; repeats kept.
std::vector<std::string> dnsServerHostsForExclusion(
    std::string_view setting, const std::vector<std::filesystem::path>& resolv_confs = {
                                  "/etc/resolv.conf", "/run/systemd/resolve/resolv.conf",
                                  "/run/systemd/resolve/stub-resolv.conf"});
// "host:port" from a target text, the host bracketed when it holds ":"; empty when the
// text does not split or either part is blank.
std::string normalizeUpstream(std::string_view entry);

// The addresses that are this server itself: its listen address, its mesh addresses and the
// host's own addresses. An upstream there would send each query back to the server.
class SelfAddressFilter {
 public:
  SelfAddressFilter() = default;
  // `listen` is the bound host:port; `mesh` the node's mesh addresses (any may be invalid).
  SelfAddressFilter(std::string_view listen, std::vector<base::IPAddr> mesh);
  // Re-reads the host's interface addresses.
  void RefreshLocalAddresses();
  // Whether ip:port is this server: the wildcard addresses, a mesh address of the node at any
  // port, or a local address (loopback included) at the listen port.
  bool IsSelf(const base::IPAddr& ip, uint16_t port) const;
  // Entries whose host is an IP address that IsSelf rejects are dropped; names pass (they are
  // checked once resolved).
  std::vector<std::string> Filter(const std::vector<std::string>& upstreams) const;

 private:
  base::IPAddr listen_ip_;
  uint16_t listen_port_ = 0;
  std::vector<base::IPAddr> mesh_;
  std::vector<base::IPAddr> local_;
};

}  // namespace tavelo::dns
