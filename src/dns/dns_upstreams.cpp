/*
 * Turns settings text and resolver files into upstream lists and host lists, and recognises
 * addresses that lead back to this server. Explicit entries pass through normalizeUpstream, so
 * duplicates are found on the normalised form; resolver files yield bare addresses that gain port
 * 53 when used as upstreams. SelfAddressFilter holds unmapped addresses and compares unmapped
 * input against them, so an IPv4 address and its IPv6-mapped form are treated alike.
 */
#include "dns/dns_upstreams.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/file.h"
#include "base/net/host_port.h"
#include "base/text.h"

namespace tavelo::dns {
namespace {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means IPv6, and brackets keep its colons apart from the port's: "fd00::1"
  // and "53" give "[fd00::1]:53".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool ParsePort(std::string_view s, uint16_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed and fit 16 bits: "53x", "70000" and an empty text all return
  // false.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string normalizeUpstream(std::string_view entry) {
  auto hp = base::SplitHostPort(base::TrimSpace(entry));
  if (!hp) return "";
  auto host = base::TrimSpace(hp->first);
  auto port = base::TrimSpace(hp->second);
  if (host.empty() || port.empty()) return "";
  return JoinHostPort(host, port);
}

std::vector<std::string> parseExplicitDNSUpstreams(std::string_view text) {
  std::vector<std::string> out;
  text = base::TrimSpace(text);
  if (text.empty()) return out;
  for (auto part : base::Split(text, ',')) {
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    std::string u = normalizeUpstream(part);
    if (u.empty()) continue;
    // Compared after normalising, so entries that differ only in surrounding spaces count as one.
    // The linear search keeps the order of the setting.
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  }
  return out;
}

std::vector<std::string> resolverHostsFromResolvConf(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto content = base::ReadFile(path);
  if (!content) return out;
  for (auto line : base::Split(*content, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits on runs of blanks, so tabs or several spaces between keyword and address make no
    // empty fields.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                                 line[i] == '\v' || line[i] == '\f'))
        ++i;
      size_t start = i;
      while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                                  line[i] == '\v' || line[i] == '\f'))
        ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Only the first value after the keyword is used; further fields on the line are ignored.
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    auto host = base::TrimBrackets(fields[1], base::BracketTrim::kEnclosing);
    // Only literal IP addresses are kept; a host name here is skipped.
    if (!base::IPAddr::Parse(host)) continue;
    auto t = base::TrimSpace(host);
    if (!t.empty()) out.emplace_back(t);
  }
  // unique removes only adjacent repeats, so the sort is required; the order of the file is lost.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> getUpstreamDNSServers(std::string_view setting,
                                               const std::filesystem::path& resolv_conf) {
  auto explicit_list = parseExplicitDNSUpstreams(setting);
  // One usable explicit entry is enough to ignore the resolver file. A setting whose entries are
  // all malformed counts as no setting.
  if (!explicit_list.empty()) return explicit_list;
  std::vector<std::string> out;
  for (const auto& host : resolverHostsFromResolvConf(resolv_conf)) {
    if (host == "127.0.0.1" || host == "::1" || host.starts_with("127.")) continue;
    out.push_back(JoinHostPort(host, "53"));
  }
  return out;
}

std::vector<std::string> upstreamHostsForExclusion(const std::vector<std::string>& upstreams) {
  std::vector<std::string> out;
  for (const auto& u : upstreams) {
    auto hp = base::SplitHostPort(base::TrimSpace(u));
    if (!hp) continue;
    auto host = base::TrimBrackets(base::TrimSpace(hp->first), base::BracketTrim::kEnclosing);
    if (!host.empty()) out.emplace_back(host);
  }
  return out;
}

SelfAddressFilter::SelfAddressFilter(std::string_view listen, std::vector<base::IPAddr> mesh)
    : mesh_(std::move(mesh)) {
  if (auto hp = base::SplitHostPort(listen)) {
    // When the listen host is not an IP address, listen_ip_ keeps its default value and only the
    // port is taken from the text.
    if (auto ip = base::IPAddr::Parse(hp->first)) listen_ip_ = ip->Unmap();
    ParsePort(hp->second, listen_port_);
  }
  for (auto& m : mesh_) m = m.Unmap();
  RefreshLocalAddresses();
}

void SelfAddressFilter::RefreshLocalAddresses() {
  std::vector<base::IPAddr> local;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs may report an interface without an address, so the pointer is tested before its
      // family is read.
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        std::array<uint8_t, 4> b;
        // sin_addr is already in network order, so the bytes are copied without swapping.
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        local.push_back(base::IPAddr::V4(b));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        local.push_back(base::IPAddr::V6(b));
      }
    }
    ::freeifaddrs(list);
  }
  // Replaces the whole list, so addresses that have left the host are forgotten. If getifaddrs
  // fails the list becomes empty.
  local_ = std::move(local);
}

bool SelfAddressFilter::IsSelf(const base::IPAddr& raw, uint16_t port) const {
  base::IPAddr ip = raw.Unmap();
  // Must precede the searches: mesh_ may hold invalid entries, and an invalid address must not
  // match one of them.
  if (!ip.valid()) return false;
  // BitLen() / 8 limits the test to the address's own bytes, 4 for IPv4 and 16 for IPv6.
  bool unspecified = std::all_of(ip.bytes().begin(), ip.bytes().begin() + ip.BitLen() / 8,
                                 [](uint8_t b) { return b == 0; });
  if (unspecified) return true;
  if (std::find(mesh_.begin(), mesh_.end(), ip) != mesh_.end()) return true;
  if (port != listen_port_) return false;
  if (ip == listen_ip_ || ip.IsLoopback()) return true;
  return std::find(local_.begin(), local_.end(), ip) != local_.end();
}

std::vector<std::string> SelfAddressFilter::Filter(const std::vector<std::string>& ups) const {
  std::vector<std::string> out;
  for (const auto& u : ups) {
    auto hp = base::SplitHostPort(u);
    uint16_t port = 0;
    // Entries that do not split or have no numeric port cannot be judged here and are kept.
    if (hp && ParsePort(hp->second, port)) {
      if (auto ip = base::IPAddr::Parse(hp->first); ip && IsSelf(*ip, port)) continue;
    }
    out.push_back(u);
  }
  return out;
}

std::vector<std::string> dnsServerHostsForExclusion(
    std::string_view setting, const std::vector<std::filesystem::path>& resolv_confs) {
  std::vector<std::string> out;
  for (const auto& path : resolv_confs) {
    // Each file's list is free of repeats, but the same server may appear again from another file.
    for (auto& h : resolverHostsFromResolvConf(path)) out.push_back(std::move(h));
  }
  for (auto& h : upstreamHostsForExclusion(parseExplicitDNSUpstreams(setting))) {
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> dnsExposureForwarderHosts(std::string_view upstreams_setting,
                                                   const access::meshDNSView& view) {
  // Uses only the explicit setting; name servers from the resolver file are not added.
  auto hosts = upstreamHostsForExclusion(parseExplicitDNSUpstreams(upstreams_setting));
  auto forwarders = view.forwarderHosts();
  hosts.insert(hosts.end(), forwarders.begin(), forwarders.end());
  return hosts;
}

}  // namespace tavelo::dns
