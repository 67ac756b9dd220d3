/*
 * Builds the host's capability record from the settings and live probes, and turns it into JSON.
 * CollectCapabilities drives the work: it normalises the modes, runs the probes, loads the
 * installer report, derives the support flags from those facts and joins the warnings last,
 * because they read flags set earlier. The installer report takes its own path through ReadReport
 * into a raw record and then through Normalize, so the rest of the code sees trimmed text and
 * filled-in statuses. The probes share no state, and a failed one shows up as a false flag or an
 * absent report.
 */
#include "core/capabilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/config/mtu.h"
#include "core/mesh_addressing.h"
#include "metrics/host_readings.h"

namespace tavelo::core {

namespace {

using base::JsonObjectReader;
using base::JsonWriter;

// The leading slash has to go first, because joining an absolute path with operator/ would discard
// the root. With root "/tmp/fake", "/dev/net/tun" becomes "/tmp/fake/dev/net/tun".
std::filesystem::path UnderRoot(const CapabilityProbes& probes, std::string_view abs) {
  return probes.root / std::filesystem::path(abs).relative_path();
}

// For words that are compared or used as keys; text meant for display goes through Trim, which
// keeps its case.
std::string TrimLower(std::string_view s) { return base::FoldLower(base::TrimSpace(s)); }
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Each entry trimmed, empty entries and repeats dropped, first occurrence kept.
std::vector<std::string> Compact(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : in) {
    std::string t = Trim(item);
    // The insert doubles as the repeat test and runs on the trimmed text, case-sensitively: {" a
    // ", "", "a", "A"} yields {"a", "A"}.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    // The separator depends on what is already in the output, not on the index. Blank items are
    // expected to be gone by now, since one in the middle would leave two separators side by side.
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The keys match those WriteJson puts in the "router" section, so renaming one means changing both
// places.
void ReadRouter(JsonObjectReader& r, AgentRouterCompatibility& out) {
  r.Get("ok", out.ok);
  r.Get("product", out.product);
  r.Get("router_version", out.router_version);
  r.Get("router_instance_id", out.router_instance_id);
  r.Get("service", out.service);
  r.Get("mesh_integration_version", out.mesh_integration_version);
  r.Get("supports_site_gateway", out.supports_site_gateway);
  r.Get("build_commit", out.build_commit);
}

void ReadPath(JsonObjectReader& r, AgentCompatibilityPath& out) {
  r.Get("path", out.path);
  r.Get("required", out.required);
  r.Get("exists", out.exists);
  r.Get("status", out.status);
  r.Get("purpose", out.purpose);
}

void ReadFeature(JsonObjectReader& r, AgentCompatibilityFeature& out) {
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("status", out.status);
  r.Get("reason", out.reason);
}

// Copies the values as they stand in the file, with nested objects and lists handed to the readers
// above. Trimming, default statuses and removal of repeats are left to Normalize.
void ReadReport(JsonObjectReader& r, AgentCompatibility& out) {
  r.Get("contract_version", out.contract_version);
  r.Get("checked_at", out.checked_at);
  r.Get("status", out.status);
  r.Get("install_profile", out.install_profile);
  r.Get("runtime_mode", out.runtime_mode);
  r.Get("os_profile_id", out.os_profile_id);
  r.Get("certification", out.certification);
  r.Get("package_manager", out.package_manager);
  r.Get("os_id", out.os_id);
  r.Get("os_id_like", out.os_id_like);
  r.Get("os_version_id", out.os_version_id);
  r.Get("os_pretty_name", out.os_pretty_name);
  r.Get("kernel", out.kernel);
  r.Get("architecture", out.architecture);
  r.Get("systemd", out.systemd);
  r.Get("systemd_version", out.systemd_version);
  r.Get("tun_available", out.tun_available);
  r.Get("nftables_available", out.nftables_available);
  r.Get("nftables_usable", out.nftables_usable);
  r.GetObject("router", out.router, ReadRouter, "AgentRouterCompatibility");
  r.GetList("runtime_paths", out.runtime_paths, ReadPath, "AgentCompatibilityPath");
  r.GetList("features", out.features, ReadFeature, "AgentCompatibilityFeature");
  r.Get("warnings", out.warnings);
  r.Get("ineligible_reasons", out.ineligible_reasons);
}

// Fills a fresh record field by field, so a field added to the struct is lost here unless it is
// copied too, besides being read in ReadReport and written in WriteJson.
AgentCompatibility Normalize(const AgentCompatibility& in) {
  AgentCompatibility out;
  out.contract_version = Trim(in.contract_version);
  if (out.contract_version.empty()) out.contract_version = agentCompatibilityContractVersion;
  out.checked_at = in.checked_at;
  out.status = TrimLower(in.status);
  // A status given by the installer is kept even when the lists say otherwise. Without one,
  // reasons outrank warnings: one reason and two warnings give "ineligible".
  if (out.status.empty()) {
    out.status = !in.ineligible_reasons.empty() ? "ineligible"
                 : !in.warnings.empty()         ? "degraded"
                                                : "supported";
  }
  out.install_profile = TrimLower(in.install_profile);
  out.runtime_mode = TrimLower(in.runtime_mode);
  out.os_profile_id = TrimLower(in.os_profile_id);
  out.certification = TrimLower(in.certification);
  out.package_manager = TrimLower(in.package_manager);
  out.os_id = Trim(in.os_id);
  out.os_id_like = Trim(in.os_id_like);
  out.os_version_id = Trim(in.os_version_id);
  out.os_pretty_name = Trim(in.os_pretty_name);
  out.kernel = Trim(in.kernel);
  out.architecture = Trim(in.architecture);
  out.systemd = in.systemd;
  out.systemd_version = Trim(in.systemd_version);
  out.tun_available = in.tun_available;
  out.nftables_available = in.nftables_available;
  out.nftables_usable = in.nftables_usable;
  if (in.router) {
    // Works on a copy because the input is const; the pointers in the loop refer to this copy's
    // text fields, and the two flags pass through unchanged.
    AgentRouterCompatibility r = *in.router;
    for (std::string* s : {&r.product, &r.router_version, &r.router_instance_id, &r.service,
                           &r.mesh_integration_version, &r.build_commit}) {
      *s = Trim(*s);
    }
    out.router = r;
  }
  std::set<std::string, std::less<>> paths;
  for (const auto& p : in.runtime_paths) {
    AgentCompatibilityPath n = p;
    n.path = Trim(p.path);
    // The first entry for a trimmed path wins, and a later one is dropped even if its other fields
    // differ. The empty test comes first, so a blank path never enters the set.
    if (n.path.empty() || !paths.insert(n.path).second) continue;
    n.status = TrimLower(p.status);
    if (n.status.empty()) {
      // Existence is looked at before need: a path that exists is "present" whether required or
      // not, while an absent one with required set is "missing_required".
      n.status = p.exists ? "present" : p.required ? "missing_required" : "missing_optional";
    }
    n.purpose = Trim(p.purpose);
    out.runtime_paths.push_back(std::move(n));
  }
  std::set<std::string, std::less<>> ids;
  for (const auto& f : in.features) {
    AgentCompatibilityFeature n;
    // Lower-cased before the repeat test, so "DNS" and "dns" count as one feature and the first is
    // kept.
    n.id = TrimLower(f.id);
    if (n.id.empty() || !ids.insert(n.id).second) continue;
    n.label = Trim(f.label);
    n.reason = Trim(f.reason);
    n.status = TrimLower(f.status);
    if (n.status.empty()) n.status = "unknown";
    out.features.push_back(std::move(n));
  }
  out.warnings = Compact(in.warnings);
  out.ineligible_reasons = Compact(in.ineligible_reasons);
  return out;
}

// Follows symbolic links, so a link to a program counts. The regular-file test keeps out
// directories, which normally carry execute bits too. One execute bit for owner, group or others
// is enough; whether this process may run the file is not tested.
bool ExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Small writer helpers for the optional-key rules.
void OptStr(JsonWriter& w, std::string_view key, std::string_view v) {
  // Key and value are written together or not at all, so an empty string never leaves a key
  // without its value.
  if (!v.empty()) w.Key(key).String(v);
}
void OptStrings(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

// Unknown words pass through rather than failing: " Docker " becomes "docker", which
// CollectCapabilities then finds is not "host".
std::string normalizedRuntimeMode(std::string_view mode) {
  std::string m = TrimLower(mode);
  return m.empty() ? "host" : m;
}

std::string normalizedFirewallMode(std::string_view mode) {
  std::string m = TrimLower(mode);
  return m.empty() ? "off" : m;
}

// A plain file or directory at this path does not count; it must be a character device. The device
// is not opened, so a true answer says nothing about permission to use it.
bool hasTunDevice(const CapabilityProbes& probes) {
  struct stat st {};
  const auto path = UnderRoot(probes, "/dev/net/tun");
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool commandExists(std::string_view name, const CapabilityProbes& probes) {
  if (name.empty()) return false;
  // A name with a slash is taken as a path and tested directly, without the search path and
  // without the probe root.
  if (name.find('/') != std::string_view::npos) return ExecutableFile(std::string(name));
  std::string path;
  // A search path that is set replaces $PATH entirely, even when it is an empty string.
  if (probes.search_path) {
    path = *probes.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  for (std::string_view dir : base::Split(path, ':')) {
    // An empty element in the search path means the current directory, as in the usual POSIX
    // lookup.
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : dir;
    if (ExecutableFile(candidate / name)) return true;
  }
  return false;
}

// The mode names the firewall, not the program: "nftables" needs the command "nft". Modes other
// than the two handled here, "off" included, answer false.
bool firewallToolAvailable(std::string_view firewall_mode, const CapabilityProbes& probes) {
  const std::string mode = normalizedFirewallMode(firewall_mode);
  if (mode == "iptables") return commandExists("iptables", probes);
  if (mode == "nftables") return commandExists("nft", probes);
  return false;
}

bool detectContainerRuntime(const CapabilityProbes& probes) {
  std::error_code ec;
  for (std::string_view marker : {"/.dockerenv", "/run/.containerenv"}) {
    // The overload with an error code answers false instead of throwing when the marker cannot be
    // examined, so the search goes on to the next hint.
    if (std::filesystem::exists(UnderRoot(probes, marker), ec)) return true;
  }
  auto cgroup = base::ReadFile(UnderRoot(probes, "/proc/1/cgroup"));
  if (!cgroup) return false;
  const std::string text = base::FoldLower(*cgroup);
  // Plain substring search in the lower-cased text of process 1's cgroup file: a line ending in
  // "/kubepods/burstable" matches through "kubepods".
  for (std::string_view hint : {"docker", "containerd", "kubepods", "lxc"}) {
    if (text.find(hint) != std::string::npos) return true;
  }
  return false;
}

// The path is used as given and not placed under a probe root, so a caller with a fake tree must
// point the setting at its own file.
std::optional<AgentCompatibility> loadAgentCompatibilityReport(std::string_view path) {
  std::string p = Trim(path);
  if (p.empty()) p = defaultAgentCompatibilityReportPath;
  auto text = base::ReadFile(p);
  if (!text) return std::nullopt;
  return parseAgentCompatibilityReport(*text);
}

std::optional<AgentCompatibility> parseAgentCompatibilityReport(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return std::nullopt;
  AgentCompatibility raw;
  // A failed read drops the whole report, so a half-filled raw record never reaches Normalize.
  if (!base::ReadObject(
          *json, [&](JsonObjectReader& r) { ReadReport(r, raw); }, "AgentCompatibility")) {
    return std::nullopt;
  }
  return Normalize(raw);
}

// Reports the strongest finding and stops there. Two reasons "a" and "b" give "installer
// compatibility ineligible: a; b", and warnings in the same report are then not mentioned.
std::string agentCompatibilityWarning(const std::optional<AgentCompatibility>& report) {
  if (!report) return "";
  if (!report->ineligible_reasons.empty())
    return "installer compatibility ineligible: " + Join(report->ineligible_reasons, "; ");
  if (!report->warnings.empty())
    return "installer compatibility warnings: " + Join(report->warnings, "; ");
  const std::string status = TrimLower(report->status);
  if (!status.empty() && status != "supported") return "installer compatibility status: " + status;
  return "";
}

// Reads has_tun, firewall_mode and can_manage_firewall, so those must be set before the call.
// Blank extras are skipped: without a TUN device and with the mode "off", extras {"", "x"} give
// "tun device unavailable; x".
std::string capabilityWarning(const AgentCapabilities* caps, std::span<const std::string> extra) {
  if (caps == nullptr) return "";
  std::vector<std::string> items;
  if (!caps->has_tun) items.emplace_back("tun device unavailable");
  const std::string mode = TrimLower(caps->firewall_mode);
  if (!mode.empty() && mode != "off" && !caps->can_manage_firewall)
    items.emplace_back("firewall tool unavailable");
  for (const auto& e : extra) {
    std::string t = Trim(e);
    if (!t.empty()) items.push_back(std::move(t));
  }
  return Join(items, "; ");
}

AgentCapabilities CollectCapabilities(const Config& cfg,
                                      std::span<const std::string> assigned_mesh_ipv6,
                                      const CapabilityProbes& probes) {
  AgentCapabilities c;
  // 1-4: modes, container, build facts and the installer report.
  c.runtime_mode = normalizedRuntimeMode(cfg.AgentRuntimeMode);
  c.containerized = detectContainerRuntime(probes);
  c.firewall_mode = normalizedFirewallMode(cfg.FirewallMode);
  c.os = std::string(metrics::BuildOS());
  c.architecture = std::string(metrics::BuildArch());
  c.compatibility = loadAgentCompatibilityReport(cfg.AgentCompatibilityReportPath);

  // 5: mesh IPv6 assignment, TUN, routes and the firewall tool.
  const bool has_ipv6 = !assigned_mesh_ipv6.empty() &&
                        ParseMeshIPv6(base::TrimSpace(assigned_mesh_ipv6.front())).has_value();
  c.has_tun = hasTunDevice(probes);
  // Route management has no probe of its own; it follows the TUN device, and the exit-node and
  // router LAN-exit flags follow it in turn.
  c.can_manage_routes = c.has_tun;
  // Needs the normalised mode stored above; the raw setting could differ in case or spacing.
  c.can_manage_firewall = firewallToolAvailable(c.firewall_mode, probes);
  c.supports_exit_node = c.can_manage_routes;

  // 6: the MTU fit, tested only with a TUN device.
  std::string ipv6_warning;
  bool mtu_ok = false;
  // Without a TUN device the IPv6 warning stays empty, since capabilityWarning already reports the
  // missing device.
  if (c.has_tun) {
    auto fit = SupportsIPv6Overlay(cfg);
    if (!fit) {
      ipv6_warning = "mesh ipv6 disabled: invalid mtu";
    } else if (fit->tun_mtu < IPv6MinimumMTU) {
      ipv6_warning = "mesh ipv6 disabled: effective tun mtu " + std::to_string(fit->tun_mtu) +
                     " below " + std::to_string(IPv6MinimumMTU) +
                     "; configured mtu must be at least " +
                     std::to_string(RequiredConfiguredMTUForIPv6Overlay(cfg));
    } else {
      // Reaching this point means no MTU message was stored, so step 7 can put the missing-address
      // message in the same variable without overwriting anything.
      mtu_ok = true;
    }
  }

  // 7: IPv6 flags and the fixed capabilities.
  if (c.has_tun && mtu_ok && !has_ipv6)
    ipv6_warning = "mesh ipv6 disabled: identity has no assigned mesh ipv6";
  // Needs the device, a large enough MTU and a valid first address together. With the first two
  // but an empty address list, this is false and the warning names the missing address.
  c.supports_ipv6_overlay = c.has_tun && mtu_ok && has_ipv6;
  c.supports_ipv6_routes = c.can_manage_routes && mtu_ok && has_ipv6;
  c.supports_ipv6_firewall = c.supports_ipv6_overlay;
  c.supports_ipv6_dns =
      c.supports_ipv6_overlay && !base::TrimSpace(cfg.MagicDNSAddr).empty() && cfg.MagicDNSIPv6;
  c.supports_router_lan_exit = c.can_manage_routes;
  c.exit_contract_version = exitContractVersion;
  c.supports_remote_ssh = true;
  // The switch alone is not enough: at least one allowed user must be non-blank, so a list holding
  // just " " leaves this false.
  c.remote_ssh_enabled =
      cfg.RemoteSSHEnabled &&
      std::any_of(cfg.RemoteSSHAllowedUsers.begin(), cfg.RemoteSSHAllowedUsers.end(),
                  [](const std::string& u) { return !base::TrimSpace(u).empty(); });

  // 8: exposure eligibility, first rule that applies.
  c.exposure_eligible_modes = {"normal"};
  // The order decides which single reason is shown. In host mode, outside a container, "iptables"
  // stops at the nftables reason; the tool check comes last, where it can only mean that "nft" was
  // or was not found.
  if (c.runtime_mode != "host") {
    c.exposure_ineligible_reason = "host runtime required";
  } else if (c.containerized) {
    c.exposure_ineligible_reason = "containerized runtime cannot own host firewall";
  } else if (c.firewall_mode != "nftables") {
    c.exposure_ineligible_reason = "nftables firewall profile required";
  } else if (c.can_manage_firewall) {
    c.supports_exposure_lockdown = true;
    c.exposure_eligible_modes = {"normal", "block_public_inbound", "strict_mesh_only"};
  } else {
    c.exposure_ineligible_reason = "nft command unavailable or firewall not manageable";
  }

  // 9: warnings.
  const std::string extra[] = {ipv6_warning, agentCompatibilityWarning(c.compatibility)};
  // Must stay the last step, because it reads the finished flags in the record it is about to
  // complete. Empty extras are dropped by the callee.
  c.capability_warning = capabilityWarning(&c, extra);
  return c;
}

// Flags, the main status fields and the check time are always written; optional text and lists are
// left out when empty, so a reader must treat an absent key as empty.
void WriteJson(JsonWriter& w, const AgentCompatibility& r) {
  w.BeginObject();
  w.Key("contract_version").String(r.contract_version);
  w.Key("checked_at").Time(r.checked_at);
  w.Key("status").String(r.status);
  w.Key("install_profile").String(r.install_profile);
  w.Key("runtime_mode").String(r.runtime_mode);
  OptStr(w, "os_profile_id", r.os_profile_id);
  OptStr(w, "certification", r.certification);
  OptStr(w, "package_manager", r.package_manager);
  OptStr(w, "os_id", r.os_id);
  OptStr(w, "os_id_like", r.os_id_like);
  OptStr(w, "os_version_id", r.os_version_id);
  OptStr(w, "os_pretty_name", r.os_pretty_name);
  OptStr(w, "kernel", r.kernel);
  OptStr(w, "architecture", r.architecture);
  w.Key("systemd").Bool(r.systemd);
  OptStr(w, "systemd_version", r.systemd_version);
  w.Key("tun_available").Bool(r.tun_available);
  w.Key("nftables_available").Bool(r.nftables_available);
  w.Key("nftables_usable").Bool(r.nftables_usable);
  if (r.router) {
    const auto& ro = *r.router;
    w.Key("router").BeginObject();
    w.Key("ok").Bool(ro.ok);
    OptStr(w, "product", ro.product);
    OptStr(w, "router_version", ro.router_version);
    OptStr(w, "router_instance_id", ro.router_instance_id);
    OptStr(w, "service", ro.service);
    OptStr(w, "mesh_integration_version", ro.mesh_integration_version);
    w.Key("supports_site_gateway").Bool(ro.supports_site_gateway);
    OptStr(w, "build_commit", ro.build_commit);
    w.EndObject();
  }
  if (!r.runtime_paths.empty()) {
    w.Key("runtime_paths").BeginArray();
    for (const auto& p : r.runtime_paths) {
      w.BeginObject();
      w.Key("path").String(p.path);
      w.Key("required").Bool(p.required);
      w.Key("exists").Bool(p.exists);
      w.Key("status").String(p.status);
      OptStr(w, "purpose", p.purpose);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.features.empty()) {
    w.Key("features").BeginArray();
    for (const auto& f : r.features) {
      w.BeginObject();
      w.Key("id").String(f.id);
      OptStr(w, "label", f.label);
      w.Key("status").String(f.status);
      OptStr(w, "reason", f.reason);
      w.EndObject();
    }
    w.EndArray();
  }
  OptStrings(w, "warnings", r.warnings);
  OptStrings(w, "ineligible_reasons", r.ineligible_reasons);
  w.EndObject();
}

// Writes the record as it stands. The data-plane, SSH port and SSH key fields are not set by
// CollectCapabilities, so a caller that has them must fill them in before this call.
void WriteJson(JsonWriter& w, const AgentCapabilities& c) {
  w.BeginObject();
  w.Key("runtime_mode").String(c.runtime_mode);
  w.Key("os").String(c.os);
  w.Key("architecture").String(c.architecture);
  w.Key("containerized").Bool(c.containerized);
  w.Key("has_tun").Bool(c.has_tun);
  w.Key("can_manage_routes").Bool(c.can_manage_routes);
  w.Key("can_manage_firewall").Bool(c.can_manage_firewall);
  w.Key("supports_ipv6_overlay").Bool(c.supports_ipv6_overlay);
  w.Key("supports_ipv6_routes").Bool(c.supports_ipv6_routes);
  w.Key("supports_ipv6_firewall").Bool(c.supports_ipv6_firewall);
  w.Key("supports_ipv6_dns").Bool(c.supports_ipv6_dns);
  w.Key("firewall_mode").String(c.firewall_mode);
  w.Key("supports_quarantine").Bool(c.supports_quarantine);
  w.Key("supports_exit_node").Bool(c.supports_exit_node);
  w.Key("supports_router_lan_exit").Bool(c.supports_router_lan_exit);
  w.Key("supports_multi_exit").Bool(c.supports_multi_exit);
  OptStr(w, "exit_contract_version", c.exit_contract_version);
  w.Key("exit_node_dataplane_ready").Bool(c.exit_node_dataplane_ready);
  OptStr(w, "exit_node_dataplane_state", c.exit_node_dataplane_state);
  OptStr(w, "exit_node_dataplane_reason", c.exit_node_dataplane_reason);
  w.Key("supports_remote_ssh").Bool(c.supports_remote_ssh);
  w.Key("remote_ssh_enabled").Bool(c.remote_ssh_enabled);
  // Zero stands for no known port and leaves the key out, unlike the key time below, which is
  // written even while it is still the zero time.
  if (c.remote_ssh_port != 0) w.Key("remote_ssh_port").Int(c.remote_ssh_port);
  OptStr(w, "remote_ssh_host_key", c.remote_ssh_host_key);
  OptStrings(w, "remote_ssh_gateway_key_fingerprints", c.remote_ssh_gateway_key_fingerprints);
  w.Key("remote_ssh_gateway_key_updated_at").Time(c.remote_ssh_gateway_key_updated_at);
  w.Key("supports_exposure_lockdown").Bool(c.supports_exposure_lockdown);
  OptStrings(w, "exposure_eligible_modes", c.exposure_eligible_modes);
  OptStr(w, "exposure_ineligible_reason", c.exposure_ineligible_reason);
  OptStr(w, "capability_warning", c.capability_warning);
  if (c.compatibility) {
    // The nested call supplies the value for this key, so nothing may be written between the two.
    w.Key("compatibility");
    WriteJson(w, *c.compatibility);
  }
  w.EndObject();
}

std::string ToJson(const AgentCapabilities& caps) {
  JsonWriter w;
  WriteJson(w, caps);
  return w.Take();
}

}  // namespace tavelo::core
