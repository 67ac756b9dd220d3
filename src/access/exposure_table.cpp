/*
 * Builds the text of the nft table that closes the public interface and gathers the addresses that
 * must stay reachable through it. exposureSurvivalIPs collects hosts from the settings, the source
 * callbacks and the resolver files, reduces each to a bare host, and parts literal addresses from
 * names. The names go to survivalResolver, which looks them up in parallel and falls back on its
 * cache. The resulting lists feed exposureNftScript, whose text exposureReplaceScript wraps for
 * loading in one transaction. Lists leave here sorted and distinct, so the same addresses give the
 * same script text whatever order the sources used.
 */
#include "access/exposure_table.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/comma_list.h"
#include "base/file.h"
#include "base/net/host_port.h"
#include "base/net/url.h"
#include "base/text.h"

namespace tavelo::access {

namespace {

// Neighbour discovery must pass the public interface both ways, or IPv6 stops working.
constexpr std::string_view kNeighbourDiscovery =
    "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-redirect } "
    "accept";

std::string nftQuote(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Blocks until the system resolver answers. A failed look-up gives an empty list, which Resolve
// takes as "no new answer" and not as "no addresses".
std::vector<base::IPAddr> SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo repeats each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<base::IPAddr> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(base::IPAddr::V4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (sin6->sin6_scope_id != 0) continue;  // a zone cannot go into the table
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(base::IPAddr::V6(b));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

void Sort(survivalAddresses& out, const base::IPAddr& ip) {
  const base::IPAddr a = ip.Unmap();
  (a.Is4() ? out.ipv4 : out.ipv6).push_back(a.ToString());
}

}  // namespace

bool validInterfaceName(std::string_view name) {
  // The kernel's name buffer is 16 bytes with the closing NUL, which leaves 15 for the name.
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '@' || c == '-';
  });
}

std::string exposureNftScript(std::string_view mode, std::string_view public_iface,
                              std::string_view mesh_iface, const std::vector<std::string>& ipv4,
                              const std::vector<std::string>& ipv6) {
  const std::string pub = nftQuote(public_iface);
  const std::string mesh = nftQuote(mesh_iface);
  std::string s = "table inet " + std::string(kExposureTable) + " {\n";
  s += "\tchain input_public {\n";
  // A drop here is final, while an accept ends only this chain and later filter chains still judge
  // the packet. Priority -120 runs after connection tracking (-200), which the "ct state" rule
  // needs, and before the usual filter chains (0).
  s += "\t\ttype filter hook input priority -120; policy accept;\n";
  s += "\t\tiifname \"lo\" accept\n";
  // Lets in the replies to connections the host opened itself; the drop below would otherwise cut
  // them off.
  s += "\t\tct state established,related accept\n";
  s += "\t\t" + std::string(kNeighbourDiscovery) + "\n";
  s += "\t\tiifname " + mesh + " accept\n";
  // Must stay last: rules are tried in order, and this one takes whatever the accepts above did
  // not. Interfaces other than the public one fall to the accept policy.
  s += "\t\tiifname " + pub + " drop\n";
  s += "\t}\n";
  if (mode == "strict_mesh_only") {
    s += "\tchain output_public {\n";
    s += "\t\ttype filter hook output priority -120; policy accept;\n";
    s += "\t\toifname \"lo\" accept\n";
    s += "\t\tct state established,related accept\n";
    s += "\t\t" + std::string(kNeighbourDiscovery) + "\n";
    s += "\t\toifname " + mesh + " accept\n";
    // nft rejects an empty set "{ }" as a syntax error, which would fail the whole script, so a
    // family without addresses gets no rule.
    if (!ipv4.empty()) s += "\t\tip daddr { " + Joined(ipv4) + " } accept\n";
    if (!ipv6.empty()) s += "\t\tip6 daddr { " + Joined(ipv6) + " } accept\n";
    s += "\t\toifname " + pub + " drop\n";
    s += "\t}\n";
  }
  s += "}\n";
  return s;
}

std::string exposureReplaceScript(const std::string& table_text) {
  // nft 1.0.6 has no "destroy": an empty table first makes the delete succeed whether or not
  // the table existed, and the script is one transaction, so the host is never left open.
  const std::string t(kExposureTable);
  return "table inet " + t + " {}\ndelete table inet " + t + "\n" + table_text;
}

std::string hostFromURLOrEndpoint(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return "";
  // A text that parses as a URL but yields no host falls through to the endpoint and bare-host
  // forms below.
  if (auto u = base::ParseURL(text); u && !u->Hostname().empty()) return u->Hostname();
  if (auto hp = base::SplitHostPort(text)) return std::string(base::TrimBrackets(hp->first));
  const std::string_view rest = base::TrimBrackets(text);
  if (auto ip = base::IPAddr::Parse(rest)) return ip->ToString();
  return std::string(rest);
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::set<std::string> set;
  for (const auto& i : items) {
    const auto t = base::TrimSpace(i);
    if (!t.empty()) set.emplace(t);
  }
  return {set.begin(), set.end()};
}

std::vector<std::string> resolverHostsFromResolvConf(const std::filesystem::path& path) {
  auto content = base::ReadFile(path);
  if (!content) return {};
  std::vector<std::string> out;
  for (std::string_view line : base::Split(*content, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string_view> fields;
    for (std::string_view f : base::Split(line, ' ')) {
      for (std::string_view g : base::Split(f, '\t'))
        if (!g.empty()) fields.push_back(g);
    }
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    if (auto ip = base::IPAddr::Parse(base::TrimBrackets(fields[1]))) out.push_back(ip->ToString());
  }
  return uniqueStrings(out);
}

// Each look-up thread holds its own shared pointer to this, so an answer that arrives after the
// resolver is gone still writes to live memory.
struct survivalResolver::State {
  std::mutex mu;  // guards cache and in_flight
  std::condition_variable_any cv;
  std::map<std::string, std::vector<base::IPAddr>> cache;  // name -> addresses of last answer
  std::set<std::string> in_flight;                         // names being looked up
};

survivalResolver::survivalResolver(std::chrono::milliseconds deadline, Lookup lookup)
    : deadline_(deadline),
      lookup_(lookup ? std::move(lookup) : Lookup(SystemLookup)),
      state_(std::make_shared<State>()) {}

std::vector<base::IPAddr> survivalResolver::Resolve(std::stop_token stop,
                                                    const std::vector<std::string>& names) {
  // One deadline covers the whole call: ten slow names wait as long as one.
  const auto until = std::chrono::steady_clock::now() + deadline_;
  std::unique_lock lock(state_->mu);
  for (const auto& name : names) {
    // A name already in flight, from an earlier call, gets no second thread, but the wait below
    // still covers it.
    if (!state_->in_flight.insert(name).second) continue;
    // The system resolver cannot be interrupted: a look-up outliving the deadline finishes
    // on its own thread and only fills the cache.
    std::thread([st = state_, lookup = lookup_, name] {
      auto addrs = lookup(name);
      std::lock_guard l(st->mu);
      // An empty answer leaves the cached addresses in place, so a failed look-up cannot erase a
      // good one.
      if (!addrs.empty()) st->cache[name] = std::move(addrs);
      st->in_flight.erase(name);
      st->cv.notify_all();
    }).detach();
  }
  // Releases the lock while waiting, which lets the threads store their answers. It ends when no
  // requested name is in flight, at the deadline or on a stop request; in each case the cache is
  // then read as it stands.
  state_->cv.wait_until(lock, stop, until, [&] {
    return std::none_of(names.begin(), names.end(),
                        [&](const std::string& n) { return state_->in_flight.contains(n); });
  });
  std::vector<base::IPAddr> out;
  for (const auto& name : names) {
    // A name that has never been answered adds nothing.
    auto it = state_->cache.find(name);
    if (it != state_->cache.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

survivalAddresses exposureSurvivalIPs(std::stop_token stop, const core::Config& cfg,
                                      const exposureSurvivalSources& sources,
                                      survivalResolver& resolver) {
  std::vector<std::string> hosts;
  const auto add = [&](std::string_view text) {
    if (auto h = hostFromURLOrEndpoint(text); !h.empty()) hosts.push_back(std::move(h));
  };
  add(cfg.CoordinatorURL);
  for (const auto& r : base::normalizeList(base::ParseList(cfg.RelayAddrs))) add(r);
  const auto from = [&](const std::function<std::vector<std::string>()>& source) {
    if (!source) return;
    for (const auto& h : source()) add(h);
  };
  from(sources.coordinatorRelays);
  from(sources.peerEndpoints);
  for (const auto& path : sources.resolvConfs) {
    for (const auto& h : resolverHostsFromResolvConf(path)) hosts.push_back(h);
  }
  from(sources.dnsHosts);

  survivalAddresses out;
  std::vector<std::string> names;
  for (const auto& h : uniqueStrings(hosts)) {
    if (auto ip = base::IPAddr::Parse(h)) {
      // Literals skip the resolver, so they are listed even when DNS is down.
      Sort(out, *ip);
    } else if (h.find('%') == std::string::npos) {
      names.push_back(h);
    }
  }
  for (const auto& ip : resolver.Resolve(stop, names)) Sort(out, ip);
  // Needed again after the look-ups: two names may share an address, or a name may resolve to one
  // already listed as a literal.
  out.ipv4 = uniqueStrings(out.ipv4);
  out.ipv6 = uniqueStrings(out.ipv6);
  return out;
}

}  // namespace tavelo::access
