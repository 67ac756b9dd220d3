/*
 * Applies the node's routing roles to the Linux host: exit node, redirection of its own traffic
 * into the TUN, LAN routes and router LAN exit. Rules and table routes go through netlink,
 * excluded endpoints through the "ip" program, and firewall tables through nft scripts on standard
 * input. The public operations take mu_ for their whole run, except Status, which reads the last
 * published snapshot. ApplyConfig compares each request with status_ and touches the host when
 * something differs. Close undoes the roles, after which the Apply calls are refused.
 */
#include "routing/linux_router.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "access/exposure_table.h"
#include "base/file.h"
#include "base/json/gofmt.h"
#include "base/net/net_interfaces.h"
#include "base/process.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "core/mesh_addressing.h"
#include "dataplane/tun/route_netlink.h"

namespace tavelo::routing {

namespace {

// Given to the runner that run() creates itself; a runner set from outside keeps its own limits.
constexpr std::chrono::seconds kCommandDeadline{20};
// One budget for the whole of Close, shared by the commands it runs.
constexpr std::chrono::seconds kCloseDeadline{5};
constexpr uint32_t kMainTable = 254;
// Used when neither the options nor the PATH variable supply a search path.
constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Script lines that remove a table whether or not it exists (nft 1.0.6 has no "destroy").
std::string DropTable(std::string_view family, std::string_view name) {
  // The first line creates the table if it is absent, so the delete after it always has something
  // to remove and cannot fail the transaction.
  return fmt::format("table {0} {1} {{}}\ndelete table {0} {1}\n", family, name);
}

// Both exit-node tables replaced in one transaction: masquerade of mesh sources leaving
// through `iface` (only with `masquerade`), and the MSS clamp on SYNs through `tun` both
// ways. The names were validated.
std::string ExitNodeScript(bool masquerade, std::string_view iface, std::string_view tun) {
  // Both tables are dropped even without `masquerade`, so switching it off removes the NAT table
  // of an earlier call.
  std::string s = DropTable("ip", "tavelo_nat") + DropTable("ip", "tavelo_filter");
  if (masquerade) {
    s += fmt::format(
        "table ip tavelo_nat {{\n"
        "  chain postrouting {{\n"
        "    type nat hook postrouting priority 100;\n"
        "    ip saddr {} oifname \"{}\" masquerade\n"
        "  }}\n"
        "}}\n",
        core::MeshSubnetCIDR, iface);
  }
  // Doubled braces are format escapes and come out single. `{0}` stands twice because the clamp is
  // needed on SYNs entering and leaving the TUN.
  s += fmt::format(
      "table ip tavelo_filter {{\n"
      "  chain forward {{\n"
      "    type filter hook forward priority 0;\n"
      "    oifname \"{0}\" tcp flags syn tcp option maxseg size set 1300\n"
      "    iifname \"{0}\" tcp flags syn tcp option maxseg size set 1300\n"
      "  }}\n"
      "}}\n",
      tun);
  return s;
}

// The IPv6 shield: only loopback, the mesh, neighbour discovery (without which an excluded
// endpoint's neighbour entry can never be resolved again) and the excluded endpoints leave.
std::string ShieldScript(const std::vector<std::string>& v6_prefixes) {
  // The rules are tried in order and an accept ends the chain, so the closing "drop" must stay
  // last. The hook is "output": it sees packets this host sends itself, not those it forwards.
  std::string s = DropTable("ip6", "tavelo_shield");
  s += fmt::format(
      "table ip6 tavelo_shield {{\n"
      "  chain output {{\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    ip6 daddr {} accept\n"
      "    icmpv6 type {{ nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, "
      "nd-router-advert }} accept\n",
      core::MeshIPv6SubnetCIDR);
  for (const auto& p : v6_prefixes) s += fmt::format("    ip6 daddr {} accept\n", p);
  s += "    drop\n  }\n}\n";
  return s;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Names checked here go between quotes in nft scripts and into command arguments, where a stray
// quote or blank would change the meaning.
Result<void> CheckInterfaceName(std::string_view what, std::string_view name) {
  if (access::validInterfaceName(name)) return {};
  return fail(fmt::format("{} interface name {} is not valid", what, base::GoQuote(name)));
}

// No value leaves the route without a preferred source, and the kernel then picks the source
// address itself.
std::optional<base::IPAddr> MeshSource(const std::string& mesh_ip) {
  auto ip = base::IPAddr::Parse(mesh_ip);
  if (ip && ip->Unmap().Is4()) return ip->Unmap();
  return std::nullopt;
}

Result<void> WriteProcFile(const std::filesystem::path& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  const ssize_t n = ::write(fd, value.data(), value.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO; a failed one reports the saved code.
  if (n != static_cast<ssize_t>(value.size())) {
    return fail(fmt::format("write {}: {}", path.string(), base::ErrnoText(n < 0 ? err : EIO)));
  }
  return {};
}

Result<std::unique_ptr<dataplane::RouteNetlink>> Netlink() {
  return dataplane::RouteNetlink::Connect();
}

}  // namespace

// The snapshot is filled from the start, so Status and publish can dereference it before the first
// ApplyConfig.
linuxRouter::linuxRouter(std::string tun_name, std::string mesh_ip,
                         std::shared_ptr<base::CommandRunner> runner, linuxRouterOptions options)
    : tunName_(std::move(tun_name)),
      meshIP_(std::move(mesh_ip)),
      options_(std::move(options)),
      runner_(std::move(runner)),
      published_(std::make_shared<const control::RouterStatus>()) {}

// Called with mu_ held. status_ is the working copy, and readers see none of its changes until
// this runs.
void linuxRouter::publish() {
  // An unchanged status is not published again: a reader's cached copy stays valid, so a
  // heartbeat re-applying the same configuration costs the packet path nothing.
  if (*published_.Get() == status_) return;
  published_.Set(std::make_shared<const control::RouterStatus>(status_));
}

// Does not take mu_, so a reader need not wait for an operation that holds the lock through slow
// commands; meanwhile it gets the last published status.
control::RouterStatus linuxRouter::Status() const { return *published_.Get(); }

// Waits for a running operation, then takes effect from the next command. With a null runner the
// next command creates the default one.
void linuxRouter::SetCommandRunner(std::shared_ptr<base::CommandRunner> runner) {
  std::lock_guard lock(mu_);
  runner_ = std::move(runner);
}

// Needs mu_, since it may create runner_. A failure reads "program args: status", with the
// program's trimmed error output appended when there is some, as in "nft -f -: <status>: <error
// output>".
Result<std::string> linuxRouter::run(std::stop_token stop, std::string_view program,
                                     const std::vector<std::string>& args,
                                     std::optional<std::string_view> input) {
  if (!runner_) runner_ = std::make_shared<base::realCommandRunner>(kCommandDeadline);
  base::CommandResult r = runner_->Run(stop, program, input, args);
  if (r.status) return std::move(r.out);
  const std::string_view err = base::TrimSpace(r.err);
  if (err.empty()) {
    return fail(fmt::format("{} {}: {}", program, Join(args, " "), r.status.error().message()));
  }
  return fail(
      fmt::format("{} {}: {}: {}", program, Join(args, " "), r.status.error().message(), err));
}

// "-f -" makes nft read the script from standard input and apply it as one transaction, so a
// failing line leaves the previous tables in place.
Result<void> linuxRouter::nftScript(std::stop_token stop, const std::string& script) {
  auto r = run(stop, "nft", {"-f", "-"}, script);
  if (!r) return std::unexpected(r.error());
  return {};
}

// --- ApplyConfig ---

Result<void> linuxRouter::ApplyConfig(std::stop_token stop, bool is_exit_node, bool masquerade,
                                      const std::string& gateway_mesh_ip,
                                      const std::vector<std::string>& exclude_ips) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("router closed");
  // Set before either part runs, because both the LAN check below and later ApplyLANRoutes calls
  // rely on it. It is sorted, as the binary search needs.
  controlPath_ = normalizedRoutePrefixes(exclude_ips);
  // A LAN route must never capture the control path, even one installed before the
  // exclusions were known.
  for (auto it = lanRoutePrefixes_.begin(); it != lanRoutePrefixes_.end();) {
    // Comparing text is enough: both lists were made by routePrefixForIP, which gives an address
    // one spelling.
    if (std::binary_search(controlPath_.begin(), controlPath_.end(), *it)) {
      // The deletion comes before the erase, since `*it` is the element being erased.
      deleteLANRoutePrefix(*it);
      it = lanRoutePrefixes_.erase(it);
    } else {
      ++it;
    }
  }

  // Exit-node part.
  if (is_exit_node && (!status_.IsExitNodeEnabled || masquerade != masqueradeEnabled_)) {
    // Runs on a first request and on a changed masquerade setting; a repeat with the same setting
    // takes the next branch and touches nothing. On failure the role is recorded as off, so the
    // next call tries again.
    if (auto r = enableExitNode(stop, masquerade); !r) {
      status_.IsExitNodeEnabled = false;
      masqueradeEnabled_ = false;
      status_.ExitNodeState = "error";
      status_.ExitNodeReason = r.error().message();
      publish();
      return fail(r.error(), "enable exit node");
    }
    status_.IsExitNodeEnabled = true;
    status_.ExitNodeState = "ready";
    status_.ExitNodeReason.clear();
    masqueradeEnabled_ = masquerade;
  } else if (is_exit_node) {
    status_.ExitNodeState = "ready";
    status_.ExitNodeReason.clear();
  } else if (status_.IsExitNodeEnabled) {
    // IsExitNodeEnabled stays true when this fails, so the next call without the role tries the
    // removal again.
    if (auto r = disableExitNode(stop); !r) {
      status_.ExitNodeState = "error";
      status_.ExitNodeReason = r.error().message();
      publish();
      return fail(r.error(), "disable exit node");
    }
    status_.IsExitNodeEnabled = false;
    status_.ExitNodeState = "disabled";
    status_.ExitNodeReason.clear();
    masqueradeEnabled_ = false;
  } else if (status_.ExitNodeState.empty()) {
    // The first call without the role lands here and gives the still empty state a name.
    status_.ExitNodeState = "disabled";
    status_.ExitNodeReason.clear();
  }
  // Published before the redirection part, because an invalid gateway returns below without
  // publishing.
  publish();

  // Redirection part.
  const bool redirect_changed = gateway_mesh_ip != status_.GatewayIP;
  const bool excludes_changed = !gateway_mesh_ip.empty() && controlPath_ != excludeInputs_;
  // A repeated request ends here. A failed one does not: failure clears GatewayIP, so the same
  // gateway counts as a change on the next call.
  if (!redirect_changed && !excludes_changed) return {};
  if (!gateway_mesh_ip.empty()) {
    // Checked before anything changes, so a refused gateway leaves the redirection in force
    // (if any) and its status as they were.
    if (auto gw = base::IPAddr::Parse(gateway_mesh_ip); !gw || !gw->Is4()) {
      return fail(fmt::format("enable redirection: invalid gateway mesh ip {}",
                              base::GoQuote(gateway_mesh_ip)));
    }
    if (auto r = enableGlobalRedirection(stop, gateway_mesh_ip, exclude_ips); !r) {
      status_.GatewayIP.clear();
      status_.IsInternetRedirected = false;
      publish();
      return fail(r.error(), "enable redirection");
    }
    // Recorded after success alone, so it describes the exclusions the installed redirection was
    // built from.
    excludeInputs_ = controlPath_;
  } else {
    // Reached when a gateway was in force and the request names none.
    disableGlobalRedirection(stop);
  }
  status_.GatewayIP = gateway_mesh_ip;
  status_.IsInternetRedirected = !gateway_mesh_ip.empty();
  publish();
  return {};
}

// --- Exit node ---

Result<void> linuxRouter::enableExitNode(std::stop_token stop, bool masquerade) {
  // Everything that can be checked is checked before the host changes.
  if (auto r = CheckInterfaceName("tun", tunName_); !r) return r;
  // The uplink is looked up and its name checked even without masquerade, so an exit node with no
  // way out is refused.
  auto primary = primaryRoute(options_.proc_net_route);
  if (!primary || primary->Interface.empty()) return fail("primary physical interface not found");
  if (auto r = CheckInterfaceName("primary", primary->Interface); !r) return r;

  // The original value is saved once. If it was "0", the first enable saves "0" and writes "1"; a
  // second enable for a changed masquerade setting would otherwise read back that "1" and lose the
  // original.
  if (!hasIPForward_) {
    if (auto v = base::ReadFile(options_.ip_forward)) {
      ipForwardValue_ = std::string(base::TrimSpace(*v));
      hasIPForward_ = true;
    }
  }
  if (auto r = WriteProcFile(options_.ip_forward, "1"); !r) {
    (void)restoreIPForward();
    return r;
  }
  if (auto r = nftScript(stop, ExitNodeScript(masquerade, primary->Interface, tunName_)); !r) {
    // The script is one transaction: the tables before it are still in force. A role that
    // failed keeps neither its tables nor forwarding.
    (void)nftScript(stop, DropTable("ip", "tavelo_nat") + DropTable("ip", "tavelo_filter"));
    (void)restoreIPForward();
    return r;
  }
  return {};
}

Result<void> linuxRouter::restoreIPForward() {
  // Without a saved value there is nothing to put back, which also makes a second restore
  // harmless.
  if (!hasIPForward_) return {};
  if (auto r = WriteProcFile(options_.ip_forward, ipForwardValue_); !r) return r;
  // Forgotten after a successful write alone, so a failed restore can be tried again with the same
  // value.
  hasIPForward_ = false;
  ipForwardValue_.clear();
  return {};
}

Result<void> linuxRouter::disableExitNode(std::stop_token stop) {
  (void)nftScript(stop, DropTable("ip", "tavelo_nat") + DropTable("ip", "tavelo_filter"));
  // The result of the role's removal is that of this restore.
  return restoreIPForward();
}

// --- Redirection ---

Result<void> linuxRouter::enableGlobalRedirection(std::stop_token stop, const std::string& gateway,
                                                  const std::vector<std::string>& exclude_ips) {
  (void)gateway;  // checked by ApplyConfig; carried by the route decisions, never the kernel
  // The first choice is the configured path, then PATH, then the built-in list. A PATH that is set
  // but empty is used as it is, since getenv returns non-null for it.
  const char* env_path = std::getenv("PATH");
  const std::string search = !options_.search_path.empty() ? options_.search_path
                             : env_path                    ? std::string(env_path)
                                                           : std::string(kDefaultSearchPath);
  // Checked before any change, and reported with its own error code so that callers can tell a
  // missing program from a failed command.
  if (!base::FindProgram("ip", search)) {
    return fail(Error(std::string(control::kRouterToolMissingText), control::kRouterToolMissing),
                "global redirection");
  }
  if (auto r = CheckInterfaceName("tun", tunName_); !r) return r;
  auto nl = Netlink();
  if (!nl) return std::unexpected(nl.error());
  // A missing TUN link ends the call here, before any route is touched. The index is kept for the
  // default route at the end.
  auto tun_index = (*nl)->LinkIndex(tunName_);
  if (!tun_index) return std::unexpected(tun_index.error());

  // Removes repeats by raw text and keeps the order. Two spellings of one address both stay, which
  // is harmless because "replace" can be repeated.
  std::vector<std::string> candidates;
  for (const auto& c : exclude_ips) {
    if (c.empty() || std::find(candidates.begin(), candidates.end(), c) != candidates.end()) {
      continue;
    }
    candidates.push_back(c);
  }
  // The default route this router adds below has no gateway, so isPrimaryDefaultRoute cannot
  // mistake it for the physical uplink on a later call.
  auto primary = primaryRoute(options_.proc_net_route);
  if (!primary || primary->Gateway.empty() || primary->Interface.empty()) {
    return fail("primary route not found");
  }
  const std::string gw = primary->Gateway;
  const std::string iface = primary->Interface;
  if (auto r = CheckInterfaceName("primary", iface); !r) return r;

  std::set<std::string> installed;
  for (const auto& c : candidates) {
    const std::string prefix = routePrefixForIP(c);
    // IPv6 exclusions and unreadable text give an empty prefix; the IPv6 ones are handled by the
    // shield further down.
    if (prefix.empty()) continue;
    if (ipInInterfaceSubnets(c, iface)) {
      // On the primary link: reached directly, no host route.
      (void)run(stop, "ip", {"route", "del", prefix, "via", gw, "dev", iface});
      continue;
    }
    // "replace" also succeeds when the route exists, so a repeated call or a changed gateway needs
    // no separate delete.
    if (auto r = run(stop, "ip", {"route", "replace", prefix, "via", gw, "dev", iface}); !r) {
      return std::unexpected(r.error());
    }
    installed.insert(prefix);
  }
  cleanupStaleExcludeRoutes(stop, installed);
  primaryGateway_ = gw;
  primaryIface_ = iface;
  if (auto r = setupPolicyRouting(iface); !r) return r;
  if (auto r = installIPv6PrivacyShield(stop, exclude_ips); !r) return r;

  // The default route goes in last. On a first enable the tunnel rule meets an empty table and
  // lookups pass on, so IPv4 traffic turns into the TUN once the exclusions, source rules and IPv6
  // shield are in place. No destination is set, which makes it a default route.
  dataplane::NetlinkRoute route;
  route.link = *tun_index;
  route.table = taveloRouteTableID;
  route.metric = taveloDefaultRouteMetric;
  route.pref_src = MeshSource(meshIP_);
  if (auto r = (*nl)->ReplaceRoute(route); !r) return r;
  return {};
}

// Deletes the host routes of the previous set that are not in `installed`, then makes `installed`
// the set to remember. With {A, B} remembered and {B, C} installed, A alone is deleted.
void linuxRouter::cleanupStaleExcludeRoutes(std::stop_token stop,
                                            const std::set<std::string>& installed) {
  std::string gw = primaryGateway_, iface = primaryIface_;
  // With no remembered uplink the current one is the best available guide to how the routes were
  // made.
  if (gw.empty() || iface.empty()) {
    if (auto p = primaryRoute(options_.proc_net_route)) {
      gw = p->Gateway;
      iface = p->Interface;
    }
  }
  for (const auto& prefix : excludeRoutes_) {
    if (installed.contains(prefix)) continue;
    // Naming the gateway and interface limits the delete to the route made through them; without a
    // usable uplink the prefix alone must do.
    if (!gw.empty() && access::validInterfaceName(iface)) {
      (void)run(stop, "ip", {"route", "del", prefix, "via", gw, "dev", iface});
    } else {
      (void)run(stop, "ip", {"route", "del", prefix});
    }
  }
  excludeRoutes_.assign(installed.begin(), installed.end());
}

Result<void> linuxRouter::setupPolicyRouting(const std::string& iface) {
  // Clears the rules of an earlier call first, so a source rule for an address the interface has
  // since lost does not linger.
  removePolicyRouting();
  auto nl = Netlink();
  if (!nl) return std::unexpected(nl.error());
  // Packets that already carry a physical address as source keep using the main table, so their
  // replies and bound sockets stay on the physical link.
  for (const auto& p : physicalSourcePrefixes(iface)) {
    auto src = base::IPPrefix::Parse(base::TrimSpace(p));
    if (!src) return fail(fmt::format("invalid source prefix {}", base::GoQuote(p)));
    dataplane::NetlinkRule rule{
        .priority = taveloSourceRulePriority, .table = kMainTable, .src = *src};
    // An identical rule already present is the wanted state, so "exists" counts as success here
    // and for the rules below.
    if (auto r = (*nl)->AddRule(rule); !r && !r.error().is(dataplane::kNetlinkExists)) {
      // Takes back the source rules added so far instead of leaving a partial set.
      removePolicyRouting();
      return fail(r.error(), fmt::format("add source-preserve rule {}", p));
    }
  }
  dataplane::NetlinkRule main{
      .priority = taveloMainRulePriority, .table = kMainTable, .suppress_prefixlen = 0};
  if (auto r = (*nl)->AddRule(main); !r && !r.error().is(dataplane::kNetlinkExists)) {
    return fail(r.error(), "add main-table suppress rule");
  }
  // Has no source or destination, so a lookup that reaches it is sent to this router's own table.
  dataplane::NetlinkRule tunnel{.priority = taveloTunnelRulePriority, .table = taveloRouteTableID};
  if (auto r = (*nl)->AddRule(tunnel); !r && !r.error().is(dataplane::kNetlinkExists)) {
    removePolicyRouting();
    return fail(r.error(), "add tavelo route-table rule");
  }
  return {};
}

// Works from the kernel's rule list and not from memory, so rules left by an earlier process go
// too. It is best effort: when netlink or the list is unavailable, nothing is removed.
void linuxRouter::removePolicyRouting() {
  auto nl = Netlink();
  if (!nl) return;
  auto rules = (*nl)->Rules4();
  if (!rules) return;
  for (const auto& r : *rules) {
    // Priority and table must both match, and the source rule must also have a source, so a
    // foreign rule that shares just the priority is left alone.
    const bool source = r.priority == taveloSourceRulePriority && r.table == kMainTable && r.src;
    const bool tunnel = r.priority == taveloTunnelRulePriority && r.table == taveloRouteTableID;
    const bool main =
        r.priority == taveloMainRulePriority && r.table == kMainTable && r.suppress_prefixlen == 0u;
    if (source || tunnel || main) (void)(*nl)->DeleteRule(r);
  }
}

// Deletes each route as the kernel lists it. Callers pass this router's own tables; the main table
// must never be given here.
void linuxRouter::flushTable(uint32_t table) {
  auto nl = Netlink();
  if (!nl) return;
  auto routes = (*nl)->Routes4(table);
  if (!routes) return;
  for (const auto& r : *routes) (void)(*nl)->DeleteRoute(r);
}

Result<void> linuxRouter::installIPv6PrivacyShield(std::stop_token stop,
                                                   const std::vector<std::string>& exclude_ips) {
  // The exclusions may mix families; the normaliser drops the IPv4 and mesh ones. With none left,
  // the shield is still installed with its fixed exceptions.
  return nftScript(stop, ShieldScript(normalizedIPv6HostPrefixes(exclude_ips)));
}

// Rules go first, so lookups return to the main table before this router's default route
// disappears. The exclusion routes follow, and the IPv6 shield is lifted last.
void linuxRouter::disableGlobalRedirection(std::stop_token stop) {
  removePolicyRouting();
  flushTable(taveloRouteTableID);
  std::string gw = primaryGateway_, iface = primaryIface_;
  if (gw.empty() || iface.empty()) {
    if (auto p = primaryRoute(options_.proc_net_route)) {
      gw = p->Gateway;
      iface = p->Interface;
    }
  }
  for (const auto& prefix : excludeRoutes_) {
    if (!gw.empty() && access::validInterfaceName(iface)) {
      (void)run(stop, "ip", {"route", "del", prefix, "via", gw, "dev", iface});
    } else {
      (void)run(stop, "ip", {"route", "del", prefix});
    }
  }
  // Forgetting the uplink with the routes makes the next enable start from a fresh look-up, not
  // from a gateway that may have changed.
  excludeRoutes_.clear();
  excludeInputs_.clear();
  primaryGateway_.clear();
  primaryIface_.clear();
  (void)nftScript(stop, DropTable("ip6", "tavelo_shield"));
}

// --- LAN routes ---

std::set<std::string> linuxRouter::controlPathPrefixes() const {
  // Gathers what a LAN route must not capture: the exclusions, this host's own IPv4 addresses and
  // the default gateway. They share the "/32" text form of the wanted list, so a set look-up is
  // enough.
  std::set<std::string> out(controlPath_.begin(), controlPath_.end());
  if (auto ifaces = base::ListNetInterfaces()) {
    for (const auto& i : *ifaces) {
      for (const auto& a : i.addresses) {
        if (a.ip.Unmap().Is4()) out.insert(a.ip.Unmap().ToString() + "/32");
      }
    }
  }
  if (auto p = primaryRoute(options_.proc_net_route)) out.insert(routePrefixForIP(p->Gateway));
  return out;
}

// Brings the kernel to the given set of destinations: adds or refreshes the wanted ones, then
// removes those no longer listed. Destinations that are not IPv4 addresses are ignored.
Result<void> linuxRouter::ApplyLANRoutes(std::stop_token,
                                         const std::vector<control::LANRoute>& routes) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("router closed");
  std::vector<std::string> wanted;
  for (const auto& r : routes) {
    if (auto p = routePrefixForIP(r.destination); !p.empty()) wanted.push_back(std::move(p));
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::string> desired, refused;
  if (!wanted.empty()) {
    const std::set<std::string> control_path = controlPathPrefixes();
    for (auto& p : wanted) (control_path.contains(p) ? refused : desired).push_back(p);
  }
  // Evaluated at the returns, so a refused destination is reported but does not keep the permitted
  // ones from being installed.
  const auto refusal = [&]() -> Result<void> {
    if (refused.empty()) return {};
    return fail(fmt::format("lan route {} refused: destination is on the control path",
                            Join(refused, ", ")));
  };
  // Covers an empty request and one where everything was refused; in both cases no LAN route may
  // remain.
  if (desired.empty()) {
    disableLANRoutesLocked();
    return refusal();
  }
  auto nl = Netlink();
  if (!nl) return std::unexpected(nl.error());
  auto tun_index = (*nl)->LinkIndex(tunName_);
  if (!tun_index) return std::unexpected(tun_index.error());
  std::set<std::string> next;
  for (const auto& p : desired) {
    auto dst = base::IPPrefix::Parse(p);
    if (!dst) return fail(fmt::format("invalid lan route prefix {}", base::GoQuote(p)));
    // A destination needs two entries: this route in the LAN table and a rule that sends its
    // traffic to that table. The route comes first, so a new rule finds it there.
    dataplane::NetlinkRoute route{.dst = *dst,
                                  .link = *tun_index,
                                  .table = taveloLANRouteTableID,
                                  .metric = taveloDefaultRouteMetric,
                                  .pref_src = MeshSource(meshIP_)};
    if (auto r = (*nl)->ReplaceRoute(route); !r) return r;
    // Deleting and adding puts the rule in afresh on a repeated call; a copy that is still present
    // counts as success.
    dataplane::NetlinkRule rule{
        .priority = taveloLANRulePriority, .table = taveloLANRouteTableID, .dst = *dst};
    (void)(*nl)->DeleteRule(rule);
    if (auto r = (*nl)->AddRule(rule); !r && !r.error().is(dataplane::kNetlinkExists)) return r;
    next.insert(p);
  }
  // Old destinations go after the new ones are in, so one present in both sets is not removed by
  // this step.
  for (const auto& p : lanRoutePrefixes_) {
    if (!next.contains(p)) deleteLANRoutePrefix(p);
  }
  lanRoutePrefixes_.assign(next.begin(), next.end());
  return refusal();
}

// Needs mu_ held by the caller. Removes both entries of one destination, the route and its rule,
// and ignores failures.
void linuxRouter::deleteLANRoutePrefix(const std::string& prefix) {
  auto dst = base::IPPrefix::Parse(base::TrimSpace(prefix));
  if (!dst) return;
  auto nl = Netlink();
  if (!nl) return;
  if (auto routes = (*nl)->Routes4(taveloLANRouteTableID)) {
    for (const auto& r : *routes) {
      // The listed route is deleted, not a rebuilt one, so its metric and other attributes match
      // whatever the kernel holds.
      if (r.dst && r.dst->ToString() == dst->ToString()) (void)(*nl)->DeleteRoute(r);
    }
  }
  (void)(*nl)->DeleteRule(dataplane::NetlinkRule{
      .priority = taveloLANRulePriority, .table = taveloLANRouteTableID, .dst = *dst});
}

// Finds rules by priority and table instead of by lanRoutePrefixes_, so entries this object never
// recorded are removed too. The rules go before the routes they point to.
void linuxRouter::disableLANRoutesLocked() {
  if (auto nl = Netlink()) {
    if (auto rules = (*nl)->Rules4()) {
      for (const auto& r : *rules) {
        if (r.priority == taveloLANRulePriority && r.table == taveloLANRouteTableID) {
          (void)(*nl)->DeleteRule(r);
        }
      }
    }
  }
  flushTable(taveloLANRouteTableID);
  lanRoutePrefixes_.clear();
}

// --- Router LAN exit ---

Result<void> linuxRouter::ApplyRouterLANExit(
    std::stop_token, const std::optional<control::RouterLANExitAgentConfig>& cfg) {
  // This operation records the policy in the status and changes nothing in the kernel.
  std::lock_guard lock(mu_);
  if (closed_) return fail("router closed");
  std::vector<control::RouterLANExitTarget> targets;
  if (cfg) {
    std::vector<control::RouterLANExitTarget> source = cfg->active_exits;
    // The single-exit fields count when the list is empty; otherwise the list wins.
    if (source.empty() && !base::TrimSpace(cfg->active_exit_mesh_ipv4).empty()) {
      source.push_back({std::string(base::TrimSpace(cfg->active_exit_peer_id)),
                        std::string(base::TrimSpace(cfg->active_exit_mesh_ipv4))});
    }
    std::set<std::string> seen;
    for (const auto& t : source) {
      control::RouterLANExitTarget n{std::string(base::TrimSpace(t.peer_id)),
                                     std::string(base::TrimSpace(t.mesh_ipv4))};
      // Repeats are dropped after trimming and the first one keeps its place. One peer with two
      // addresses gives two targets, since the key joins both values.
      if (n.mesh_ipv4.empty() || !seen.insert(n.peer_id + "|" + n.mesh_ipv4).second) continue;
      targets.push_back(std::move(n));
    }
  }
  if (cfg && cfg->ready && !targets.empty()) {
    // All targets are checked before the status is touched, so one bad address leaves the previous
    // policy standing.
    for (const auto& t : targets) {
      auto ip = base::IPAddr::Parse(t.mesh_ipv4);
      if (!ip || !ip->Is4() || !core::IsMeshIP(*ip)) {
        return fail(
            fmt::format("invalid router LAN exit gateway mesh ip {}", base::GoQuote(t.mesh_ipv4)));
      }
    }
    status_.IsRouterLANExitEnabled = true;
    // The first target is also reported as the single gateway. It must be read before the list is
    // moved into the status two lines on.
    status_.RouterLANExitGatewayIP = targets.front().mesh_ipv4;
    status_.RouterLANExitGatewayID = targets.front().peer_id;
    status_.RouterLANExitGateways = std::move(targets);
    status_.RouterLANExitPolicyVersion = cfg->active_policy_version;
    status_.RouterLANExitPolicyHash = std::string(base::TrimSpace(cfg->active_policy_hash));
    status_.RouterLANExitState = std::string(base::TrimSpace(cfg->state));
    status_.RouterLANExitReason = std::string(base::TrimSpace(cfg->reason));
  } else {
    status_.IsRouterLANExitEnabled = false;
    status_.RouterLANExitGatewayIP.clear();
    status_.RouterLANExitGatewayID.clear();
    status_.RouterLANExitGateways = {};
    status_.RouterLANExitPolicyVersion = 0;
    status_.RouterLANExitPolicyHash.clear();
    // A configuration that is not ready or has no target keeps its own state and reason; without a
    // configuration the state is "disabled".
    status_.RouterLANExitState = cfg ? std::string(base::TrimSpace(cfg->state)) : "disabled";
    status_.RouterLANExitReason = cfg ? std::string(base::TrimSpace(cfg->reason)) : "";
  }
  publish();
  return {};
}

// --- Close ---

Result<void> linuxRouter::Close() {
  std::lock_guard lock(mu_);
  std::stop_source deadline;
  // Requests a stop once the budget is spent, so a hanging command cannot hold up shutdown. When
  // Close returns earlier, the jthread's destructor stops and joins the timer; it is declared
  // after `deadline` and so is destroyed before it.
  std::jthread timer([&deadline](std::stop_token t) {
    if (base::SleepFor(t, kCloseDeadline)) deadline.request_stop();
  });
  const std::stop_token stop = deadline.get_token();
  std::vector<std::string> errors;
  disableLANRoutesLocked();
  // An error is collected, not returned, so the redirection is still undone below.
  if (auto r = disableExitNode(stop); !r)
    errors.push_back("disable exit node: " + r.error().message());
  disableGlobalRedirection(stop);
  (void)nftScript(stop, DropTable("ip", "tavelo_nat") + DropTable("ip", "tavelo_filter") +
                            DropTable("ip6", "tavelo_shield"));
  // Set even when a step failed: from here on the Apply calls return "router closed" and cannot
  // bring routes back.
  closed_ = true;
  if (errors.empty()) return {};
  return fail(Join(errors, "\n"));
}

}  // namespace tavelo::routing
