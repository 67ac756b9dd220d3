/*
 * Feeds hand-built heartbeat replies straight into the functions that act on them and checks what
 * comes out: router settings, exposure calls, command results and the exit-node capability report.
 * A recording router, a map-backed peer directory and a stub resolver take the place of the
 * network, so a test sees the exact values passed on and can make a step fail. What the functions
 * cannot return is read from captured log messages. The command tests share one result cache and,
 * where given, one set of refused ids across several calls, because answering a repeated command
 * once depends on what the earlier call left there.
 */
#include "control/heartbeat_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json/json_reader.h"
#include "testutil/fake_router.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TempDir;

using RecordingRouter = testing::FakeRouter;

// A peer directory from a map of id -> mesh IP and mesh IP -> endpoints.
struct Peers : PeerDirectory {
  // The transparent comparator std::less<> lets find take a string_view as it is; with the default
  // comparator the lookups below would not compile.
  std::map<std::string, std::string, std::less<>> ids;
  std::map<std::string, std::vector<std::string>, std::less<>> endpoints;
  // An unknown id gives an empty string, not an error. A listed value is returned unchecked and
  // untrimmed, so tests can hand in malformed addresses.
  std::string IPForID(std::string_view id) const override {
    auto it = ids.find(id);
    return it == ids.end() ? std::string() : it->second;
  }
  std::vector<std::string> AllMeshIPs() const override {
    std::vector<std::string> out;
    for (const auto& [ip, eps] : endpoints) out.push_back(ip);
    return out;
  }
  // nullopt means the address is unknown; an empty vector would mean a known peer without
  // endpoints.
  std::optional<std::vector<std::string>> EndpointsForIP(std::string_view ip) const override {
    auto it = endpoints.find(ip);
    if (it == endpoints.end()) return std::nullopt;
    return it->second;
  }
};

ExclusionSources StubResolver() {
  return {.resolve = [](std::string_view host) -> Result<std::vector<base::IPAddr>> {
            if (host == "relay.test") {
              return std::vector<base::IPAddr>{*base::IPAddr::Parse("203.0.113.5"),
                                               *base::IPAddr::Parse("2001:db8::55")};
            }
            return fail("lookup " + std::string(host) + ": no such host");
          },
          .dns_server_hosts =
              [] {
                return std::vector<std::string>{"192.0.2.53", "dns.test", "192.0.2.53"};
              }};
}

TEST(EndpointHost, TakesTheHostOfEachEndpointForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" quic://198.51.100.7:4242 ", "198.51.100.7"},
      {"198.51.100.7:4242", "198.51.100.7"},
      {"[2001:db8::5]:4242", "2001:db8::5"},
      {"::ffff:198.51.100.9", "198.51.100.9"},
      {"relay.example:443", "relay.example"},
      {"plain-name", "plain-name"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointHost(c.in), c.want) << c.in;
}

TEST(ApplyRouterConfig, PassesExitRoleGatewayAndEveryUnderlayAddressToExclude) {
  core::Config cfg;
  cfg.CoordinatorURL = "https://[2001:db8::1]:8443/api";
  // Covers the forms a relay list may hold: bracketed IPv6, a resolvable name with blanks around
  // it, an empty entry, an unresolvable name and a literal without a port. The empty entry and
  // unknown.test add nothing to the result.
  cfg.RelayAddrs = "[2001:db8::9]:443, relay.test:443 ,   ,unknown.test:1,192.0.2.7";
  Peers peers;
  // Listed in IPv4-mapped form, while the endpoints below are keyed by the plain form.
  peers.ids = {{"exit-1", "::ffff:100.64.0.9"}};
  peers.endpoints = {{"100.64.0.9", {"quic://198.51.100.7:4242", "peer.example:4242"}},
                     {"100.64.0.10", {"[2001:db8::77]:4242"}}};
  RecordingRouter router;
  HeartbeatResponse resp;
  resp.is_exit_node = true;
  resp.masquerade = true;
  resp.selected_exit_node_id = "exit-1";
  LogCapture log;
  applyRouterConfig({}, cfg, resp, &log, &router, &peers, StubResolver(), "node-1");
  ASSERT_EQ(router.applied.size(), 1u);
  EXPECT_TRUE(router.applied[0].is_exit_node);
  EXPECT_TRUE(router.applied[0].masquerade);
  EXPECT_EQ(router.applied[0].gateway, "100.64.0.9");  // canonical form
  EXPECT_THAT(router.applied[0].exclude,
              ElementsAre("2001:db8::1", "2001:db8::77", "198.51.100.7", "2001:db8::9",
                          "203.0.113.5", "2001:db8::55", "192.0.2.7", "192.0.2.53", "192.0.2.53"));
  // Three names have no address here, peer.example, unknown.test and dns.test; they are skipped
  // without a log message.
  EXPECT_TRUE(log.Messages().empty());
}

TEST(ApplyRouterConfig, AGatewayThatIsNotAMeshAddressNeverReachesTheRouter) {
  struct Case {
    const char* name;
    std::string listed;   // what the peer list holds for the exit node
    std::string current;  // the router's current gateway
    std::string want_gateway;
    std::string want_reason;
  } cases[] = {
      {"missing", "", "100.64.0.3", "100.64.0.3", "peer registry has no mesh ip yet"},
      {"injection", "100.64.0.9 table main; ip route flush all", "", "",
       "peer registry mesh ip is not a mesh gateway"},
      {"public_address", "8.8.8.8", "100.64.0.3", "100.64.0.3",
       "peer registry mesh ip is not a mesh gateway"},
      {"router_state_not_mesh", "", "10.0.0.1", "", "peer registry has no mesh ip yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    // An empty `listed` looks like an unknown id to the caller, since IPForID returns an empty
    // string for both.
    peers.ids = {{"exit-1", c.listed}};
    RecordingRouter router;
    router.status.GatewayIP = c.current;
    HeartbeatResponse resp;
    resp.selected_exit_node_id = "exit-1";
    LogCapture log;
    applyRouterConfig({}, core::Config{}, resp, &log, &router, &peers, StubResolver(), "n");
    // The router is still configured once while the gateway is pending; the wait shows up in the
    // log entry and in the gateway passed, not as a skipped call.
    ASSERT_EQ(router.applied.size(), 1u);
    EXPECT_EQ(router.applied[0].gateway, c.want_gateway);
    auto pending = log.Find("router_gateway_pending");
    EXPECT_EQ(pending["exit_node_id"], "exit-1");
    EXPECT_EQ(pending["reason"], c.want_reason);
  }
  // No exit node selected: redirection off.
  RecordingRouter router;
  router.status.GatewayIP = "100.64.0.3";
  applyRouterConfig({}, core::Config{}, HeartbeatResponse{}, nullptr, &router, nullptr, {}, "n");
  EXPECT_EQ(router.applied.at(0).gateway, "");
}

TEST(ApplyRouterConfig, AMissingRoutingToolIsReportedAsUnavailableNotFailed) {
  LogCapture log;
  RecordingRouter router;
  // This failure carries the kRouterToolMissing code along with its text. The plain failure
  // further down has no such code and is logged as router_config_error with its own text.
  router.apply_result = fail(std::string(kRouterToolMissingText), kRouterToolMissing);
  applyRouterConfig({}, core::Config{}, HeartbeatResponse{}, &log, &router, nullptr, {}, "node-1");
  router.apply_result = fail("exit status 2");
  applyRouterConfig({}, core::Config{}, HeartbeatResponse{}, &log, &router, nullptr, {}, "node-1");
  EXPECT_THAT(log.Messages(), ElementsAre("router_redirection_unavailable", "router_config_error"));
  EXPECT_EQ(log.Find("router_config_error")["error"], "exit status 2");
  // Without a router nothing is tried.
  applyRouterConfig({}, core::Config{}, HeartbeatResponse{}, &log, nullptr, nullptr, {}, "node-1");
  applyRouterLANExitConfig({}, HeartbeatResponse{}, &log, nullptr, "node-1");
  // Still the two messages from above: a null router is passed over silently by both functions.
  EXPECT_EQ(log.Messages().size(), 2u);

  HeartbeatResponse resp;
  resp.router_lan_exit = RouterLANExitAgentConfig{.supported = true, .state = "ready"};
  // The LAN exit step has its own log message. The router receives the record before it fails, so
  // the recorded state and the logged error can both be checked.
  router.lan_exit_result = fail("no table");
  applyRouterLANExitConfig({}, resp, &log, &router, "node-1");
  ASSERT_EQ(router.lan_exit.size(), 1u);
  EXPECT_EQ(router.lan_exit[0]->state, "ready");
  EXPECT_EQ(log.Find("router_lan_exit_config_error")["error"], "no table");
}

// Each row passes the steps of the rows above it and fails at its own, so the reason tells which
// step stopped it. An IPv6 mesh address gets the same reason as an unknown exit: it does not count
// as an available gateway.
TEST(StrictExposureRouteReady, ChecksTheExitRouteStepByStep) {
  Peers peers;
  peers.ids = {{"exit-1", " 100.64.0.9 "}, {"exit-2", "fd74:6176:656c::9"}};
  struct Case {
    const char* name;
    bool with_reply, with_router;
    std::string selected;
    RouterStatus status;
    bool ready;
    std::string reason;
  } cases[] = {
      {"no_reply", false, true, "exit-1", {}, false, "heartbeat response missing"},
      {"no_exit", true, true, "  ", {}, false, "strict mesh-only requires a selected exit node"},
      {"no_router", true, false, "exit-1", {}, false, "route engine unavailable"},
      {"unknown_exit",
       true,
       true,
       "exit-3",
       {},
       false,
       "selected exit node mesh ip is not available yet"},
      {"ipv6_exit",
       true,
       true,
       "exit-2",
       {},
       false,
       "selected exit node mesh ip is not available yet"},
      {"not_redirected",
       true,
       true,
       "exit-1",
       {.GatewayIP = "100.64.0.9"},
       false,
       "selected exit route is not active yet"},
      {"other_gateway",
       true,
       true,
       "exit-1",
       {.IsInternetRedirected = true, .GatewayIP = "100.64.0.8"},
       false,
       "selected exit route is waiting for the requested gateway"},
      {"ready",
       true,
       true,
       " exit-1 ",
       {.IsInternetRedirected = true, .GatewayIP = "::ffff:100.64.0.9"},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatResponse resp;
    resp.selected_exit_node_id = c.selected;
    RecordingRouter router;
    router.status = c.status;
    auto got = strictExposureRouteReady(c.with_reply ? &resp : nullptr,
                                        c.with_router ? &router : nullptr, &peers);
    EXPECT_EQ(got.ready, c.ready);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// An exposure section that records each call in order.
struct RecordingExposure : ExposureSection {
  struct Call {
    std::string what, mode, exit, reason;
  };
  RawJson ExposureStatus(std::string_view) const override { return {}; }
  Result<void> ApplyExposure(std::stop_token, const PeerExposureAgentConfig& c,
                             std::string_view exit) override {
    // The mode is recorded just as the record holds it, which lets a test see whether the caller
    // rewrote it.
    calls.push_back({"apply", c.mode, std::string(exit), ""});
    return apply_result;
  }
  void MarkPending(std::string_view mode, std::string_view exit, std::string_view reason) override {
    // The views are copied into strings because they need not outlive the call.
    calls.push_back({"pending", std::string(mode), std::string(exit), std::string(reason)});
  }
  std::vector<Call> calls;
  Result<void> apply_result;
};

// The short form "strict" is turned into "strict_mesh_only" for the pending mark and the log.
// Without a selected exit there is no route to wait for, so the record is marked pending and
// ApplyExposure is not called.
TEST(ApplyExposureConfig, StrictModeWaitsForItsExitRouteOtherModesApply) {
  RecordingExposure exposure;
  const auto& calls = exposure.calls;
  RecordingRouter router;
  LogCapture log;
  HeartbeatResponse resp;
  resp.exposure = PeerExposureAgentConfig{.mode = "strict"};
  applyExposureConfig({}, resp, &log, &exposure, &router, nullptr, "node-1");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "pending");
  EXPECT_EQ(calls[0].mode, "strict_mesh_only");
  EXPECT_EQ(calls[0].reason, "strict mesh-only requires a selected exit node");
  EXPECT_EQ(log.Find("exposure_config_pending")["mode"], "strict_mesh_only");

  // An unknown mode is not held back like strict mode: the router reports no active redirection
  // here, and the record still reaches ApplyExposure.
  resp.exposure->mode = "Block-Public-Inbound?";
  resp.selected_exit_node_id = "exit-1";
  exposure.apply_result = fail("nft: syntax error");
  applyExposureConfig({}, resp, &log, &exposure, &router, nullptr, "node-1");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "apply");
  EXPECT_EQ(calls[1].exit, "exit-1");
  auto err = log.Find("exposure_config_error");
  EXPECT_EQ(err["mode"], "Block-Public-Inbound?");  // as received
  EXPECT_EQ(err["error"], "nft: syntax error");

  // No exposure record, or no exposure runtime: left alone.
  resp.exposure.reset();
  applyExposureConfig({}, resp, &log, &exposure, &router, nullptr, "node-1");
  resp.exposure = PeerExposureAgentConfig{.mode = "normal"};
  applyExposureConfig({}, resp, &log, nullptr, &router, nullptr, "node-1");
  EXPECT_EQ(calls.size(), 2u);
}

// A stop between commands ends the loop: what was answered is kept, the rest is answered on
// the next reply that carries it.
TEST(ExecuteAgentCommands, AStopEndsTheLoopBetweenCommands) {
  // Answering an unsupported command logs an error, so requesting the stop from Error places it
  // exactly after the first answer, without a second thread or any timing.
  struct StopAfterFirstAnswer : LogCapture {
    std::stop_source stop;
    void Error(std::string_view msg, const base::LogFields& fields = {}) override {
      LogCapture::Error(msg, fields);
      stop.request_stop();
    }
  } log;
  TempDir tmp;
  commandResultCache cache(tmp / "c.json", &log);
  const auto t = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  const std::vector<AgentCommand> cmds = {{.id = "c1", .type = "reboot"},
                                          {.id = "c2", .type = "reboot"},
                                          {.id = "c3", .type = "reboot"}};
  auto first = executeAgentCommands(log.stop.get_token(), cmds, cache, &log, t);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "c1");
  EXPECT_TRUE(cache.Lookup("c1"));
  EXPECT_FALSE(cache.Lookup("c2"));
  // A default token can never be stopped, so this call runs through. c1 comes from the cache while
  // c2 and c3 are handled now: 1 + 2 = 3 failures in the log, not 4.
  auto again = executeAgentCommands({}, cmds, cache, &log, t);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(log.Count("agent_command_failed"), 3u) << "c1 is answered once";
}

TEST(ExecuteAgentCommands, AnswersEachCommandOnceAndNeverRunsItAgain) {
  TempDir tmp;
  LogCapture log;
  commandResultCache cache(tmp / "c.json", &log);
  const auto t1 = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  const auto t2 = *base::ParseRFC3339("2026-03-01T10:00:30Z");
  // The type with a quote and a newline shows that the error text escapes what the coordinator
  // sent, which keeps the message on one line.
  std::vector<AgentCommand> cmds = {{.id = "c1", .type = "reboot"},
                                    {.id = "c2", .type = "say \"hi\"\n"},
                                    {.id = "  ", .type = "reboot"}};
  auto first = executeAgentCommands({}, cmds, cache, &log, t1);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].status, "failed");
  EXPECT_EQ(first[0].error, "unsupported command type \"reboot\"");
  EXPECT_EQ(first[1].error, "unsupported command type \"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(first[0].reported_at, t1);
  EXPECT_EQ(log.Count("agent_command_failed"), 3u);
  EXPECT_EQ(log.Find("agent_command_failed")["command_id"], "c1");

  // Again: c1 and c2 come from the cache with their first report time; the blank id cannot be
  // stored, so it is answered anew; c1 with another type is a new command.
  cmds.push_back({.id = "c1", .type = "collect_logs"});
  auto second = executeAgentCommands({}, cmds, cache, &log, t2);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].reported_at, t1);
  EXPECT_EQ(second[1].reported_at, t1);
  EXPECT_EQ(second[2].reported_at, t2);
  EXPECT_EQ(second[3].type, "collect_logs");
  EXPECT_EQ(second[3].reported_at, t2);
  EXPECT_EQ(log.Count("agent_command_replay_suppressed"), 2u);
  // The cache keeps one result per id, so the answer for "collect_logs" has replaced the one for
  // "reboot".
  EXPECT_EQ(cache.Lookup("c1")->type, "collect_logs");

  // A cached "running" result does not suppress the command.
  cache.Store({.id = "c3", .type = "x", .status = "running", .error = "", .reported_at = t1},
              false);
  auto third = executeAgentCommands({}, {{.id = "c3", .type = "x"}}, cache, &log, t2);
  EXPECT_EQ(third.at(0).status, "failed");
  // The final result overwrites the stored "running" entry under the same id.
  EXPECT_EQ(cache.Lookup("c3")->status, "failed");
  EXPECT_TRUE(executeAgentCommands({}, {}, cache, &log, t2).empty());
}

// A reply of many commands: the first kMaxCommandsPerReply are answered and stored, each later
// one is refused once (and not again when the reply comes back), a command listed twice in one
// reply is answered once.
TEST(ExecuteAgentCommands, TakesACappedShareOfOneReplyAndRefusesTheRestOnce) {
  TempDir tmp;
  LogCapture log;
  commandResultCache cache(tmp / "c.json", &log);
  const auto t1 = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  std::vector<AgentCommand> cmds;
  for (int i = 0; i < 1000; ++i) cmds.push_back({.id = "c" + std::to_string(i), .type = "reboot"});
  // The copy sits at index 1, inside the first 64 entries. The reply now has 1001 entries with
  // 1000 distinct ids, and the checks below still expect 64 distinct commands to be taken, so a
  // duplicate uses up no place.
  cmds.insert(cmds.begin() + 1, cmds[0]);
  // Owned by the caller and passed to both calls, as it is what stops a refused command from being
  // reported again.
  refusedCommandIds refused;
  auto first = executeAgentCommands({}, cmds, cache, &log, t1, &refused);
  ASSERT_EQ(first.size(), 1000u);
  std::set<std::string> ids;
  for (size_t i = 0; i < first.size(); ++i) {
    ids.insert(first[i].id);
    EXPECT_EQ(first[i].status, "failed");
    if (i < kMaxCommandsPerReply) {
      EXPECT_EQ(first[i].error, "unsupported command type \"reboot\"");
      EXPECT_TRUE(cache.Lookup(first[i].id));
    } else {
      EXPECT_EQ(first[i].error, "refused: more than 64 commands in one reply");
      // Refused commands stay out of the cache, which bounds its size however long the reply is.
      EXPECT_FALSE(cache.Lookup(first[i].id));
    }
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(cache.PendingResults().size(), kMaxCommandsPerReply);
  EXPECT_EQ(log.Count("agent_command_failed"), kMaxCommandsPerReply);
  EXPECT_EQ(log.Find("agent_commands_refused")["count"], 1000 - 64);

  // The same reply again: the taken ones from the cache, the refused ones not at all.
  auto second = executeAgentCommands({}, cmds, cache, &log, t1, &refused);
  EXPECT_EQ(second.size(), kMaxCommandsPerReply);
  EXPECT_EQ(log.Count("agent_command_failed"), kMaxCommandsPerReply);
  EXPECT_EQ(log.Count("agent_commands_refused"), 1u);
  // 1000 - 64 = 936 refused ids are remembered, and the repeated reply adds none.
  EXPECT_EQ(refused.size(), 1000u - kMaxCommandsPerReply);
}

// An error state wins even over IsExitNodeEnabled. Known states are matched without regard to case
// or blanks: " Error " becomes "error". An enabled node is "ready" although its own state says
// "starting", and a state that is not recognised passes through as written, "Starting".
TEST(AugmentExitNodeDataplane, ReadsTheRouterState) {
  struct Case {
    const char* name;
    RouterStatus status;
    ExitNodeDataplane want;
  } cases[] = {
      {"error_with_blanks",
       {.IsExitNodeEnabled = true, .ExitNodeState = " Error ", .ExitNodeReason = " nat failed "},
       {false, "error", "nat failed"}},
      {"disabled", {.ExitNodeState = "DISABLED"}, {false, "disabled", ""}},
      {"enabled", {.IsExitNodeEnabled = true, .ExitNodeState = "starting"}, {true, "ready", ""}},
      {"no_state", {}, {false, "unknown", "exit node dataplane has not reported local state yet"}},
      {"starting",
       {.ExitNodeState = "Starting", .ExitNodeReason = "waiting"},
       {false, "Starting", "waiting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRouter router;
    router.status = c.status;
    auto got = augmentExitNodeDataplaneCapabilities(&router);
    EXPECT_EQ(got.ready, c.want.ready);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.reason, c.want.reason);
    // Into the capability report, leaving the other fields alone.
    core::AgentCapabilities caps;
    caps.remote_ssh_port = 22022;
    got.AugmentCapabilities(caps);
    EXPECT_EQ(caps.exit_node_dataplane_ready, c.want.ready);
    EXPECT_EQ(caps.exit_node_dataplane_state, c.want.state);
    EXPECT_EQ(caps.exit_node_dataplane_reason, c.want.reason);
    EXPECT_EQ(caps.remote_ssh_port, 22022);
  }
  // No router gives "unavailable", while a router without a state gives "unknown" above; the two
  // stay distinguishable in the report.
  auto none = augmentExitNodeDataplaneCapabilities(nullptr);
  EXPECT_FALSE(none.ready);
  EXPECT_EQ(none.state, "unavailable");
  EXPECT_EQ(none.reason, "route engine unavailable");
}

TEST(DefaultExclusionSources, ResolveLiteralsAndNamesThroughTheSystemResolver) {
  // A literal needs no look-up; "localhost" comes from /etc/hosts.
  auto lit = DefaultExclusionSources().resolve("::ffff:192.0.2.1");
  ASSERT_TRUE(lit);
  // Unmap makes the check hold whether the resolver returns the mapped or the plain form.
  EXPECT_EQ(lit->at(0).Unmap().ToString(), "192.0.2.1");
  auto local = DefaultExclusionSources().resolve("localhost");
  ASSERT_TRUE(local) << local.error().message();
  // Which loopback addresses come back, and in what order, depends on the machine, so the check
  // goes no further than a non-empty list.
  EXPECT_FALSE(local->empty());
}

}  // namespace
}  // namespace tavelo::control
