// Wire records of the coordinator's sync payloads and of the reports posted for other
// subsystems: peers, relays, ACLs, ingress services, DNS sync, mesh flow observations, the
// self-update result and the ingress certificate report. Same conventions as
// coordinator_records.h.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/record_time.h"

namespace tavelo::control {

// Strings marked optional use the empty string for "not given", so an absent key and an empty
// value look alike after reading.
struct PeerStatus {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;  // optional
  std::string dns_name;
  // kZeroTime means no time was given. It is a sentinel and not a real instant, so compare against
  // it before computing an age from last_seen.
  Time last_seen = kZeroTime;
  std::string status;
  // An optional around the vector keeps three states: unset, empty and filled. Test it before use.
  std::optional<std::vector<std::string>> endpoints;
  std::string e2e_public_key;
  std::string selected_exit_node_id;                  // optional
  std::string router_lan_exit_node_id;                // optional
  std::vector<std::string> router_lan_exit_node_ids;  // optional
};

// Holds no mark for primary or backup; in a list read by FromRelaysObjectJson the first position
// says which is the primary.
struct RelayInfo {
  std::string id;
  std::string public_addr;
  // Compares both fields, so the same id with a new public_addr counts as a different relay.
  bool operator==(const RelayInfo&) const = default;
};

// A default-built rule is already enabled, unlike the other records here with an enabled flag,
// which start at false.
struct ACLRule {
  std::string id;
  std::string name;
  std::string description;  // optional
  bool enabled = true;      // optional: a rule without the key is in force
  std::optional<std::vector<std::string>> source_groups;
  std::optional<std::vector<std::string>> destination_groups;
  std::string protocol;
  std::string ports;
  std::string action;
  bool bidirectional = false;
  std::string source;       // optional
  std::string destination;  // optional
  Time updated_at = kZeroTime;
};

// Unlike ACLRule it has no id, name or enabled flag: policy_id is its one reference to a policy,
// and the peer is given by address.
struct PeerFirewallRule {
  std::string peer_ip;
  std::string direction;
  std::string action;
  std::string protocol;
  std::string ports;
  std::string policy_id;
  std::vector<std::string> source_group_ids;       // optional
  std::vector<std::string> destination_group_ids;  // optional
};

struct AllowedPeer {
  std::string id;
  std::string mesh_ip;
  std::string mesh_ipv6;  // optional
  std::string dns_name;
  std::string e2e_public_key;
};

// The router appears by gateway id, by peer id and by peer address. The three are separate
// strings, and nothing here checks that they agree.
struct LANRoute {
  std::string resource_id;
  std::string router_gateway_id;
  std::string router_peer_id;
  std::string router_peer_ip;
  std::string destination;
  std::string protocol;
  std::vector<std::string> ports;              // optional
  std::string policy_id;                       // optional
  std::vector<std::string> source_group_ids;   // optional
  std::vector<std::string> mesh_source_cidrs;  // optional
};

// The four lists are plain vectors, so "key absent" and "no entries" both read as empty. open_mesh
// is a separate flag; an empty rules list does not set it.
struct ACLSyncResponse {
  Time updated_at = kZeroTime;
  std::vector<ACLRule> rules;                // optional
  std::vector<PeerFirewallRule> peer_rules;  // optional
  std::vector<AllowedPeer> allowed_peers;    // optional
  std::vector<LANRoute> lan_routes;          // optional
  bool open_mesh = false;                    // optional
};

// Has its own updated_at beside the one in IngressConfigResponse; the two are read separately and
// may differ.
struct IngressResource {
  std::string id;
  std::string bridge_service_id;  // optional
  std::string name;
  std::string public_host;
  std::string path;
  std::string target_ip;
  int32_t target_port = 0;
  std::string target_peer_id;
  std::string local_forward;
  std::string type;
  std::string protocol;
  bool pass_host_header = false;
  bool rewrite_redirects = false;
  // Unset and empty are different values here and in allowed_team_ids, so code that copies or
  // compares a resource should keep the optional.
  std::optional<std::vector<std::string>> allowed_user_ids;
  std::optional<std::vector<std::string>> allowed_team_ids;
  Time updated_at = kZeroTime;
};

struct IngressConfigResponse {
  Time updated_at = kZeroTime;
  std::optional<std::vector<IngressResource>> services;
};

// zone_id is stored in the record itself as well as being implied by the enclosing zone's records
// list; the two are not compared when read.
struct DNSSyncRecord {
  std::string id;
  std::string zone_id;
  std::string name;
  std::string type;
  std::string content;
  int32_t ttl = 0;
  bool enabled = false;
};

// version is 64 bits wide here, in the forwarder and in the response. Keep copies in int64_t, or
// large values are cut.
struct DNSSyncZone {
  std::string id;
  std::string domain;
  bool enabled = false;
  int64_t version = 0;
  std::optional<std::vector<DNSSyncRecord>> records;
};

struct DNSSyncForwarder {
  std::string id;
  std::string domain;
  std::string targets;  // a JSON-encoded list inside the text; read by the DNS sync
  std::string via;
  bool enabled = false;
  int64_t version = 0;
};

// Carries no kind field, so the record alone does not say whether the id belonged to a zone or to
// a forwarder.
struct DNSSyncTombstone {
  std::string id;
  std::string domain;
};

// Has a version of its own, apart from those of the zones and forwarders inside it. Tombstones
// have none.
struct DNSSyncResponse {
  int64_t version = 0;
  bool full = false;
  std::optional<std::vector<DNSSyncZone>> zones;
  std::optional<std::vector<DNSSyncForwarder>> forwarders;
  std::optional<std::vector<DNSSyncTombstone>> tombstones;
};

// Describes one packet decision; several are sent together through ObservationBatchToJson. allowed
// starts as false, so code that fills a record has to set it for a permitted packet.
struct MeshFirewallObservation {
  std::string node_id;
  std::string source_ip;
  std::string dest_ip;
  std::string protocol;
  int32_t port = 0;
  std::string direction;
  std::string policy_id;    // optional
  std::string context_id;   // optional
  std::string rule_action;  // optional
  bool allowed = false;
  Time observed_at = kZeroTime;
  Time denied_at = kZeroTime;  // kZeroTime for an allowed packet
};

// timestamp is free text to this code, so whoever fills it in is responsible for its format.
struct AutoUpdateResultReport {
  std::string peer_id;
  std::string from_version;  // optional
  std::string to_version;    // optional
  std::string status;
  std::string detail;     // optional
  std::string timestamp;  // optional
};

// Unlike the sync records, the dates are strings and an empty one means not set; kZeroTime plays
// no part here.
struct CertificateRequest {
  std::string domain;
  std::string domain_id;
  bool wildcard = false;
  std::string managed_by;       // optional
  std::string status;           // optional
  std::string issuer;           // optional
  std::string last_error;       // optional
  std::string issued_at;        // optional
  std::string last_renewal_at;  // optional
  std::string next_renewal_at;  // optional
  std::string expires_at;
};

// ToJson returns text, while FromJson takes an already parsed value, so a round trip needs a parse
// in between.
std::string ToJson(const PeerStatus& r);
std::string ToJson(const RelayInfo& r);
std::string ToJson(const ACLSyncResponse& r);
std::string ToJson(const IngressConfigResponse& r);
std::string ToJson(const DNSSyncResponse& r);
std::string ToJson(const MeshFirewallObservation& r);
// The batch body: {"observations":[...]}.
std::string ObservationBatchToJson(const std::vector<MeshFirewallObservation>& observations);
std::string ToJson(const AutoUpdateResultReport& r);
std::string ToJson(const CertificateRequest& r);

// Start from a default-built record, since defaults stand in for absent keys, and check the result
// before using out.
Result<void> FromJson(const nlohmann::json& j, ACLRule& out);
Result<void> FromJson(const nlohmann::json& j, PeerFirewallRule& out);
Result<void> FromJson(const nlohmann::json& j, AllowedPeer& out);
Result<void> FromJson(const nlohmann::json& j, LANRoute& out);
Result<void> FromJson(const nlohmann::json& j, IngressResource& out);
Result<void> FromJson(const nlohmann::json& j, DNSSyncRecord& out);
Result<void> FromJson(const nlohmann::json& j, DNSSyncZone& out);
Result<void> FromJson(const nlohmann::json& j, DNSSyncForwarder& out);
Result<void> FromJson(const nlohmann::json& j, DNSSyncTombstone& out);
Result<void> FromJson(const nlohmann::json& j, PeerStatus& out);
// The vector is replaced, not appended to, even when the result is an error.
Result<void> FromJson(const nlohmann::json& j, std::vector<PeerStatus>& out);
Result<void> FromJson(const nlohmann::json& j, RelayInfo& out);
Result<void> FromJson(const nlohmann::json& j, std::vector<RelayInfo>& out);
// The object shape of the relay list: primary first, then the backups in order.
Result<void> FromRelaysObjectJson(const nlohmann::json& j, std::vector<RelayInfo>& out);
Result<void> FromJson(const nlohmann::json& j, ACLSyncResponse& out);
Result<void> FromJson(const nlohmann::json& j, IngressConfigResponse& out);
Result<void> FromJson(const nlohmann::json& j, DNSSyncResponse& out);
Result<void> FromJson(const nlohmann::json& j, MeshFirewallObservation& out);
Result<void> FromJson(const nlohmann::json& j, AutoUpdateResultReport& out);
Result<void> FromJson(const nlohmann::json& j, CertificateRequest& out);

}  // namespace tavelo::control
