/*
 * Turns the sync and report records into JSON text and back. Outward, ToJson goes through Encode,
 * which picks the record's Write overload and takes the finished text; a parent's Write calls the
 * Write of its children for list items. Inward, FromJson gives a Read overload to base::ReadObject
 * or base::ReadList, and kRead lets the same overloads serve nested records. Write and Read each
 * spell out the keys by hand, so a new field needs a line in both under the same key. No state is
 * kept between calls.
 */
#include "control/sync_records.h"

#include "base/json/json_reader.h"
#include "control/record_json.h"

namespace tavelo::control {

using base::JsonObjectReader;
using base::JsonWriter;
using record_json::ObjectWriter;

// Reads any record of this file with its own Read overload.
constexpr auto kRead = [](JsonObjectReader& r, auto& rec) { Read(r, rec); };

namespace {

// The Opt calls go with the fields marked optional in the struct. Moving a field between Str and
// OptStr changes the wire form, so the header comment has to change with it.
void Write(JsonWriter& w, const PeerStatus& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("name", r.name);
  o.Str("mesh_ip", r.mesh_ip);
  o.OptStr("mesh_ipv6", r.mesh_ipv6);
  o.Str("dns_name", r.dns_name);
  o.Time("last_seen", r.last_seen);
  o.Str("status", r.status);
  // Strings receives the std::optional itself, so an unset list and an empty one reach the writer
  // as different values. router_lan_exit_node_ids below is a plain vector and has no such
  // difference to pass on.
  o.Strings("endpoints", r.endpoints);
  o.Str("e2e_public_key", r.e2e_public_key);
  o.OptStr("selected_exit_node_id", r.selected_exit_node_id);
  o.OptStr("router_lan_exit_node_id", r.router_lan_exit_node_id);
  o.OptStrings("router_lan_exit_node_ids", r.router_lan_exit_node_ids);
}

void Write(JsonWriter& w, const RelayInfo& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("public_addr", r.public_addr);
}

void Write(JsonWriter& w, const ACLRule& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("name", r.name);
  o.OptStr("description", r.description);
  // Bool, not OptBool, although the key is optional when read: the field defaults to true, so a
  // false that was left out would come back as an enabled rule.
  o.Bool("enabled", r.enabled);
  o.Strings("source_groups", r.source_groups);
  o.Strings("destination_groups", r.destination_groups);
  o.Str("protocol", r.protocol);
  o.Str("ports", r.ports);
  o.Str("action", r.action);
  o.Bool("bidirectional", r.bidirectional);
  o.OptStr("source", r.source);
  o.OptStr("destination", r.destination);
  o.Time("updated_at", r.updated_at);
}

// Reached through the peer_rules list of ACLSyncResponse; no ToJson takes a single rule. The two
// group lists are plain vectors, so they use OptStrings where ACLRule uses Strings.
void Write(JsonWriter& w, const PeerFirewallRule& r) {
  ObjectWriter o(w);
  o.Str("peer_ip", r.peer_ip);
  o.Str("direction", r.direction);
  o.Str("action", r.action);
  o.Str("protocol", r.protocol);
  o.Str("ports", r.ports);
  o.Str("policy_id", r.policy_id);
  o.OptStrings("source_group_ids", r.source_group_ids);
  o.OptStrings("destination_group_ids", r.destination_group_ids);
}

void Write(JsonWriter& w, const AllowedPeer& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("mesh_ip", r.mesh_ip);
  o.OptStr("mesh_ipv6", r.mesh_ipv6);
  o.Str("dns_name", r.dns_name);
  o.Str("e2e_public_key", r.e2e_public_key);
}

// Here ports is a list of strings, while ACLRule and PeerFirewallRule carry their ports as one
// string. The calls differ for that reason and cannot be swapped.
void Write(JsonWriter& w, const LANRoute& r) {
  ObjectWriter o(w);
  o.Str("resource_id", r.resource_id);
  o.Str("router_gateway_id", r.router_gateway_id);
  o.Str("router_peer_id", r.router_peer_id);
  o.Str("router_peer_ip", r.router_peer_ip);
  o.Str("destination", r.destination);
  o.Str("protocol", r.protocol);
  o.OptStrings("ports", r.ports);
  o.OptStr("policy_id", r.policy_id);
  o.OptStrings("source_group_ids", r.source_group_ids);
  o.OptStrings("mesh_source_cidrs", r.mesh_source_cidrs);
}

// The item lambdas are needed because Write is overloaded and its bare name cannot be passed as a
// callback. Inside them w is the writer handed in by OptList, which hides the outer w.
void Write(JsonWriter& w, const ACLSyncResponse& r) {
  ObjectWriter o(w);
  o.Time("updated_at", r.updated_at);
  o.OptList("rules", r.rules, [](JsonWriter& w, const ACLRule& x) { Write(w, x); });
  o.OptList("peer_rules", r.peer_rules,
            [](JsonWriter& w, const PeerFirewallRule& x) { Write(w, x); });
  o.OptList("allowed_peers", r.allowed_peers,
            [](JsonWriter& w, const AllowedPeer& x) { Write(w, x); });
  o.OptList("lan_routes", r.lan_routes, [](JsonWriter& w, const LANRoute& x) { Write(w, x); });
  // False is the default of open_mesh, so a reader that finds no key ends with the same value.
  // That makes OptBool usable here, unlike for ACLRule's enabled.
  o.OptBool("open_mesh", r.open_mesh);
}

// Both flags use Bool and both allow lists use Strings, so false and an unset list are given to
// the writer as values in their own right, not as optional keys.
void Write(JsonWriter& w, const IngressResource& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.OptStr("bridge_service_id", r.bridge_service_id);
  o.Str("name", r.name);
  o.Str("public_host", r.public_host);
  o.Str("path", r.path);
  o.Str("target_ip", r.target_ip);
  o.Int("target_port", r.target_port);
  o.Str("target_peer_id", r.target_peer_id);
  o.Str("local_forward", r.local_forward);
  o.Str("type", r.type);
  o.Str("protocol", r.protocol);
  o.Bool("pass_host_header", r.pass_host_header);
  o.Bool("rewrite_redirects", r.rewrite_redirects);
  o.Strings("allowed_user_ids", r.allowed_user_ids);
  o.Strings("allowed_team_ids", r.allowed_team_ids);
  o.Time("updated_at", r.updated_at);
}

void Write(JsonWriter& w, const IngressConfigResponse& r) {
  ObjectWriter o(w);
  o.Time("updated_at", r.updated_at);
  // List takes the optional as it is, so services that were never set stay distinct from a list
  // with no entries. The ACL lists above use OptList on plain vectors instead.
  o.List("services", r.services, [](JsonWriter& w, const IngressResource& x) { Write(w, x); });
}

void Write(JsonWriter& w, const DNSSyncRecord& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("zone_id", r.zone_id);
  o.Str("name", r.name);
  o.Str("type", r.type);
  o.Str("content", r.content);
  o.Int("ttl", r.ttl);
  o.Bool("enabled", r.enabled);
}

// Middle level of a three-level tree: the response writes its zones, and each zone writes its
// records through the overload above. A child's Write has to be declared before its parent's,
// since the lambda calls it by ordinary lookup.
void Write(JsonWriter& w, const DNSSyncZone& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("domain", r.domain);
  o.Bool("enabled", r.enabled);
  o.Int("version", r.version);
  o.List("records", r.records, [](JsonWriter& w, const DNSSyncRecord& x) { Write(w, x); });
}

void Write(JsonWriter& w, const DNSSyncForwarder& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("domain", r.domain);
  // targets already holds JSON text and is written as a string, so it is encoded a second time: a
  // value of ["a"] goes out as "[\"a\"]". Writing it as a list would change the wire type.
  o.Str("targets", r.targets);
  o.Str("via", r.via);
  o.Bool("enabled", r.enabled);
  o.Int("version", r.version);
}

void Write(JsonWriter& w, const DNSSyncTombstone& r) {
  ObjectWriter o(w);
  o.Str("id", r.id);
  o.Str("domain", r.domain);
}

// version and full are written even when 0 and false, and the three lists go through List, so none
// of the top-level keys is treated as optional.
void Write(JsonWriter& w, const DNSSyncResponse& r) {
  ObjectWriter o(w);
  o.Int("version", r.version);
  o.Bool("full", r.full);
  o.List("zones", r.zones, [](JsonWriter& w, const DNSSyncZone& x) { Write(w, x); });
  o.List("forwarders", r.forwarders, [](JsonWriter& w, const DNSSyncForwarder& x) { Write(w, x); });
  o.List("tombstones", r.tombstones, [](JsonWriter& w, const DNSSyncTombstone& x) { Write(w, x); });
}

void Write(JsonWriter& w, const MeshFirewallObservation& r) {
  ObjectWriter o(w);
  o.Str("node_id", r.node_id);
  o.Str("source_ip", r.source_ip);
  o.Str("dest_ip", r.dest_ip);
  o.Str("protocol", r.protocol);
  o.Int("port", r.port);
  o.Str("direction", r.direction);
  o.OptStr("policy_id", r.policy_id);
  o.OptStr("context_id", r.context_id);
  o.OptStr("rule_action", r.rule_action);
  o.Bool("allowed", r.allowed);
  o.Time("observed_at", r.observed_at);
  // Written for allowed packets as well, where it holds kZeroTime, so the time alone does not show
  // a denial; the allowed flag does.
  o.Time("denied_at", r.denied_at);
}

// timestamp is a string in this record, so it goes through OptStr as given and not through Time,
// which the observation record uses.
void Write(JsonWriter& w, const AutoUpdateResultReport& r) {
  ObjectWriter o(w);
  o.Str("peer_id", r.peer_id);
  o.OptStr("from_version", r.from_version);
  o.OptStr("to_version", r.to_version);
  o.Str("status", r.status);
  o.OptStr("detail", r.detail);
  o.OptStr("timestamp", r.timestamp);
}

// The three dates before expires_at may be empty and use OptStr; expires_at uses Str and is
// therefore not treated as optional, even when its text is empty.
void Write(JsonWriter& w, const CertificateRequest& r) {
  ObjectWriter o(w);
  o.Str("domain", r.domain);
  o.Str("domain_id", r.domain_id);
  o.Bool("wildcard", r.wildcard);
  o.OptStr("managed_by", r.managed_by);
  o.OptStr("status", r.status);
  o.OptStr("issuer", r.issuer);
  o.OptStr("last_error", r.last_error);
  o.OptStr("issued_at", r.issued_at);
  o.OptStr("last_renewal_at", r.last_renewal_at);
  o.OptStr("next_renewal_at", r.next_renewal_at);
  o.Str("expires_at", r.expires_at);
}

// Write's ObjectWriter is destroyed when Write returns, so the object is finished before Take
// collects the text. This template has to stay below the Write overloads: they sit in the unnamed
// namespace, which argument-dependent lookup does not search, so one declared later would not be
// found.
template <typename T>
std::string Encode(const T& r) {
  JsonWriter w;
  Write(w, r);
  return w.Take();
}

}  // namespace

// These wrappers have external linkage and give the header a fixed set of records to encode. Child
// records such as ACLRule have a Write but no wrapper, because they go out inside their parent.
std::string ToJson(const PeerStatus& r) { return Encode(r); }
std::string ToJson(const RelayInfo& r) { return Encode(r); }
std::string ToJson(const ACLSyncResponse& r) { return Encode(r); }
std::string ToJson(const IngressConfigResponse& r) { return Encode(r); }
std::string ToJson(const DNSSyncResponse& r) { return Encode(r); }
std::string ToJson(const MeshFirewallObservation& r) { return Encode(r); }
std::string ToJson(const AutoUpdateResultReport& r) { return Encode(r); }
std::string ToJson(const CertificateRequest& r) { return Encode(r); }

// Builds the envelope by hand, as no struct exists for it. The inner block ends the ObjectWriter's
// life before Take runs; without the block the text would be taken while the object was still
// open.
std::string ObservationBatchToJson(const std::vector<MeshFirewallObservation>& observations) {
  JsonWriter w;
  {
    ObjectWriter o(w);
    // List expects an optional, so the vector is copied into one that is always set. An empty
    // batch is thus passed as a present list with no items, not as an unset one.
    o.List("observations", std::optional(observations),
           [](JsonWriter& w, const MeshFirewallObservation& x) { Write(w, x); });
  }
  return w.Take();
}

// The Read overloads are static in tavelo::control, not in the unnamed namespace, because kRead
// stands above them and finds them by argument-dependent lookup where it is used. That lookup
// skips an unnamed namespace inside the record's own, so moving them there would stop kRead from
// compiling.
static void Read(JsonObjectReader& r, PeerStatus& out) {
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("mesh_ip", out.mesh_ip);
  r.Get("mesh_ipv6", out.mesh_ipv6);
  r.Get("dns_name", out.dns_name);
  r.Get("last_seen", out.last_seen);
  r.Get("status", out.status);
  r.Get("endpoints", out.endpoints);
  r.Get("e2e_public_key", out.e2e_public_key);
  r.Get("selected_exit_node_id", out.selected_exit_node_id);
  r.Get("router_lan_exit_node_id", out.router_lan_exit_node_id);
  r.Get("router_lan_exit_node_ids", out.router_lan_exit_node_ids);
}

// Reads a bare array of peers. ReadList works on an optional list, so a local one stands between
// it and the plain vector the caller wants.
Result<void> FromJson(const nlohmann::json& j, std::vector<PeerStatus>& out) {
  std::optional<std::vector<PeerStatus>> list;
  auto st = base::ReadList(j, list, kRead, "PeerStatus");
  // Runs before the status is looked at, so out loses its old content on failure too; check the
  // result before using the list. An unset list becomes an empty vector, and callers cannot tell
  // the two apart.
  out = std::move(list).value_or(std::vector<PeerStatus>{});
  return st;
}

static void Read(JsonObjectReader& r, RelayInfo& out) {
  r.Get("id", out.id);
  r.Get("public_addr", out.public_addr);
}

// Serves the plain array form of the relay list, which marks no entry as primary.
// FromRelaysObjectJson handles the object form and differs on failure: it leaves out alone.
Result<void> FromJson(const nlohmann::json& j, std::vector<RelayInfo>& out) {
  std::optional<std::vector<RelayInfo>> list;
  auto st = base::ReadList(j, list, kRead, "RelayInfo");
  out = std::move(list).value_or(std::vector<RelayInfo>{});
  return st;
}

// Flattens the two keys into one vector in which position carries the meaning: index 0 is the
// primary. Primary p with backups a and b gives p, a, b.
Result<void> FromRelaysObjectJson(const nlohmann::json& j, std::vector<RelayInfo>& out) {
  std::optional<RelayInfo> primary;
  std::vector<RelayInfo> backups;
  auto st = base::ReadObject(
      j,
      [&](JsonObjectReader& r) {
        r.GetObject("primary", primary, kRead, "RelayInfo");
        r.GetList("backups", backups, kRead, "RelayInfo");
      },
      "relaysResponse");
  // Both keys were read into locals, so an error leaves the caller's vector as it was.
  if (!st) return st;
  out.clear();
  // A missing primary still takes slot 0, as a record with empty id and public_addr. Backups a and
  // b alone give three entries: blank, a, b. Without the blank, a would be taken for the primary.
  out.push_back(primary.value_or(RelayInfo{}));
  for (auto& b : backups) out.push_back(std::move(b));
  return {};
}

static void Read(JsonObjectReader& r, ACLRule& out) {
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("description", out.description);
  // The true set by the struct stands when the key is absent, so out must be a freshly built rule;
  // a reused one could carry over an earlier false.
  r.Get("enabled", out.enabled);
  r.Get("source_groups", out.source_groups);
  r.Get("destination_groups", out.destination_groups);
  r.Get("protocol", out.protocol);
  r.Get("ports", out.ports);
  r.Get("action", out.action);
  r.Get("bidirectional", out.bidirectional);
  r.Get("source", out.source);
  r.Get("destination", out.destination);
  r.Get("updated_at", out.updated_at);
}

static void Read(JsonObjectReader& r, PeerFirewallRule& out) {
  r.Get("peer_ip", out.peer_ip);
  r.Get("direction", out.direction);
  r.Get("action", out.action);
  r.Get("protocol", out.protocol);
  r.Get("ports", out.ports);
  r.Get("policy_id", out.policy_id);
  r.Get("source_group_ids", out.source_group_ids);
  r.Get("destination_group_ids", out.destination_group_ids);
}

static void Read(JsonObjectReader& r, AllowedPeer& out) {
  r.Get("id", out.id);
  r.Get("mesh_ip", out.mesh_ip);
  r.Get("mesh_ipv6", out.mesh_ipv6);
  r.Get("dns_name", out.dns_name);
  r.Get("e2e_public_key", out.e2e_public_key);
}

// ports goes to the vector overload of Get, chosen by the field's type. Changing a field's type in
// the header therefore changes which JSON form is accepted here, with no edit to this function.
static void Read(JsonObjectReader& r, LANRoute& out) {
  r.Get("resource_id", out.resource_id);
  r.Get("router_gateway_id", out.router_gateway_id);
  r.Get("router_peer_id", out.router_peer_id);
  r.Get("router_peer_ip", out.router_peer_ip);
  r.Get("destination", out.destination);
  r.Get("protocol", out.protocol);
  r.Get("ports", out.ports);
  r.Get("policy_id", out.policy_id);
  r.Get("source_group_ids", out.source_group_ids);
  r.Get("mesh_source_cidrs", out.mesh_source_cidrs);
}

// kRead is instantiated for four record types here, so their Read overloads have to be declared
// above this one.
static void Read(JsonObjectReader& r, ACLSyncResponse& out) {
  r.Get("updated_at", out.updated_at);
  r.GetList("rules", out.rules, kRead);
  r.GetList("peer_rules", out.peer_rules, kRead);
  r.GetList("allowed_peers", out.allowed_peers, kRead);
  r.GetList("lan_routes", out.lan_routes, kRead);
  r.Get("open_mesh", out.open_mesh);
}

// The allow lists are optionals, so Get can leave them unset. Code that uses them has to test for
// a value before it looks at the entries.
static void Read(JsonObjectReader& r, IngressResource& out) {
  r.Get("id", out.id);
  r.Get("bridge_service_id", out.bridge_service_id);
  r.Get("name", out.name);
  r.Get("public_host", out.public_host);
  r.Get("path", out.path);
  r.Get("target_ip", out.target_ip);
  r.Get("target_port", out.target_port);
  r.Get("target_peer_id", out.target_peer_id);
  r.Get("local_forward", out.local_forward);
  r.Get("type", out.type);
  r.Get("protocol", out.protocol);
  r.Get("pass_host_header", out.pass_host_header);
  r.Get("rewrite_redirects", out.rewrite_redirects);
  r.Get("allowed_user_ids", out.allowed_user_ids);
  r.Get("allowed_team_ids", out.allowed_team_ids);
  r.Get("updated_at", out.updated_at);
}

static void Read(JsonObjectReader& r, IngressConfigResponse& out) {
  r.Get("updated_at", out.updated_at);
  r.GetList("services", out.services, kRead);
}

static void Read(JsonObjectReader& r, DNSSyncRecord& out) {
  r.Get("id", out.id);
  r.Get("zone_id", out.zone_id);
  r.Get("name", out.name);
  r.Get("type", out.type);
  r.Get("content", out.content);
  r.Get("ttl", out.ttl);
  r.Get("enabled", out.enabled);
}

// Passing kRead for records completes the nesting: the response reads zones with kRead, and each
// zone comes back through this overload to read its own records.
static void Read(JsonObjectReader& r, DNSSyncZone& out) {
  r.Get("id", out.id);
  r.Get("domain", out.domain);
  r.Get("enabled", out.enabled);
  r.Get("version", out.version);
  r.GetList("records", out.records, kRead);
}

static void Read(JsonObjectReader& r, DNSSyncForwarder& out) {
  r.Get("id", out.id);
  r.Get("domain", out.domain);
  // The inner list stays encoded: the text is stored as received, and nothing here checks that it
  // parses.
  r.Get("targets", out.targets);
  r.Get("via", out.via);
  r.Get("enabled", out.enabled);
  r.Get("version", out.version);
}

static void Read(JsonObjectReader& r, DNSSyncTombstone& out) {
  r.Get("id", out.id);
  r.Get("domain", out.domain);
}

// A response read from an empty object keeps its defaults: version 0, full false and three unset
// lists.
static void Read(JsonObjectReader& r, DNSSyncResponse& out) {
  r.Get("version", out.version);
  r.Get("full", out.full);
  r.GetList("zones", out.zones, kRead);
  r.GetList("forwarders", out.forwarders, kRead);
  r.GetList("tombstones", out.tombstones, kRead);
}

// The two times are read independently, and nothing here ties denied_at to allowed. A record
// without denied_at keeps kZeroTime.
static void Read(JsonObjectReader& r, MeshFirewallObservation& out) {
  r.Get("node_id", out.node_id);
  r.Get("source_ip", out.source_ip);
  r.Get("dest_ip", out.dest_ip);
  r.Get("protocol", out.protocol);
  r.Get("port", out.port);
  r.Get("direction", out.direction);
  r.Get("policy_id", out.policy_id);
  r.Get("context_id", out.context_id);
  r.Get("rule_action", out.rule_action);
  r.Get("allowed", out.allowed);
  r.Get("observed_at", out.observed_at);
  r.Get("denied_at", out.denied_at);
}

static void Read(JsonObjectReader& r, AutoUpdateResultReport& out) {
  r.Get("peer_id", out.peer_id);
  r.Get("from_version", out.from_version);
  r.Get("to_version", out.to_version);
  r.Get("status", out.status);
  r.Get("detail", out.detail);
  r.Get("timestamp", out.timestamp);
}

// The four dates land in strings, so no date parsing happens and malformed date text does not make
// this read fail.
static void Read(JsonObjectReader& r, CertificateRequest& out) {
  r.Get("domain", out.domain);
  r.Get("domain_id", out.domain_id);
  r.Get("wildcard", out.wildcard);
  r.Get("managed_by", out.managed_by);
  r.Get("status", out.status);
  r.Get("issuer", out.issuer);
  r.Get("last_error", out.last_error);
  r.Get("issued_at", out.issued_at);
  r.Get("last_renewal_at", out.last_renewal_at);
  r.Get("next_renewal_at", out.next_renewal_at);
  r.Get("expires_at", out.expires_at);
}

// Read fills the caller's object directly, with no temporary, so out may be partly changed when an
// error is returned. The single-record overloads below work the same way.
Result<void> FromJson(const nlohmann::json& j, PeerStatus& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "PeerStatus");
}

Result<void> FromJson(const nlohmann::json& j, RelayInfo& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "RelayInfo");
}

Result<void> FromJson(const nlohmann::json& j, ACLRule& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "ACLRule");
}

Result<void> FromJson(const nlohmann::json& j, PeerFirewallRule& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "PeerFirewallRule");
}

Result<void> FromJson(const nlohmann::json& j, AllowedPeer& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "AllowedPeer");
}

Result<void> FromJson(const nlohmann::json& j, LANRoute& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "LANRoute");
}

// Nested lists are read within this one call, through kRead, and do not pass through the FromJson
// overloads of the child records.
Result<void> FromJson(const nlohmann::json& j, ACLSyncResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "ACLSyncResponse");
}

Result<void> FromJson(const nlohmann::json& j, IngressResource& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "IngressResource");
}

Result<void> FromJson(const nlohmann::json& j, IngressConfigResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "IngressConfigResponse");
}

Result<void> FromJson(const nlohmann::json& j, DNSSyncRecord& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DNSSyncRecord");
}

Result<void> FromJson(const nlohmann::json& j, DNSSyncZone& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DNSSyncZone");
}

Result<void> FromJson(const nlohmann::json& j, DNSSyncForwarder& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DNSSyncForwarder");
}

Result<void> FromJson(const nlohmann::json& j, DNSSyncTombstone& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DNSSyncTombstone");
}

// The string names the record and is independent of the C++ type, so renaming the struct does not
// update it; change both together.
Result<void> FromJson(const nlohmann::json& j, DNSSyncResponse& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "DNSSyncResponse");
}

Result<void> FromJson(const nlohmann::json& j, MeshFirewallObservation& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "MeshFirewallObservation");
}

Result<void> FromJson(const nlohmann::json& j, AutoUpdateResultReport& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "AutoUpdateResultReport");
}

Result<void> FromJson(const nlohmann::json& j, CertificateRequest& out) {
  return base::ReadObject(
      j, [&](JsonObjectReader& r) { Read(r, out); }, "CertificateRequest");
}

}  // namespace tavelo::control
