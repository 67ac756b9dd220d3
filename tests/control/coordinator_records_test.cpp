/*
 * Pins the JSON form of the coordinator's records in both directions. In the golden table a lambda
 * builds a record and encodes it, and the test compares the text byte for byte, so key order,
 * left-out keys and escaping all count. The decoding tests go the other way: Decode parses text,
 * fills a fresh record through FromJson and returns either the record or an error.
 * FullHeartbeatResponse serves both halves, first against its expected text and then as a round
 * trip. Cases share nothing but the constant times kT and kT2, so they can run in any order.
 */
#include "control/coordinator_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "control/sync_records.h"

namespace tavelo::control {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The 250 ms are here to show how a fraction is written: trailing zeros go, so the text reads
// 2024-05-01T10:00:00.25Z and not .250Z.
const Time kT = sys_days{2024y / May / 1} + 10h + 250ms;
// Whole seconds, so the expected text has no fraction at all: 2023-01-02T03:04:05Z.
const Time kT2 = sys_days{2023y / January / 2} + 3h + 4min + 5s;

// One row of the golden table. The record is hidden behind encode, which lets rows for unrelated
// record types share one table.
struct GoldenCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  // Runs inside the test body, not while the table is being built, so an encoding failure belongs
  // to the case that caused it.
  std::function<std::string()> encode;
  std::string json;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as GoldenCase. Without it a failing case would be printed as a dump of raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Compares text, not parsed JSON. Parsing both sides first would hide a changed key order, a
// different escape or extra white space.
TEST_P(Golden, WritesKeysInOrderWithGoRules) { EXPECT_EQ(GetParam().encode(), GetParam().json); }

// Sets the optional parts of the reply, so the golden text shows where each of their keys goes.
// The exposure time is left unset on purpose of the expected text, which has 0001-01-01T00:00:00Z
// there. A field added to the record should get a value here and a key in HeartbeatResponseFull,
// or neither the golden case nor the round trip will notice it.
HeartbeatResponse FullHeartbeatResponse() {
  return {.id = "n1",
          .is_exit_node = true,
          .selected_exit_node_id = "exit-1",
          .commands = {{.id = "c1",
                        .type = "collect_logs",
                        .paths = {"/var/log"},
                        .files = {"a.log"},
                        .destination = "s3",
                        .params = {{"z", "1"}, {"a", "<2>"}},
                        .requested_at = kT}},
          .remote_ssh = RemoteSSHAgentConfig{.enabled = true,
                                             .port = 22022,
                                             .authorized_keys = {"ssh-ed25519 K"},
                                             .allowed_users = {"root"},
                                             .updated_at = kT},
          .router_lan_exit = RouterLANExitAgentConfig{.supported = true,
                                                      .ready = true,
                                                      .state = "active",
                                                      .reason = "ok",
                                                      .active_policy_version = 5000000000,
                                                      .active_policy_hash = "h",
                                                      .active_exit_peer_id = "p",
                                                      .active_exit_mesh_ipv4 = "100.64.0.9",
                                                      .active_exits = {{"p", "100.64.0.9"}}},
          .exposure = PeerExposureAgentConfig{.mode = "normal"},
          .masquerade = true,
          .mesh_ca_cert = "CA",
          .mesh_cert = "CERT",
          .mesh_key = "KEY",
          .sshca_pubkey = "ssh-ed25519 CA",
          .sshca_rotation_id = 7,
          .auto_update = AutoUpdateConfig{.enabled = true,
                                          .strategy = "auto",
                                          .window = "02:00-04:00",
                                          .pinned_version = "1.2.3",
                                          .current_version = "1.2.2",
                                          .last_update_at = "yesterday",
                                          .last_update_status = "ok",
                                          .current_rollout_id = "r1",
                                          .current_rollout_status = "running",
                                          .rollout_target_version = "1.2.3",
                                          .rollout_dry_run = true},
          .renew_refused_reason = "too soon"};
}

// Many records come as a pair: the minimal case shows which keys are written even when unset, the
// full case shows the place of the optional ones. Lists follow two patterns. An unset endpoints
// list is written as null and a set but empty one as [], while an empty commands list leaves its
// key out. Changing a field from one pattern to the other changes the text the other side
// receives, so it must show up here.
INSTANTIATE_TEST_SUITE_P(
    Records, Golden,
    ::testing::Values(
        GoldenCase{"HeartbeatRequestMinimal",
                   [] { return ToJson(HeartbeatRequest{.id = "n1", .e2e_public_key = "k"}); },
                   R"({"id":"n1","endpoints":null,"e2e_public_key":"k"})"},
        GoldenCase{"HeartbeatRequestFull",
                   [] {
                     // RawJson text goes into the output as it stands, so stats appears as the
                     // object {"s":1} and not as a quoted string. The error text is an ordinary
                     // string, and its inner quotes come out escaped. The command result also
                     // carries a time with a fraction, which checks time formatting inside a
                     // nested list.
                     return ToJson(HeartbeatRequest{
                         .id = "n1",
                         .endpoints = std::vector<std::string>{"1.2.3.4:4242"},
                         .e2e_public_key = "k",
                         .renew_cert = true,
                         .kind = "peer",
                         .os = "linux",
                         .env = "server",
                         .agent_version = "0.1.0",
                         .stats = RawJson{R"({"s":1})"},
                         .inventory = RawJson{R"({"i":2})"},
                         .command_results = {{.id = "c1",
                                              .type = "t",
                                              .status = "failed",
                                              .error = "unsupported command type \"t\"",
                                              .reported_at = kT}},
                         .trust_health = RawJson{R"({"h":3})"},
                         .host_fingerprint = "sha256:ab"});
                   },
                   R"({"id":"n1","endpoints":["1.2.3.4:4242"],"e2e_public_key":"k",)"
                   R"("renew_cert":true,"kind":"peer","os":"linux","env":"server",)"
                   R"("agent_version":"0.1.0","stats":{"s":1},"inventory":{"i":2},)"
                   R"("command_results":[{"id":"c1","type":"t","status":"failed",)"
                   R"("error":"unsupported command type \"t\"",)"
                   R"("reported_at":"2024-05-01T10:00:00.25Z"}],"trust_health":{"h":3},)"
                   R"("host_fingerprint":"sha256:ab"})"},
        GoldenCase{"HeartbeatRequestEmptyEndpointList",
                   [] { return ToJson(HeartbeatRequest{.endpoints = std::vector<std::string>{}}); },
                   R"({"id":"","endpoints":[],"e2e_public_key":""})"},
        GoldenCase{
            "CommandResultWithoutError",
            [] { return ToJson(AgentCommandResult{.id = "c", .type = "t", .status = "ok"}); },
            R"({"id":"c","type":"t","status":"ok","reported_at":"0001-01-01T00:00:00Z"})"},
        GoldenCase{
            "HeartbeatResponseMinimal", [] { return ToJson(HeartbeatResponse{}); },
            R"({"id":"","is_exit_node":false,"selected_exit_node_id":"","masquerade":false})"},
        GoldenCase{
            "HeartbeatResponseFull", [] { return ToJson(FullHeartbeatResponse()); },
            R"({"id":"n1","is_exit_node":true,"selected_exit_node_id":"exit-1",)"
            R"("commands":[{"id":"c1","type":"collect_logs","paths":["/var/log"],)"
            R"("files":["a.log"],"destination":"s3","params":{"a":"\u003c2\u003e","z":"1"},)"
            R"("requested_at":"2024-05-01T10:00:00.25Z"}],)"
            R"("remote_ssh":{"enabled":true,"port":22022,"authorized_keys":["ssh-ed25519 K"],)"
            R"("allowed_users":["root"],"updated_at":"2024-05-01T10:00:00.25Z"},)"
            R"("router_lan_exit":{"supported":true,"ready":true,"state":"active","reason":"ok",)"
            R"("active_policy_version":5000000000,"active_policy_hash":"h",)"
            R"("active_exit_peer_id":"p","active_exit_mesh_ipv4":"100.64.0.9",)"
            R"("active_exits":[{"peer_id":"p","mesh_ipv4":"100.64.0.9"}]},)"
            R"("exposure":{"mode":"normal","updated_at":"0001-01-01T00:00:00Z"},)"
            R"("masquerade":true,"mesh_ca_cert":"CA","mesh_cert":"CERT","mesh_key":"KEY",)"
            R"("sshca_pubkey":"ssh-ed25519 CA","sshca_rotation_id":7,)"
            R"("auto_update":{"enabled":true,"strategy":"auto","window":"02:00-04:00",)"
            R"("pinned_version":"1.2.3","current_version":"1.2.2","last_update_at":"yesterday",)"
            R"("last_update_status":"ok","current_rollout_id":"r1",)"
            R"("current_rollout_status":"running","rollout_target_version":"1.2.3",)"
            R"("rollout_dry_run":true},"renew_refused_reason":"too soon"})"},
        GoldenCase{"RemoteSshMinimalAlwaysWritesItsTime",
                   [] { return ToJson(HeartbeatResponse{.remote_ssh = RemoteSSHAgentConfig{}}); },
                   R"({"id":"","is_exit_node":false,"selected_exit_node_id":"",)"
                   R"("remote_ssh":{"enabled":false,"updated_at":"0001-01-01T00:00:00Z"},)"
                   R"("masquerade":false})"},
        GoldenCase{"EnrollRequestMinimal",
                   [] {
                     // The name is unset yet still written as an empty string, while kind,
                     // exit_node and auth_key disappear when they are empty or false.
                     return ToJson(
                         EnrollRequest{.e2e_public_key = "k", .os = "linux", .env = "server"});
                   },
                   R"({"name":"","e2e_public_key":"k","os":"linux","env":"server"})"},
        GoldenCase{"EnrollRequestFull",
                   [] {
                     return ToJson(EnrollRequest{.name = "a&b",
                                                 .e2e_public_key = "k",
                                                 .os = "linux",
                                                 .env = "desktop",
                                                 .kind = "peer",
                                                 .exit_node = true,
                                                 .auth_key = "ak"});
                   },
                   R"({"name":"a\u0026b","e2e_public_key":"k","os":"linux","env":"desktop",)"
                   R"("kind":"peer","exit_node":true,"auth_key":"ak"})"},
        GoldenCase{"DeviceAuthRequest",
                   [] {
                     // All four values are set, so this case fixes the key order and does not show
                     // what an empty value would do.
                     return ToJson(DeviceAuthRequest{
                         .name = "n", .e2e_public_key = "k", .os = "linux", .env = "server"});
                   },
                   R"({"name":"n","e2e_public_key":"k","os":"linux","env":"server"})"},
        GoldenCase{"DeviceAuthResponse",
                   [] {
                     // Filled by position, so the order of the members matters. The neighbours 600
                     // and 5 are both integers, and swapping those members would still compile;
                     // the expected expires_in and interval are what would reveal it.
                     return ToJson(DeviceAuthResponse{"d", "u", "/v", "/v?c", 600, 5});
                   },
                   R"({"device_code":"d","user_code":"u","verification_uri":"/v",)"
                   R"("verification_uri_complete":"/v?c","expires_in":600,"interval":5})"},
        GoldenCase{"DevicePollRequest", [] { return ToJson(DevicePollRequest{"d"}); },
                   R"({"device_code":"d"})"},
        GoldenCase{"NodeTokenRequest", [] { return ToJson(NodeTokenRequest{"n1"}); },
                   R"({"node_id":"n1"})"},
        GoldenCase{"NodeTokenResponseAbsentTimes", [] { return ToJson(NodeTokenResponse{"t"}); },
                   R"({"token":"t"})"},
        GoldenCase{"NodeTokenResponseTimes",
                   [] {
                     // Here presence decides, not the value. The case before sets neither time and
                     // gets neither key, while this one sets grace_until to kZeroTime and gets
                     // 0001-01-01T00:00:00Z. Treating the zero time as absent would break this
                     // case.
                     return ToJson(NodeTokenResponse{"t", kT, kZeroTime});
                   },
                   R"({"token":"t","expires_at":"2024-05-01T10:00:00.25Z",)"
                   R"("grace_until":"0001-01-01T00:00:00Z"})"},
        GoldenCase{"PeerStatusMinimal", [] { return ToJson(PeerStatus{}); },
                   R"({"id":"","name":"","mesh_ip":"","dns_name":"",)"
                   R"("last_seen":"0001-01-01T00:00:00Z","status":"","endpoints":null,)"
                   R"("e2e_public_key":""})"},
        GoldenCase{
            "PeerStatusFull",
            [] {
              // Also filled by position, with a long run of strings that the compiler cannot tell
              // apart. Nearly all values differ, so a swapped member shows up under the wrong key.
              // The last two members give the router exit once as a single id and once as a list,
              // and both keys are written.
              return ToJson(PeerStatus{"p",
                                       "peer",
                                       "100.64.0.3",
                                       "fd74:6176:656c::3",
                                       "peer.tavelo.mesh",
                                       kT2,
                                       "online",
                                       std::vector<std::string>{"1.1.1.1:4242"},
                                       "k",
                                       "x",
                                       "r",
                                       {"r", "r2"}});
            },
            R"({"id":"p","name":"peer","mesh_ip":"100.64.0.3","mesh_ipv6":"fd74:6176:656c::3",)"
            R"("dns_name":"peer.tavelo.mesh","last_seen":"2023-01-02T03:04:05Z",)"
            R"("status":"online","endpoints":["1.1.1.1:4242"],"e2e_public_key":"k",)"
            R"("selected_exit_node_id":"x","router_lan_exit_node_id":"r",)"
            R"("router_lan_exit_node_ids":["r","r2"]})"},
        GoldenCase{"RelayInfo",
                   [] {
                     return ToJson(RelayInfo{"r", "1.2.3.4:443"});
                   },
                   R"({"id":"r","public_addr":"1.2.3.4:443"})"},
        GoldenCase{"ACLSyncMinimal", [] { return ToJson(ACLSyncResponse{}); },
                   R"({"updated_at":"0001-01-01T00:00:00Z"})"},
        GoldenCase{"ACLSyncFull",
                   [] {
                     // Built in steps because its lists hold several kinds of record. With all of
                     // them empty, as in the minimal case, only updated_at is written.
                     ACLSyncResponse r;
                     r.updated_at = kT2;
                     // Only source_groups is set. The unset destination_groups is still written,
                     // as null, so a rule shows both group keys whether or not they hold anything.
                     r.rules = {{.id = "a1",
                                 .name = "r",
                                 .description = "d",
                                 .enabled = true,
                                 .source_groups = std::vector<std::string>{"g1"},
                                 .protocol = "tcp",
                                 .ports = "22,80-90",
                                 .action = "allow",
                                 .bidirectional = true,
                                 .source = "s",
                                 .destination = "t",
                                 .updated_at = kT2}};
                     // Filled by position. The closing {} leaves the last member empty, and the
                     // expected text has no key for it after source_group_ids.
                     r.peer_rules = {{"100.64.0.3", "in", "deny", "udp", "53", "pol", {"g"}, {}}};
                     // The third value is an empty string and gets no key, so the text goes
                     // straight from mesh_ip to dns_name.
                     r.allowed_peers = {{"p", "100.64.0.3", "", "p.mesh", "k"}};
                     // Ports are a list of strings here, written as ["443"], but a single string
                     // in the rules above, written as "22,80-90". The two forms are not
                     // interchangeable.
                     r.lan_routes = {{.resource_id = "res",
                                      .router_gateway_id = "gw",
                                      .router_peer_id = "rp",
                                      .router_peer_ip = "100.64.0.4",
                                      .destination = "192.168.1.0/24",
                                      .protocol = "any",
                                      .ports = {"443"},
                                      .mesh_source_cidrs = {"100.64.0.0/10"}}};
                     // Written last, and only because it is true: the minimal case leaves it false
                     // and has no open_mesh key.
                     r.open_mesh = true;
                     return ToJson(r);
                   },
                   R"({"updated_at":"2023-01-02T03:04:05Z","rules":[{"id":"a1","name":"r",)"
                   R"("description":"d","enabled":true,"source_groups":["g1"],)"
                   R"("destination_groups":null,"protocol":"tcp","ports":"22,80-90",)"
                   R"("action":"allow","bidirectional":true,"source":"s","destination":"t",)"
                   R"("updated_at":"2023-01-02T03:04:05Z"}],"peer_rules":[{"peer_ip":"100.64.0.3",)"
                   R"("direction":"in","action":"deny","protocol":"udp","ports":"53",)"
                   R"("policy_id":"pol","source_group_ids":["g"]}],"allowed_peers":[{"id":"p",)"
                   R"("mesh_ip":"100.64.0.3","dns_name":"p.mesh","e2e_public_key":"k"}],)"
                   R"("lan_routes":[{"resource_id":"res","router_gateway_id":"gw",)"
                   R"("router_peer_id":"rp","router_peer_ip":"100.64.0.4",)"
                   R"("destination":"192.168.1.0/24","protocol":"any","ports":["443"],)"
                   R"("mesh_source_cidrs":["100.64.0.0/10"]}],"open_mesh":true})"},
        GoldenCase{"IngressConfig",
                   [] {
                     // Sets only the time of the whole reply. The service below has an updated_at
                     // of its own, which stays unset and is written as the zero time.
                     IngressConfigResponse r{.updated_at = kT2};
                     // The service is deliberately half filled. Its target_peer_id, local_forward
                     // and type are empty and still written as "", and rewrite_redirects is
                     // written as false. The two access lists show both states side by side:
                     // allowed_user_ids is set but empty and gives [], allowed_team_ids is unset
                     // and gives null.
                     r.services = std::vector<IngressResource>{
                         {.id = "i",
                          .name = "web",
                          .public_host = "w.example",
                          .path = "/",
                          .target_ip = "127.0.0.1",
                          .target_port = 8080,
                          .protocol = "http",
                          .pass_host_header = true,
                          .allowed_user_ids = std::vector<std::string>{}}};
                     return ToJson(r);
                   },
                   R"({"updated_at":"2023-01-02T03:04:05Z","services":[{"id":"i","name":"web",)"
                   R"("public_host":"w.example","path":"/","target_ip":"127.0.0.1",)"
                   R"("target_port":8080,"target_peer_id":"","local_forward":"","type":"",)"
                   R"("protocol":"http","pass_host_header":true,"rewrite_redirects":false,)"
                   R"("allowed_user_ids":[],"allowed_team_ids":null,)"
                   R"("updated_at":"0001-01-01T00:00:00Z"}]})"},
        GoldenCase{"IngressConfigNoServices", [] { return ToJson(IngressConfigResponse{}); },
                   R"({"updated_at":"0001-01-01T00:00:00Z","services":null})"},
        GoldenCase{
            "DnsSync",
            [] {
              // The version is 2^53 + 1, the first positive integer a double cannot hold. If it
              // passed through a double anywhere it would come out as 9007199254740992.
              DNSSyncResponse r{.version = 9007199254740993, .full = true};
              // One zone with one record, which names its zone again in zone_id. Each level has
              // its own enabled flag, and all the keys are written in the order of the values
              // here.
              r.zones = std::vector<DNSSyncZone>{
                  {"z", "corp.example", true, 3,
                   std::vector<DNSSyncRecord>{{"r", "z", "www", "A", "10.0.0.1", 60, true}}}};
              // The targets value is a string that happens to contain JSON. It is written as
              // quoted text with its inner quotes escaped, not as a nested list.
              r.forwarders =
                  std::vector<DNSSyncForwarder>{{"f", "lan", R"(["10.0.0.53"])", "mesh", true, 4}};
              // Set but empty, so it is written as []. Leaving this line out would give null, as
              // DnsSyncEmpty shows.
              r.tombstones = std::vector<DNSSyncTombstone>{};
              return ToJson(r);
            },
            R"({"version":9007199254740993,"full":true,"zones":[{"id":"z",)"
            R"("domain":"corp.example","enabled":true,"version":3,"records":[{"id":"r",)"
            R"("zone_id":"z","name":"www","type":"A","content":"10.0.0.1","ttl":60,)"
            R"("enabled":true}]}],"forwarders":[{"id":"f","domain":"lan",)"
            R"("targets":"[\"10.0.0.53\"]","via":"mesh","enabled":true,"version":4}],)"
            R"("tombstones":[]})"},
        GoldenCase{
            "DnsSyncEmpty", [] { return ToJson(DNSSyncResponse{}); },
            R"({"version":0,"full":false,"zones":null,"forwarders":null,"tombstones":null})"},
        GoldenCase{
            "ObservationAllowed",
            [] {
              // An allowed observation has no policy_id, context_id or rule_action, and their keys
              // are left out. The denied_at key stays, with the zero time as its value.
              return ToJson(MeshFirewallObservation{.node_id = "n",
                                                    .source_ip = "100.64.0.2",
                                                    .dest_ip = "100.64.0.3",
                                                    .protocol = "tcp",
                                                    .port = 22,
                                                    .direction = "outbound",
                                                    .allowed = true,
                                                    .observed_at = kT});
            },
            R"({"node_id":"n","source_ip":"100.64.0.2","dest_ip":"100.64.0.3",)"
            R"("protocol":"tcp","port":22,"direction":"outbound","allowed":true,)"
            R"("observed_at":"2024-05-01T10:00:00.25Z","denied_at":"0001-01-01T00:00:00Z"})"},
        GoldenCase{
            "ObservationDeniedBatch",
            [] {
              // Leaves addresses, port and direction unset to show that they are written all the
              // same, as "" and 0. The three policy keys now appear, between direction and
              // allowed, and allowed is false by default.
              MeshFirewallObservation o{.node_id = "n",
                                        .protocol = "",
                                        .policy_id = "p",
                                        .context_id = "c",
                                        .rule_action = "deny",
                                        .observed_at = kT,
                                        .denied_at = kT};
              // The batch form wraps the list in an object under observations; it does not write a
              // bare array.
              return ObservationBatchToJson({o});
            },
            R"({"observations":[{"node_id":"n","source_ip":"","dest_ip":"","protocol":"",)"
            R"("port":0,"direction":"","policy_id":"p","context_id":"c","rule_action":"deny",)"
            R"("allowed":false,"observed_at":"2024-05-01T10:00:00.25Z",)"
            R"("denied_at":"2024-05-01T10:00:00.25Z"}]})"},
        GoldenCase{"AutoUpdateResultMinimal",
                   [] { return ToJson(AutoUpdateResultReport{.peer_id = "n", .status = "ok"}); },
                   R"({"peer_id":"n","status":"ok"})"},
        GoldenCase{"AutoUpdateResultFull",
                   [] {
                     // The timestamp is a string member, so it is copied into the output as given
                     // and no time formatting applies.
                     return ToJson(AutoUpdateResultReport{"n", "1.0", "1.1", "applied", "d",
                                                          "2024-05-01T10:00:00Z"});
                   },
                   R"({"peer_id":"n","from_version":"1.0","to_version":"1.1","status":"applied",)"
                   R"("detail":"d","timestamp":"2024-05-01T10:00:00Z"})"},
        GoldenCase{"CertificateRequestMinimal",
                   [] { return ToJson(CertificateRequest{.domain = "d", .expires_at = "x"}); },
                   R"({"domain":"d","domain_id":"","wildcard":false,"expires_at":"x"})"},
        GoldenCase{"CertificateRequestFull",
                   [] {
                     // Filled by position, with a different value for each member so that a swap
                     // is visible. The dates are plain strings too, which is why "i", "l", "n" and
                     // "x" pass unchanged. The minimal case shows that domain_id and wildcard are
                     // written even when empty or false, unlike the keys from managed_by to
                     // next_renewal_at.
                     return ToJson(CertificateRequest{"d", "id", true, "acme", "issued", "le", "e",
                                                      "i", "l", "n", "x"});
                   },
                   R"({"domain":"d","domain_id":"id","wildcard":true,"managed_by":"acme",)"
                   R"("status":"issued","issuer":"le","last_error":"e","issued_at":"i",)"
                   R"("last_renewal_at":"l","next_renewal_at":"n","expires_at":"x"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Joins the two steps of reading a record, parsing the text and filling the record, so a test sees
// one result whichever step failed.
template <typename T>
Result<T> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  // Starts from default values, so a key missing from the text leaves its field at the default.
  // The tests for absent lists and times rely on this.
  T out{};
  // FromJson may have filled some fields before it failed. Returning only the error keeps such a
  // partly filled record away from the caller.
  if (auto r = FromJson(*j, out); !r) return std::unexpected(r.error());
  return out;
}

// Compares the text encoded again instead of the records, so no equality operator is needed.
// HeartbeatResponseFull pins the first text, so a set value that decoding loses or alters appears
// here as a difference.
TEST(RecordDecoding, FullHeartbeatResponseRoundTrips) {
  auto text = ToJson(FullHeartbeatResponse());
  auto back = Decode<HeartbeatResponse>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(ToJson(*back), text);
}

// Covers four leniencies in one text: keys in other case match, an unknown key is skipped together
// with its nested value, a null number leaves the default 0, and missing keys are accepted.
TEST(RecordDecoding, KeysMatchRegardlessOfCaseAndExactMatchWins) {
  auto r = Decode<HeartbeatResponse>(
      R"({"ID":"upper","MESH_CA_CERT":"ca","Masquerade":true,"unknown":{"x":[1]},)"
      R"("sshca_rotation_id":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "upper");
  EXPECT_EQ(r->mesh_ca_cert, "ca");
  EXPECT_TRUE(r->masquerade);
  EXPECT_EQ(r->sshca_rotation_id, 0);
  // With both spellings present, the key that matches exactly decides the field, so the result is
  // "exact" and not "upper".
  auto exact = Decode<HeartbeatResponse>(R"({"ID":"upper","id":"exact"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->id, "exact");
}

// A null and a missing key must give the same result, an empty optional, so a caller has just one
// way to see that no update settings were sent.
TEST(RecordDecoding, AutoUpdateNullOrMissingLeavesItEmpty) {
  for (const char* text : {R"({"id":"n","auto_update":null})", R"({"id":"n"})"}) {
    auto r = Decode<HeartbeatResponse>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->auto_update.has_value()) << text;
  }
  // An object with only some of its keys is enough to fill the optional.
  auto set = Decode<HeartbeatResponse>(R"({"auto_update":{"enabled":true,"strategy":"manual"}})");
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->auto_update.has_value());
  EXPECT_EQ(set->auto_update->strategy, "manual");
}

// One row of text that must not decode. The record type is dropped from the result, so rows for
// different types fit one table.
struct BadCase {
  const char* name;
  std::function<Result<void>()> decode;
};

// Prints the case name on failure, by the same lookup as the overload for GoldenCase.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class RecordDecodingFails : public ::testing::TestWithParam<BadCase> {};

// One bad value, however deeply nested, must fail the entire decode, and the error must carry some
// text to log.
TEST_P(RecordDecodingFails, TheWholeReply) {
  auto r = GetParam().decode();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

// Makes the decode step for a BadCase. The lambda keeps only the pointer and reads it when the
// test runs, long after this call, so text must live that long; string literals do.
template <typename T>
std::function<Result<void>()> Bad(const char* text) {
  return [text]() -> Result<void> {
    auto r = Decode<T>(text);
    if (!r) return std::unexpected(r.error());
    // The decoded record is thrown away, since the table only asks whether decoding failed.
    return {};
  };
}

// The numbers sit just past a limit: 2147483648 is one over the largest int32 and
// 9223372036854775808 one over the largest int64. The ttl 4294967296 is 2^32, which would turn
// into 0 if it were merely cut to 32 bits. An integer field refuses 1.0 although its value is
// whole. The last case is valid JSON, but a string where an object is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDecodingFails,
    ::testing::Values(
        BadCase{"IntervalOverInt32", Bad<DeviceAuthResponse>(R"({"interval":2147483648})")},
        BadCase{"IntervalAsFloat", Bad<DeviceAuthResponse>(R"({"interval":1.0})")},
        BadCase{"IntervalAsString", Bad<DeviceAuthResponse>(R"({"interval":"5"})")},
        BadCase{"BoolAsString", Bad<HeartbeatResponse>(R"({"is_exit_node":"true"})")},
        BadCase{"NestedWrongType", Bad<HeartbeatResponse>(R"({"remote_ssh":{"port":"22"}})")},
        BadCase{"ListOfWrongType", Bad<HeartbeatResponse>(R"({"commands":{}})")},
        BadCase{"BadTime", Bad<PeerStatus>(R"({"last_seen":"yesterday"})")},
        BadCase{"Int64Overflow", Bad<DNSSyncResponse>(R"({"version":9223372036854775808})")},
        BadCase{"TtlOverInt32",
                Bad<DNSSyncResponse>(R"({"zones":[{"records":[{"ttl":4294967296}]}]})")},
        BadCase{"MapWithNumber", Bad<HeartbeatResponse>(R"({"commands":[{"params":{"a":1}}]})")},
        BadCase{"NotAnObject", Bad<ACLSyncResponse>(R"("acl")")}),
    [](const auto& info) { return std::string(info.param.name); });

// A good field that follows a bad one must not wipe out the error already found.
TEST(RecordDecoding, InterimErrorStillFailsWhenLaterFieldsAreFine) {
  // The interval is one below the smallest int32, and device_code after it is valid.
  auto r = Decode<DeviceAuthResponse>(R"({"interval":-2147483649,"device_code":"d"})");
  EXPECT_FALSE(r);
  // Both int32 limits themselves are accepted, which fixes the range as inclusive at each end.
  auto ok = Decode<DeviceAuthResponse>(R"({"interval":-2147483648,"expires_in":2147483647})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->interval, -2147483648);
}

// Decoding a list replaces what the vector held. A decoder that only appended, or did nothing on
// null, would leave the stale peer in place.
TEST(RecordDecoding, PeerListNullAndEmpty) {
  std::vector<PeerStatus> peers{PeerStatus{.id = "stale"}};
  ASSERT_TRUE(FromJson(nlohmann::json::array(), peers));
  EXPECT_TRUE(peers.empty());
  // The first decode emptied the vector, so it needs a stale entry again before the null case can
  // prove anything.
  peers.push_back(PeerStatus{.id = "stale"});
  // A default-constructed nlohmann::json is null, which counts as an empty list and not as an
  // error.
  ASSERT_TRUE(FromJson(nlohmann::json(), peers));
  EXPECT_TRUE(peers.empty());
}

// Lists missing from the text stay empty. The key Mesh_IP shows that matching without regard to
// case also works inside list items.
TEST(RecordDecoding, AclPayloadWithoutListsAndTheAllowedPeers) {
  auto r = Decode<ACLSyncResponse>(
      R"({"updated_at":"2024-05-01T10:00:00.25Z","allowed_peers":[{"id":"p","Mesh_IP":"100.64.0.3"}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->rules.empty());
  EXPECT_TRUE(r->peer_rules.empty());
  EXPECT_TRUE(r->lan_routes.empty());
  // Must stop the test on a wrong size, because the next line reads element 0.
  ASSERT_EQ(r->allowed_peers.size(), 1u);
  EXPECT_EQ(r->allowed_peers[0].mesh_ip, "100.64.0.3");
  // The fraction .25 has to come back as 250 ms, the reverse of what the golden cases check.
  EXPECT_EQ(r->updated_at, kT);
}

// The targets text is kept as it arrives and is not parsed, so even "not a list" decodes. Whoever
// uses the targets has to deal with text that is not a JSON list.
TEST(RecordDecoding, ForwarderTargetsStayText) {
  auto r = Decode<DNSSyncResponse>(
      R"({"version":5,"full":false,"forwarders":[{"id":"f","targets":"not a list"}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->forwarders.has_value());
  EXPECT_EQ((*r->forwarders)[0].targets, "not a list");
  // A missing zones key leaves the optional unset, which differs from a set but empty list.
  EXPECT_FALSE(r->zones.has_value());
}

// One record type takes both kinds of poll answer. A pending answer fills error and leaves id
// empty, so a reader can tell the two apart by those fields.
TEST(RecordDecoding, DevicePollPendingAndApproval) {
  auto pending = Decode<DevicePollResponse>(R"({"error":"authorization_pending"})");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->error, "authorization_pending");
  EXPECT_TRUE(pending->id.empty());
  auto approved = Decode<DevicePollResponse>(
      R"({"id":"n","name":"x","mesh_ip":"100.64.0.2","dns_name":"x.mesh","token":"t",)"
      R"("mesh_ca_cert":"CA","mesh_cert":"C","mesh_key":"K"})");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->id, "n");
  EXPECT_EQ(approved->mesh_key, "K");
}

// Checks the zero time in both directions as well as a real one.
TEST(RecordDecoding, ObservationTimesRoundTrip) {
  MeshFirewallObservation denied{.node_id = "n", .observed_at = kT, .denied_at = kT};
  auto back = Decode<MeshFirewallObservation>(ToJson(denied));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->observed_at, kT);
  EXPECT_EQ(back->denied_at, kT);
  // The denied_at time is not set. It goes out as 0001-01-01T00:00:00Z and must come back as
  // kZeroTime, not as an error or some other time.
  MeshFirewallObservation allowed{.allowed = true, .observed_at = kT};
  auto back2 = Decode<MeshFirewallObservation>(ToJson(allowed));
  ASSERT_TRUE(back2);
  EXPECT_EQ(back2->denied_at, kZeroTime);
}

}  // namespace
}  // namespace tavelo::control
