// Wire records the agent exchanges with the coordinator about itself: the heartbeat request and
// reply with the sections the reply carries, command results, enrollment, device authorization
// and node-token records. Writers follow Go's encoding rules (keys in declaration order,
// optional keys left out when empty, times always written); readers follow Go's decoding rules
// (unknown keys ignored, keys matched regardless of case, null as zero, strict types and ranges).
//
// Conventions of these structs: a `std::optional<std::vector<...>>` is a list that is written
// as null when absent; a plain `std::vector` is an optional list left out when empty; a
// `std::optional<Record>` is an optional nested record.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/record_time.h"

namespace tavelo::control {

// An already-encoded JSON value placed into a record as it is (records whose writers belong to
// other components: node statistics, host inventory, trust-health report).
struct RawJson {
  std::string text;
};

struct AgentCommandResult {
  std::string id;
  std::string type;
  std::string status;
  std::string error;  // optional
  Time reported_at = kZeroTime;
};

struct HeartbeatRequest {
  std::string id;
  std::optional<std::vector<std::string>> endpoints;
  std::string e2e_public_key;
  bool renew_cert = false;                          // optional
  std::string kind;                                 // optional
  std::string os;                                   // optional
  std::string env;                                  // optional
  std::string agent_version;                        // optional
  std::optional<RawJson> stats;                     // optional NodeStats
  std::optional<RawJson> inventory;                 // optional NodeInventory
  std::vector<AgentCommandResult> command_results;  // optional
  std::optional<RawJson> trust_health;              // optional TrustHealthReport
  std::string host_fingerprint;                     // optional
};

struct RouterLANExitTarget {
  std::string peer_id;
  std::string mesh_ipv4;
  bool operator==(const RouterLANExitTarget&) const = default;
};

struct RouterLANExitAgentConfig {
  bool supported = false;
  bool ready = false;
  std::string state;
  std::string reason;                             // optional
  int64_t active_policy_version = 0;              // optional
  std::string active_policy_hash;                 // optional
  std::string active_exit_peer_id;                // optional
  std::string active_exit_mesh_ipv4;              // optional
  std::vector<RouterLANExitTarget> active_exits;  // optional
};

struct PeerExposureAgentConfig {
  std::string mode;
  Time updated_at = kZeroTime;  // optional, but times are always written
};

struct RemoteSSHAgentConfig {
  bool enabled = false;
  int32_t port = 0;                          // optional
  std::vector<std::string> authorized_keys;  // optional
  std::vector<std::string> allowed_users;    // optional
  Time updated_at = kZeroTime;               // optional, always written
};

struct AutoUpdateConfig {
  bool enabled = false;
  std::string strategy;
  std::string window;  // optional from here on
  std::string pinned_version;
  std::string current_version;
  std::string last_update_at;
  std::string last_update_status;
  std::string current_rollout_id;
  std::string current_rollout_status;
  std::string rollout_target_version;
  bool rollout_dry_run = false;

  bool operator==(const AutoUpdateConfig&) const = default;
};

struct AgentCommand {
  std::string id;
  std::string type;
  std::vector<std::string> paths;             // optional
  std::vector<std::string> files;             // optional
  std::string destination;                    // optional
  std::map<std::string, std::string> params;  // optional
  Time requested_at = kZeroTime;              // optional, always written
};

struct HeartbeatResponse {
  std::string id;
  bool is_exit_node = false;
  std::string selected_exit_node_id;
  std::vector<AgentCommand> commands;                       // optional
  std::optional<RemoteSSHAgentConfig> remote_ssh;           // optional
  std::optional<RouterLANExitAgentConfig> router_lan_exit;  // optional
  std::optional<PeerExposureAgentConfig> exposure;          // optional
  bool masquerade = false;
  std::string mesh_ca_cert;                     // optional
  std::string mesh_cert;                        // optional
  std::string mesh_key;                         // optional
  std::string sshca_pubkey;                     // optional
  int64_t sshca_rotation_id = 0;                // optional
  std::optional<AutoUpdateConfig> auto_update;  // optional
  std::string renew_refused_reason;             // optional
};

struct EnrollRequest {
  std::string name;
  std::string e2e_public_key;
  std::string os;
  std::string env;
  std::string kind;        // optional
  bool exit_node = false;  // optional
  std::string auth_key;    // optional
};

struct DeviceAuthRequest {
  std::string name;
  std::string e2e_public_key;
  std::string os;
  std::string env;
};

struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int32_t expires_in = 0;
  int32_t interval = 0;
};

struct DevicePollRequest {
  std::string device_code;
};

// One reply of the device-authorization poll: pending (`error`), approval (non-empty `id`),
// or neither.
struct DevicePollResponse {
  std::string error;
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;  // optional
  std::string dns_name;
  std::string token;
  std::string mesh_ca_cert;
  std::string mesh_cert;
  std::string mesh_key;
};

struct NodeTokenRequest {
  std::string node_id;
};

struct NodeTokenResponse {
  std::string token;
  std::optional<Time> expires_at;   // absent when the reply has none
  std::optional<Time> grace_until;  // absent when the reply has none
};

std::string ToJson(const HeartbeatRequest& r);
std::string ToJson(const AgentCommandResult& r);
std::string ToJson(const HeartbeatResponse& r);
std::string ToJson(const AutoUpdateConfig& r);
std::string ToJson(const EnrollRequest& r);
std::string ToJson(const DeviceAuthRequest& r);
std::string ToJson(const DeviceAuthResponse& r);
std::string ToJson(const DevicePollRequest& r);
std::string ToJson(const DevicePollResponse& r);
std::string ToJson(const NodeTokenRequest& r);
std::string ToJson(const NodeTokenResponse& r);

Result<void> FromJson(const nlohmann::json& j, HeartbeatResponse& out);
Result<void> FromJson(const nlohmann::json& j, AutoUpdateConfig& out);
Result<void> FromJson(const nlohmann::json& j, DeviceAuthResponse& out);
Result<void> FromJson(const nlohmann::json& j, DevicePollResponse& out);
Result<void> FromJson(const nlohmann::json& j, NodeTokenResponse& out);
Result<void> FromJson(const nlohmann::json& j, AgentCommandResult& out);
Result<void> FromJson(const nlohmann::json& j, AgentCommand& out);
Result<void> FromJson(const nlohmann::json& j, RouterLANExitTarget& out);
Result<void> FromJson(const nlohmann::json& j, RouterLANExitAgentConfig& out);
Result<void> FromJson(const nlohmann::json& j, PeerExposureAgentConfig& out);
Result<void> FromJson(const nlohmann::json& j, RemoteSSHAgentConfig& out);

}  // namespace tavelo::control
