// What this host can do, as the coordinator, the local mesh-peer status endpoint and the
// exposure logic see it: the capability report built afresh from the settings and a few host
// probes (TUN device, container hints, firewall tool on the search path, MTU fit for mesh
// IPv6), with the installer's compatibility report read from its file and normalised. Nothing
// is cached and no process is started. The heartbeat (control), the status endpoint (core/api)
// and exposure (access) call it; it sits in core so that all three can.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"
#include "core/config/config.h"

namespace tavelo::core {

inline constexpr std::string_view agentCompatibilityContractVersion =
    "agent-install-compatibility.v1";
inline constexpr std::string_view defaultAgentCompatibilityReportPath =
    "/var/lib/tavelo/agent/install_compatibility.json";
inline constexpr std::string_view exitContractVersion = "router-exit-client.v1";

using CapabilityTime = std::chrono::system_clock::time_point;

struct AgentRouterCompatibility {
  bool ok = false;
  std::string product;  // optional from here, except supports_site_gateway
  std::string router_version;
  std::string router_instance_id;
  std::string service;
  std::string mesh_integration_version;
  bool supports_site_gateway = false;  // always written
  std::string build_commit;            // optional
};

struct AgentCompatibilityPath {
  std::string path;
  bool required = false;
  bool exists = false;
  std::string status;
  std::string purpose;  // optional
};

struct AgentCompatibilityFeature {
  std::string id;
  std::string label;  // optional
  std::string status;
  std::string reason;  // optional
};

struct AgentCompatibility {
  std::string contract_version;
  CapabilityTime checked_at = base::ZeroTime;
  std::string status;
  std::string install_profile;
  std::string runtime_mode;
  std::string os_profile_id;    // optional
  std::string certification;    // optional
  std::string package_manager;  // optional
  std::string os_id;            // optional
  std::string os_id_like;       // optional
  std::string os_version_id;    // optional
  std::string os_pretty_name;   // optional
  std::string kernel;           // optional
  std::string architecture;     // optional
  bool systemd = false;
  std::string systemd_version;  // optional
  bool tun_available = false;
  bool nftables_available = false;
  bool nftables_usable = false;
  std::optional<AgentRouterCompatibility> router;     // optional
  std::vector<AgentCompatibilityPath> runtime_paths;  // optional
  std::vector<AgentCompatibilityFeature> features;    // optional
  std::vector<std::string> warnings;                  // optional
  std::vector<std::string> ineligible_reasons;        // optional
};

struct AgentCapabilities {
  std::string runtime_mode;
  std::string os;
  std::string architecture;
  bool containerized = false;
  bool has_tun = false;
  bool can_manage_routes = false;
  bool can_manage_firewall = false;
  bool supports_ipv6_overlay = false;
  bool supports_ipv6_routes = false;
  bool supports_ipv6_firewall = false;
  bool supports_ipv6_dns = false;
  std::string firewall_mode;
  bool supports_quarantine = false;
  bool supports_exit_node = false;
  bool supports_router_lan_exit = false;
  bool supports_multi_exit = false;
  std::string exit_contract_version;  // optional
  bool exit_node_dataplane_ready = false;
  std::string exit_node_dataplane_state;   // optional; the heartbeat fills it
  std::string exit_node_dataplane_reason;  // optional; the heartbeat fills it
  bool supports_remote_ssh = false;
  bool remote_ssh_enabled = false;
  int32_t remote_ssh_port = 0;                                   // optional; SSH runtime fills
  std::string remote_ssh_host_key;                               // optional; SSH runtime fills
  std::vector<std::string> remote_ssh_gateway_key_fingerprints;  // optional; SSH runtime fills
  CapabilityTime remote_ssh_gateway_key_updated_at = base::ZeroTime;
  bool supports_exposure_lockdown = false;
  std::vector<std::string> exposure_eligible_modes;  // optional
  std::string exposure_ineligible_reason;            // optional
  std::string capability_warning;                    // optional
  std::optional<AgentCompatibility> compatibility;   // optional
};

// Where the probes look: host files under `root`, programs on `search_path` ($PATH when
// absent). Tests point both at fake trees.
struct CapabilityProbes {
  std::filesystem::path root = "/";
  std::optional<std::string> search_path;
};

// The report for `cfg`; only the first entry of `assigned_mesh_ipv6` counts (the list may be
// empty). Never fails: a probe that cannot read what it needs answers false or empty.
AgentCapabilities CollectCapabilities(const Config& cfg,
                                      std::span<const std::string> assigned_mesh_ipv6,
                                      const CapabilityProbes& probes = {});

// The normalised installer report at `path` (trimmed; empty means the default path), or none
// when the file is missing, unreadable, not JSON or holds a value of the wrong type.
std::optional<AgentCompatibility> loadAgentCompatibilityReport(std::string_view path);
// The same for the file's text.
std::optional<AgentCompatibility> parseAgentCompatibilityReport(std::string_view text);
std::string agentCompatibilityWarning(const std::optional<AgentCompatibility>& report);
std::string capabilityWarning(const AgentCapabilities* caps, std::span<const std::string> extra);

std::string normalizedRuntimeMode(std::string_view mode);   // "host" when empty
std::string normalizedFirewallMode(std::string_view mode);  // "off" when empty
bool hasTunDevice(const CapabilityProbes& probes = {});
bool firewallToolAvailable(std::string_view firewall_mode, const CapabilityProbes& probes = {});
bool commandExists(std::string_view name, const CapabilityProbes& probes = {});
bool detectContainerRuntime(const CapabilityProbes& probes = {});

// The wire form (keys in declaration order, optional keys left out when empty).
void WriteJson(base::JsonWriter& w, const AgentCapabilities& caps);
void WriteJson(base::JsonWriter& w, const AgentCompatibility& report);
std::string ToJson(const AgentCapabilities& caps);

}  // namespace tavelo::core
