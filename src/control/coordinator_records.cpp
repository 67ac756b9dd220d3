/*
 * Converts the records exchanged with the coordinator to and from JSON text. On the way out,
 * ToJson calls Encode, which runs the record's Write overload on a fresh JsonWriter and takes the
 * finished text. On the way in, FromJson hands a parsed value to base::ReadObject, which supplies
 * the reader for the record's Read overload. Nested records are handled by the outer record's
 * Write or Read calling the inner one. Nothing is shared between calls, but the key strings of a
 * record's Write and Read must stay the same, or a value written by one is lost to the other.
 */
#include "control/coordinator_records.h"

#include "base/json/json_reader.h"
#include "control/record_json.h"

namespace tavelo::control {

using base::JsonObjectReader;
using base::JsonWriter;
using record_json::ObjectWriter;

// Reads any record of this file with its own Read overload.
constexpr auto kRead = [](JsonObjectReader& r, auto& rec) { Read(r, rec); };

namespace {

// The ObjectWriter lives for just this call, and Encode takes the text after Write has returned.
// Both a result's own ToJson and the command_results list of a heartbeat request come through
// here, so a change to a key alters both.
void Write(JsonWriter& w, const AgentCommandResult& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("type", r.type);
  o.Str("status", r.status);
  o.OptStr("error", r.error);
  o.Time("reported_at", r.reported_at);
}

// Declared before RouterLANExitAgentConfig's overload because the lambda there is not generic: its
// call to Write is resolved where it stands and sees only overloads already declared. A new nested
// record needs the same order.
void Write(JsonWriter& w, const RouterLANExitTarget& r) {
  ObjectWriter o(w);
  o.Str("peer_id", r.peer_id);
  o.Str("mesh_ipv4", r.mesh_ipv4);
}

// Has no ToJson of its own; it is written only as "router_lan_exit" inside a heartbeat reply. The
// same holds for the exposure, remote SSH and command records below, each under its own key.
void Write(JsonWriter& w, const RouterLANExitAgentConfig& r) {
  ObjectWriter o(w);
  o.Bool("supported", r.supported);
  o.Bool("ready", r.ready);
  o.Str("state", r.state);
  o.OptStr("reason", r.reason);
  o.OptInt("active_policy_version", r.active_policy_version);
  o.OptStr("active_policy_hash", r.active_policy_hash);
  o.OptStr("active_exit_peer_id", r.active_exit_peer_id);
  o.OptStr("active_exit_mesh_ipv4", r.active_exit_mesh_ipv4);
  o.OptList("active_exits", r.active_exits,
            [](JsonWriter& w, const RouterLANExitTarget& t) { Write(w, t); });
}

void Write(JsonWriter& w, const PeerExposureAgentConfig& r) {
  ObjectWriter o(w);
  o.Str("mode", r.mode);
  o.Time("updated_at", r.updated_at);
}

void Write(JsonWriter& w, const RemoteSSHAgentConfig& r) {
  ObjectWriter o(w);
  o.Bool("enabled", r.enabled);
  o.OptInt("port", r.port);
  o.OptStrings("authorized_keys", r.authorized_keys);
  o.OptStrings("allowed_users", r.allowed_users);
  o.Time("updated_at", r.updated_at);
}

void Write(JsonWriter& w, const AutoUpdateConfig& r) {
  ObjectWriter o(w);
  o.Bool("enabled", r.enabled);
  o.Str("strategy", r.strategy);
  o.OptStr("window", r.window);
  o.OptStr("pinned_version", r.pinned_version);
  o.OptStr("current_version", r.current_version);
  // Handled as a string, unlike the fields written with Time in other records, so the text passes
  // through in whatever form it has.
  o.OptStr("last_update_at", r.last_update_at);
  o.OptStr("last_update_status", r.last_update_status);
  o.OptStr("current_rollout_id", r.current_rollout_id);
  o.OptStr("current_rollout_status", r.current_rollout_status);
  o.OptStr("rollout_target_version", r.rollout_target_version);
  o.OptBool("rollout_dry_run", r.rollout_dry_run);
}

void Write(JsonWriter& w, const AgentCommand& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("type", r.type);
  o.OptStrings("paths", r.paths);
  o.OptStrings("files", r.files);
  o.OptStr("destination", r.destination);
  o.OptMap("params", r.params);
  o.Time("requested_at", r.requested_at);
}

void Write(JsonWriter& w, const HeartbeatRequest& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  // Heartbeat may have no endpoint list to give, yet there is no `if` here as there is for stats:
  // how an absent list appears is left to Strings.
  o.Strings("endpoints", r.endpoints);
  o.Str("e2e_public_key", r.e2e_public_key);
  o.OptBool("renew_cert", r.renew_cert);
  o.OptStr("kind", r.kind);
  o.OptStr("os", r.os);
  o.OptStr("env", r.env);
  o.OptStr("agent_version", r.agent_version);
  // stats, inventory and trust_health already hold JSON text, which is handed on as it is. Each
  // must be one complete JSON value, since a broken one would spoil the whole request. When the
  // optional is empty, the key itself is left out.
  if (r.stats) o.Nested("stats", [&](JsonWriter& w) { w.RawValue(r.stats->text); });
  if (r.inventory) o.Nested("inventory", [&](JsonWriter& w) { w.RawValue(r.inventory->text); });
  o.OptList("command_results", r.command_results,
            [](JsonWriter& w, const AgentCommandResult& c) { Write(w, c); });
  if (r.trust_health)
    o.Nested("trust_health", [&](JsonWriter& w) { w.RawValue(r.trust_health->text); });
  o.OptStr("host_fingerprint", r.host_fingerprint);
}

// The counterpart of the HeartbeatResponse Read further down; a field added to one has to be added
// to the other under the same key.
void Write(JsonWriter& w, const HeartbeatResponse& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Bool("is_exit_node", r.is_exit_node);
  o.Str("selected_exit_node_id", r.selected_exit_node_id);
  o.OptList("commands", r.commands, [](JsonWriter& w, const AgentCommand& c) { Write(w, c); });
  // An absent group of settings gets no key, which differs from a group that is present with
  // "enabled" false. The difference matters to the client: Client::Heartbeat stores auto_update as
  // the reply has it, so a missing group clears the stored settings.
  if (r.remote_ssh) o.Nested("remote_ssh", [&](JsonWriter& w) { Write(w, *r.remote_ssh); });
  if (r.router_lan_exit)
    o.Nested("router_lan_exit", [&](JsonWriter& w) { Write(w, *r.router_lan_exit); });
  if (r.exposure) o.Nested("exposure", [&](JsonWriter& w) { Write(w, *r.exposure); });
  o.Bool("masquerade", r.masquerade);
  o.OptStr("mesh_ca_cert", r.mesh_ca_cert);
  o.OptStr("mesh_cert", r.mesh_cert);
  o.OptStr("mesh_key", r.mesh_key);
  o.OptStr("sshca_pubkey", r.sshca_pubkey);
  o.OptInt("sshca_rotation_id", r.sshca_rotation_id);
  if (r.auto_update) o.Nested("auto_update", [&](JsonWriter& w) { Write(w, *r.auto_update); });
  o.OptStr("renew_refused_reason", r.renew_refused_reason);
}

// Written but not read in this code, like the heartbeat, device authorization, device poll and
// node token requests, so a new field needs only a line in Write.
void Write(JsonWriter& w, const EnrollRequest& r) {
  ObjectWriter o(w);
  o.Str("name", r.name);
  o.Str("e2e_public_key", r.e2e_public_key);
  o.Str("os", r.os);
  o.Str("env", r.env);
  o.OptStr("kind", r.kind);
  o.OptBool("exit_node", r.exit_node);
  o.OptStr("auth_key", r.auth_key);
}

void Write(JsonWriter& w, const DeviceAuthRequest& r) {
  ObjectWriter o(w);
  o.Str("name", r.name);
  o.Str("e2e_public_key", r.e2e_public_key);
  o.Str("os", r.os);
  o.Str("env", r.env);
}

void Write(JsonWriter& w, const DeviceAuthResponse& r) {
  ObjectWriter o(w);
  o.Str("device_code", r.device_code);
  o.Str("user_code", r.user_code);
  o.Str("verification_uri", r.verification_uri);
  o.Str("verification_uri_complete", r.verification_uri_complete);
  o.Int("expires_in", r.expires_in);
  o.Int("interval", r.interval);
}

void Write(JsonWriter& w, const DevicePollRequest& r) {
  ObjectWriter o(w);
  o.Str("device_code", r.device_code);
}

void Write(JsonWriter& w, const DevicePollResponse& r) {
  ObjectWriter o(w);
  o.OptStr("error", r.error);
  o.Str("id", r.id);
  o.Str("name", r.name);
  o.Str("mesh_ip", r.mesh_ip);
  o.OptStr("mesh_ipv6", r.mesh_ipv6);
  o.Str("dns_name", r.dns_name);
  o.Str("token", r.token);
  o.Str("mesh_ca_cert", r.mesh_ca_cert);
  o.Str("mesh_cert", r.mesh_cert);
  o.Str("mesh_key", r.mesh_key);
}

void Write(JsonWriter& w, const NodeTokenRequest& r) {
  ObjectWriter o(w);
  o.Str("node_id", r.node_id);
}

void Write(JsonWriter& w, const NodeTokenResponse& r) {
  ObjectWriter o(w);
  o.Str("token", r.token);
  // Both times are optional in this record and stay so here; Client::NodeTokenExchange is what
  // turns a missing one into kZeroTime.
  o.OptTime("expires_at", r.expires_at);
  o.OptTime("grace_until", r.grace_until);
}

// Write overloads must be declared above this template. They sit in an unnamed namespace, which
// argument-dependent lookup does not search, so one added below would not be found when Encode is
// instantiated.
template <typename T>
std::string Encode(const T& r) {
  JsonWriter w;
  Write(w, r);
  return w.Take();
}

}  // namespace

// Records that form a whole JSON document have a ToJson; those that appear only inside another
// record have just a Write. Encode stays private to this code, so a new top-level record needs its
// own line here.
std::string ToJson(const HeartbeatRequest& r) { return Encode(r); }
std::string ToJson(const AgentCommandResult& r) { return Encode(r); }
std::string ToJson(const HeartbeatResponse& r) { return Encode(r); }
std::string ToJson(const AutoUpdateConfig& r) { return Encode(r); }
std::string ToJson(const EnrollRequest& r) { return Encode(r); }
std::string ToJson(const DeviceAuthRequest& r) { return Encode(r); }
std::string ToJson(const DeviceAuthResponse& r) { return Encode(r); }
std::string ToJson(const DevicePollRequest& r) { return Encode(r); }
std::string ToJson(const DevicePollResponse& r) { return Encode(r); }
std::string ToJson(const NodeTokenRequest& r) { return Encode(r); }
std::string ToJson(const NodeTokenResponse& r) { return Encode(r); }

// The Read overloads are static in tavelo::control and not in the unnamed namespace, because kRead
// is defined before them. It finds them by argument-dependent lookup when it is instantiated, and
// that lookup would pass over an unnamed namespace.
static void Read(JsonObjectReader& r, AgentCommandResult& out) {
  r.Get("id", out.id);
  r.Get("type", out.type);
  r.Get("status", out.status);
  r.Get("error", out.error);
  r.Get("reported_at", out.reported_at);
}

static void Read(JsonObjectReader& r, RouterLANExitTarget& out) {
  r.Get("peer_id", out.peer_id);
  r.Get("mesh_ipv4", out.mesh_ipv4);
}

static void Read(JsonObjectReader& r, RouterLANExitAgentConfig& out) {
  r.Get("supported", out.supported);
  r.Get("ready", out.ready);
  r.Get("state", out.state);
  r.Get("reason", out.reason);
  r.Get("active_policy_version", out.active_policy_version);
  r.Get("active_policy_hash", out.active_policy_hash);
  r.Get("active_exit_peer_id", out.active_exit_peer_id);
  r.Get("active_exit_mesh_ipv4", out.active_exit_mesh_ipv4);
  // kRead is generic: the element type of the list selects the Read overload, here the one for
  // RouterLANExitTarget.
  r.GetList("active_exits", out.active_exits, kRead);
}

static void Read(JsonObjectReader& r, PeerExposureAgentConfig& out) {
  r.Get("mode", out.mode);
  r.Get("updated_at", out.updated_at);
}

static void Read(JsonObjectReader& r, RemoteSSHAgentConfig& out) {
  r.Get("enabled", out.enabled);
  r.Get("port", out.port);
  r.Get("authorized_keys", out.authorized_keys);
  r.Get("allowed_users", out.allowed_users);
  r.Get("updated_at", out.updated_at);
}

static void Read(JsonObjectReader& r, AutoUpdateConfig& out) {
  r.Get("enabled", out.enabled);
  r.Get("strategy", out.strategy);
  r.Get("window", out.window);
  r.Get("pinned_version", out.pinned_version);
  r.Get("current_version", out.current_version);
  r.Get("last_update_at", out.last_update_at);
  r.Get("last_update_status", out.last_update_status);
  r.Get("current_rollout_id", out.current_rollout_id);
  r.Get("current_rollout_status", out.current_rollout_status);
  r.Get("rollout_target_version", out.rollout_target_version);
  r.Get("rollout_dry_run", out.rollout_dry_run);
}

static void Read(JsonObjectReader& r, AgentCommand& out) {
  r.Get("id", out.id);
  r.Get("type", out.type);
  r.Get("paths", out.paths);
  r.Get("files", out.files);
  r.Get("destination", out.destination);
  r.Get("params", out.params);
  r.Get("requested_at", out.requested_at);
}

// Nested records go through kRead straight to their Read overloads, not through their FromJson
// functions. A check added to one of those FromJson functions would therefore not apply to a
// heartbeat reply; it belongs in Read.
static void Read(JsonObjectReader& r, HeartbeatResponse& out) {
  r.Get("id", out.id);
  r.Get("is_exit_node", out.is_exit_node);
  r.Get("selected_exit_node_id", out.selected_exit_node_id);
  r.GetList("commands", out.commands, kRead);
  // The GetObject fields are the ones Write guards with an `if`. Together they let an unset group
  // stay distinguishable from one with default values.
  r.GetObject("remote_ssh", out.remote_ssh, kRead);
  r.GetObject("router_lan_exit", out.router_lan_exit, kRead);
  r.GetObject("exposure", out.exposure, kRead);
  r.Get("masquerade", out.masquerade);
  r.Get("mesh_ca_cert", out.mesh_ca_cert);
  r.Get("mesh_cert", out.mesh_cert);
  r.Get("mesh_key", out.mesh_key);
  r.Get("sshca_pubkey", out.sshca_pubkey);
  r.Get("sshca_rotation_id", out.sshca_rotation_id);
  r.GetObject("auto_update", out.auto_update, kRead);
  r.Get("renew_refused_reason", out.renew_refused_reason);
}

static void Read(JsonObjectReader& r, DeviceAuthResponse& out) {
  r.Get("device_code", out.device_code);
  r.Get("user_code", out.user_code);
  r.Get("verification_uri", out.verification_uri);
  r.Get("verification_uri_complete", out.verification_uri_complete);
  r.Get("expires_in", out.expires_in);
  r.Get("interval", out.interval);
}

// Covers the same ten keys as the matching Write, in the same order, which makes the two easy to
// compare after a change.
static void Read(JsonObjectReader& r, DevicePollResponse& out) {
  r.Get("error", out.error);
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("mesh_ip", out.mesh_ip);
  r.Get("mesh_ipv6", out.mesh_ipv6);
  r.Get("dns_name", out.dns_name);
  r.Get("token", out.token);
  r.Get("mesh_ca_cert", out.mesh_ca_cert);
  r.Get("mesh_cert", out.mesh_cert);
  r.Get("mesh_key", out.mesh_key);
}

static void Read(JsonObjectReader& r, NodeTokenResponse& out) {
  r.Get("token", out.token);
  r.Get("expires_at", out.expires_at);
  r.Get("grace_until", out.grace_until);
}

// The lambda fills the caller's object directly, so after an error some fields may already be set.
// A caller should drop the object then, as DecodeReply does with its local one. The other FromJson
// functions work the same way, and each passes its record's name to ReadObject.
Result<void> FromJson(const nlohmann::json& j, AgentCommandResult& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "AgentCommandResult");
}

Result<void> FromJson(const nlohmann::json& j, RouterLANExitTarget& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "RouterLANExitTarget");
}

Result<void> FromJson(const nlohmann::json& j, RouterLANExitAgentConfig& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "RouterLANExitAgentConfig");
}

Result<void> FromJson(const nlohmann::json& j, PeerExposureAgentConfig& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "PeerExposureAgentConfig");
}

Result<void> FromJson(const nlohmann::json& j, RemoteSSHAgentConfig& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "RemoteSSHAgentConfig");
}

Result<void> FromJson(const nlohmann::json& j, AutoUpdateConfig& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "AutoUpdateConfig");
}

Result<void> FromJson(const nlohmann::json& j, AgentCommand& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "AgentCommand");
}

// Reached through DecodeReply inside the breaker's exchange, so an error returned here counts as a
// coordinator failure, just like a failed request. Making Read stricter thus also affects when the
// breaker opens.
Result<void> FromJson(const nlohmann::json& j, HeartbeatResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "HeartbeatResponse");
}

Result<void> FromJson(const nlohmann::json& j, DeviceAuthResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DeviceAuthResponse");
}

Result<void> FromJson(const nlohmann::json& j, DevicePollResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DevicePollResponse");
}

// Serves both requesting and rotating a node token, since Client::NodeTokenExchange decodes either
// reply into this record.
Result<void> FromJson(const nlohmann::json& j, NodeTokenResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "NodeTokenResponse");
}

}  // namespace tavelo::control
