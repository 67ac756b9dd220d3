/*
 * Turns a listen address and a domain list into resolver settings, trying the least invasive route
 * first. ensureSystemResolver stops at a container, then makes the bus calls, and goes on to files
 * only when those return an error; within the file route, resolv.conf is edited only if the
 * drop-in and the reload did not both succeed. The free functions prepare the inputs: one cleans
 * the domain list, whose first entry later serves as the search domain, and two read the listen
 * address, strictly for the bus and leniently for the files.
 */
#include "dns/system_resolver.h"

#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/process.h"
#include "base/text.h"
#include "dns/dns_names.h"

namespace tavelo::dns {
namespace {

// The "~" prefix is systemd-resolved's mark for a routing-only domain: it selects the server for
// names below it but is not appended to short names. Entries {corp.example, true} and
// {lab.example, false} give "~corp.example lab.example".
std::string DomainsText(const std::vector<resolvedLinkDomain>& domains) {
  std::string out;
  for (const auto& d : domains) {
    if (!out.empty()) out += " ";
    out += (d.MatchOnly ? "~" : "") + d.Domain;
  }
  return out;
}

}  // namespace

// The mesh domain is added first and stays first, because ensureSystemResolverFiles takes front()
// as its search domain. Each entry comes out match-only.
std::vector<resolvedLinkDomain> dnsSystemDomains(std::string_view mesh_domain,
                                                 const std::vector<std::string>& more) {
  std::vector<resolvedLinkDomain> out;
  auto add = [&](std::string_view d) {
    // Lower-casing and normalizing come before the comparison, so spellings that differ only in
    // case count as one domain and the first one keeps its place.
    std::string n = normalizeDNSDomain(base::ToLowerASCII(d));
    if (n.empty()) return;
    for (const auto& o : out)
      if (o.Domain == n) return;
    out.push_back({std::move(n), true});
  };
  add(mesh_domain);
  for (const auto& d : more) add(d);
  return out;
}

Result<resolverListenAddress> parseResolverListenAddress(std::string_view listen) {
  auto hp = base::SplitHostPort(base::TrimSpace(listen));
  if (!hp) return fail("parse resolver listen address: " + hp.error().message());
  std::string host(base::TrimSpace(hp->first));
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return fail("resolver listen host \"" + host + "\" is not an IP address");
  resolverListenAddress out{host, std::string(hp->second), 0, {}};
  if (ip->Is4() || ip->Is4In6()) {
    auto b = ip->Unmap().As4();
    out.Family = 2;
    out.Address.assign(b.begin(), b.end());
  } else {
    out.Family = 10;
    out.Address.assign(ip->bytes().begin(), ip->bytes().end());
  }
  return out;
}

// Cannot fail, unlike parseResolverListenAddress: text that does not split, an empty host and a
// wildcard all give loopback, and the host is not checked to be an IP address.
std::string nameserverForListenAddr(std::string_view listen) {
  auto hp = base::SplitHostPort(base::TrimSpace(listen));
  if (hp) {
    auto host = base::TrimBrackets(base::TrimSpace(hp->first), base::BracketTrim::kEnclosing);
    if (!host.empty() && host != "0.0.0.0" && host != "::") return std::string(host);
  }
  return "127.0.0.1";
}

Result<> updateResolvConf(const std::filesystem::path& resolv_conf, std::string_view domain,
                          std::string_view nameserver) {
  auto content = base::ReadFile(resolv_conf);
  if (!content) return std::unexpected(content.error());
  auto lines = base::Split(*content, '\n');
  std::string ns(base::TrimSpace(nameserver));
  if (ns.empty()) ns = "127.0.0.1";
  std::string ns_line = "nameserver " + ns;
  std::string search_line = "search " + std::string(domain);
  bool has_ns = false, has_search = false;
  for (auto l : lines) {
    l = base::TrimSpace(l);
    if (l == ns_line) has_ns = true;
    if (!domain.empty() && l.starts_with("search ") && l.find(domain) != std::string_view::npos)
      has_search = true;
  }
  if (has_ns && has_search) return {};
  // An empty domain lets the name-server line decide alone; present, nothing is rewritten.
  if (has_ns && domain.empty()) return {};
  std::string out;
  if (!has_ns) out += ns_line + "\n";
  if (!has_search && !domain.empty()) out += search_line + "\n";
  // Newlines go back only between the pieces, so the old text follows the new lines unchanged,
  // with or without a final newline.
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size()) out += "\n";
  }
  // resolv.conf is often a symlink into /run; the replacement goes beside its target.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(resolv_conf, ec);
  if (ec) target = resolv_conf;
  struct stat st {};
  unsigned mode = 0644;
  // The mask drops the file-type bits and keeps the permissions, so 0100600 becomes 0600; 0644
  // stands when stat fails.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(target, out, mode);
}

SystemResolver::SystemResolver(ResolverPaths paths, base::StructuredLogger* log)
    : paths_(std::move(paths)), log_(log) {}

bool SystemResolver::isContainerRuntime() const {
  for (const auto& m : paths_.container_markers) {
    std::error_code ec;
    if (std::filesystem::exists(m, ec)) return true;
  }
  return false;
}

void SystemResolver::Warn(std::string_view event, const Error& e) {
  if (log_) log_->Warn(event, {{"error", e}});
}

void SystemResolver::ensureSystemResolver(std::stop_token stop, std::string_view listen,
                                          std::string_view iface,
                                          const std::vector<resolvedLinkDomain>& domains) {
  if (isContainerRuntime()) {
    bool expected = false;
    // The exchange succeeds for one caller only, so repeated or concurrent calls log the hint
    // once.
    if (container_logged_.compare_exchange_strong(expected, true) && log_) {
      log_->Info("container_dns_system_config_skipped",
                 {{"hint",
                   "mesh DNS is served on the TUN/mesh IP; container resolver left "
                   "untouched"}});
    }
    return;
  }
  auto r = configureSystemResolver(listen, iface, domains);
  if (r) return;
  Warn("system_resolver_config_error", r.error());
  if (auto f = ensureSystemResolverFiles(stop, listen, domains); !f) {
    Warn("system_resolver_file_fallback_error", f.error());
  }
}

// Arguments are checked before the bus is touched. An error from any step up to the default route
// is returned, and that return is what sends ensureSystemResolver to the files.
Result<> SystemResolver::configureSystemResolver(std::string_view listen, std::string_view iface,
                                                 const std::vector<resolvedLinkDomain>& domains) {
  const std::string name(iface);
  if (name.empty()) return fail("tun interface name is empty");
  if (domains.empty()) return fail("magic dns domains list is empty");
  auto addr = parseResolverListenAddress(listen);
  if (!addr) return std::unexpected(addr.error());
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return fail("find interface " + name + ": " + std::strerror(errno));

  // Held from the link lookup to the cache flush, so that another holder of this lock cannot slip
  // its calls in between.
  auto lock = bus_.Lock();
  auto link = bus_.GetLink(static_cast<int32_t>(index));
  if (!link) return fail("get resolved link for " + name + ": " + link.error().message());
  if (auto r = bus_.SetDNS(*link, addr->Family, addr->Address); !r)
    return fail("set resolved dns on " + name + ": " + r.error().message());
  std::vector<std::pair<std::string, bool>> list;
  for (const auto& d : domains) list.emplace_back(d.Domain, d.MatchOnly);
  if (auto r = bus_.SetDomains(*link, list); !r)
    return fail("set resolved domains on " + name + ": " + r.error().message());
  // With the default route off, systemd-resolved sends this link only names under its domains;
  // other lookups stay with the host's other servers.
  if (auto r = bus_.SetDefaultRoute(*link, false); !r)
    return fail("set resolved default route on " + name + ": " + r.error().message());
  auto optional = [&](std::string_view event, const Result<>& r) {
    if (!r && log_) log_->Warn(event, {{"interface", name}, {"error", r.error()}});
  };
  // These three calls are made whatever the one before returned, and a failure is only logged,
  // since the server and its domains are already set.
  optional("systemd_resolved_dnssec_error", bus_.SetDNSSEC(*link, "no"));
  optional("systemd_resolved_dot_error", bus_.SetDNSOverTLS(*link, "no"));
  // Answers cached before the change, including "no such name" for a mesh host, would otherwise be
  // served until they expire.
  optional("systemd_resolved_flush_error", bus_.FlushCaches());
  lock.unlock();

  std::string server =
      addr->Family == 10 ? "[" + addr->Host + "]:" + addr->Port : addr->Host + ":" + addr->Port;
  std::vector<std::string> shown;
  for (const auto& d : domains) shown.push_back((d.MatchOnly ? "~" : "") + d.Domain);
  if (log_) {
    log_->Info("systemd_resolved_link_configured",
               {{"interface", name},
                {"dns_server", server},
                {"domains", shown},
                {"domains_count", static_cast<int64_t>(domains.size())}});
  }
  return {};
}

Result<> SystemResolver::ensureSystemResolverFiles(std::stop_token stop, std::string_view listen,
                                                   const std::vector<resolvedLinkDomain>& domains) {
  std::string ns = nameserverForListenAddr(listen);
  std::string base_domain = domains.empty() ? "" : domains.front().Domain;
  bool done = false;
  std::error_code ec;
  std::filesystem::create_directories(paths_.dropin_dir, ec);
  if (ec) {
    Warn("systemd_resolved_dir_error", Error(paths_.dropin_dir.string() + ": " + ec.message()));
  } else {
    std::string text = "[Resolve]\nDNS=" + ns + "\nDomains=" + DomainsText(domains) + "\n";
    auto path = paths_.dropin_dir / "tavelo.conf";
    // Equal text skips the write but not the reload, so a reload that failed last time is tried
    // again.
    auto current = base::ReadFile(path);
    Result<> w =
        (current && *current == text) ? Result<>{} : base::WriteFileAtomic(path, text, 0644);
    if (!w) {
      Warn("systemd_resolved_write_error", w.error());
    } else {
      auto run = base::RunProcess(stop, {.program = paths_.systemctl,
                                         .args = {"reload", "systemd-resolved"},
                                         .deadline = std::chrono::seconds(30)});
      if (!run.status) {
        Warn("systemd_resolved_reload_error", run.status.error());
      } else {
        done = true;
      }
    }
  }
  if (done) return {};
  // Reached when the folder, the write or the reload failed. The earlier failures are only logged,
  // so the result depends on this edit alone.
  if (auto r = updateResolvConf(paths_.resolv_conf, base_domain, ns); !r) {
    Warn("resolv_conf_update_error", r.error());
    return r;
  }
  return {};
}

}  // namespace tavelo::dns
