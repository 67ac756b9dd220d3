/*
 * Runs aclSyncLoop against a scripted coordinator and checks what it leaves in the rule store, the
 * log, the mesh-activity gate and the LAN routes handed to a router. The fixture tests start the
 * loop on its own thread and poll a counter, the router's calls or the log until enough ticks have
 * passed. They then leave the inner block, which stops and joins the thread, and make their final
 * checks on state that no longer changes. The router doubles record hand-overs and decide which
 * are refused, so retries and log lines can be counted exactly.
 */
#include "access/acl_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "access/acl_packets.h"
#include "testutil/coordinator_double.h"
#include "testutil/fake_router.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::access {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::CoordinatorDouble;
using tavelo::testing::LogCapture;
using tavelo::testing::WaitFor;
using ::testing::ElementsAre;
using namespace testing;

// Records every hand-over of LAN routes with the in-flight count the gate shows then;
// refuses the first `failures` of them.
struct RecordingRouter : tavelo::testing::FakeRouter {
  // The callback keeps a reference to the gate and a pointer to this object, so the gate must
  // outlive the router, and the router must outlive the loop that calls it.
  RecordingRouter(core::MeshActivityGate& gate, int failures) {
    lan_route_failures = failures;
    on_lan_routes = [this, &gate] {
      std::lock_guard lock(seen_mu);
      in_flight_seen.push_back(gate.meshOpsInFlight());
    };
  }
  std::vector<std::vector<control::LANRoute>> Calls() const { return LANRouteCalls(); }
  // Returns a copy taken under the lock, because the loop thread may still be appending while the
  // test thread reads.
  std::vector<int64_t> InFlightSeen() const {
    std::lock_guard lock(seen_mu);
    return in_flight_seen;
  }
  mutable std::mutex seen_mu;
  std::vector<int64_t> in_flight_seen;
};

// Rules, a route this node serves itself and one another router peer serves.
constexpr const char* kPayload = R"({
  "updated_at": "2026-12-17T08:00:00Z",
  "rules": [
    {"id": "deny-ssh", "protocol": "tcp", "ports": "22", "action": "deny"},
    {"id": "allow-all", "protocol": "any", "action": "allow", "source": "any"},
    {"id": "bad", "source": "100.64.0.300", "protocol": "tcp", "action": "deny"}
  ],
  "peer_rules": [{"peer_ip": "100.64.0.9", "direction": "in", "action": "deny", "policy_id": "p"}],
  "lan_routes": [
    {"resource_id": "own", "router_peer_id": "node-1", "router_peer_ip": "100.64.0.1",
     "destination": "192.168.1.10", "protocol": "tcp"},
    {"resource_id": "far", "router_peer_id": "node-2", "router_peer_ip": "100.64.0.2",
     "destination": "192.168.2.10", "protocol": "tcp"},
    {"resource_id": "net", "router_peer_id": "node-2", "router_peer_ip": "100.64.0.2",
     "destination": "192.168.3.0/24", "protocol": "tcp"}
  ],
  "open_mesh": false
})";

struct ACLSyncTest : ::testing::Test {
  // Must stay declared before client, whose initializer asks it for the URL; members are
  // initialized in declaration order.
  CoordinatorDouble coord;
  std::unique_ptr<control::Client> client = *control::Client::Create(coord.url(), "tok");
  aclStore store;
  LogCapture log;
  core::MeshActivityGate gate;
  // Atomic because the loop thread raises it while the test thread polls it. It counts successful
  // fetches, including those that bring an unchanged payload, but not failed fetches or route
  // retries.
  std::atomic<int> synced{0};

  // The returned jthread requests stop and joins when it is destroyed, so the caller's block
  // decides how long the loop runs. A router passed here must be declared outside that block; null
  // runs the loop without one.
  std::jthread Start(control::Router* router) {
    return std::jthread([this, router](std::stop_token stop) {
      aclSyncLoop(stop, *client, &store, log, router, "node-1", gate,
                  {.period = 20ms, .onSynced = [this] { ++synced; }});
    });
  }
};

TEST_F(ACLSyncTest, AppliesPayloadAndHandsOverOtherPeersRoutes) {
  coord.Script("GET", "/v1/acls/sync", {{.body = kPayload}});
  RecordingRouter router(gate, 0);
  {
    auto loop = Start(&router);
    // Three rounds rather than one, so that the checks for a single hand-over and a single log
    // line also cover ticks that brought the same payload again.
    ASSERT_TRUE(WaitFor([&] { return synced.load() >= 3; }));
  }
  EXPECT_FALSE(store.Allow(base::parsePacket(Packet("100.64.0.5", "100.64.0.6", kTCP, 22))));
  auto d = store.Evaluate(base::parsePacket(Packet("100.64.0.5", "100.64.0.6", kTCP, 443)));
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.PolicyID, "allow-all");
  EXPECT_FALSE(store.Allow(base::parsePacket(Packet("100.64.0.9", "100.64.0.6", kTCP, 443))));

  // One payload, applied once: one hand-over, holding only node-2's usable route, with the
  // mesh-activity count raised meanwhile and lowered after.
  auto calls = router.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  // Of the three routes, "own" names node-1, the id given to the loop, as its router, and "net"
  // has a /24 destination; neither is handed over.
  EXPECT_EQ(calls[0][0].resource_id, "far");
  EXPECT_THAT(router.InFlightSeen(), ElementsAre(1));
  EXPECT_EQ(gate.meshOpsInFlight(), 0);

  EXPECT_EQ(log.Count("acl_synced"), 1u);
  auto line = log.Find("acl_synced");
  EXPECT_EQ(line["rules"], 4);
  EXPECT_EQ(line["peer_rules"], 1);
  // Counts the routes listed in the payload, not the single one handed over.
  EXPECT_EQ(line["lan_routes"], 3);
  EXPECT_EQ(line["updated_at"], "2026-12-17T08:00:00Z");
  // The unreadable address is named once, not on every tick.
  EXPECT_EQ(log.Count("acl_entries_unreadable"), 1u);
  auto unreadable = log.Find("acl_entries_unreadable");
  EXPECT_EQ(unreadable["addresses"], 1);
  EXPECT_EQ(unreadable["policies"], nlohmann::json::array({"bad"}));
  EXPECT_EQ(log.Count("lan_route_sync_error"), 0u);
}

TEST_F(ACLSyncTest, RefusedRoutesAreHandedOverAgainUntilTaken) {
  coord.Script("GET", "/v1/acls/sync", {{.body = kPayload}});
  RecordingRouter router(gate, 2);
  {
    auto loop = Start(&router);
    ASSERT_TRUE(WaitFor([&] { return router.Calls().size() >= 3; }));
    // Once taken, the unchanged payload is not handed over again.
    const int after = synced.load();
    // Leaves time for a surplus fourth hand-over to appear; without this wait the exact count
    // below could pass too early.
    ASSERT_TRUE(WaitFor([&] { return synced.load() >= after + 3; }));
  }
  auto calls = router.Calls();
  // Two refusals plus the hand-over that was taken.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].resource_id, "far");
  }
  EXPECT_THAT(router.InFlightSeen(), ElementsAre(1, 1, 1));
  EXPECT_EQ(gate.meshOpsInFlight(), 0);
  // The same refusal twice is one line, not one per tick.
  EXPECT_EQ(log.Count("lan_route_sync_error"), 1u);
  EXPECT_EQ(log.Find("lan_route_sync_error")["error"], "ip route replace: exit status 2");
  EXPECT_EQ(log.Count("acl_synced"), 1u);
}

// A refusal (at start-up, the TUN device not open yet) is retried well before the next fetch.
TEST_F(ACLSyncTest, RefusedRoutesAreRetriedBetweenFetches) {
  // With a period of one hour only the first fetch happens during the test, so the second and
  // third hand-overs can come only from the 10ms route retry. The single sync counted at the end
  // confirms it.
  coord.Script("GET", "/v1/acls/sync", {{.body = kPayload}});
  RecordingRouter router(gate, 2);
  {
    auto loop = std::jthread([&](std::stop_token stop) {
      aclSyncLoop(stop, *client, &store, log, &router, "node-1", gate,
                  {.period = 1h, .routeRetry = 10ms, .onSynced = [this] { ++synced; }});
    });
    ASSERT_TRUE(WaitFor([&] { return router.Calls().size() >= 3; }, 10s));
  }
  EXPECT_EQ(router.Calls().size(), 3u);
  EXPECT_EQ(synced.load(), 1);
  EXPECT_THAT(router.InFlightSeen(), ElementsAre(1, 1, 1));
  EXPECT_EQ(log.Count("lan_route_sync_error"), 1u);
}

// Answers each hand-over with the next scripted outcome ("" takes the routes); after the
// script, takes them.
struct ScriptedRouter : tavelo::testing::FakeRouter {
  explicit ScriptedRouter(std::vector<std::string> outcomes) : outcomes(std::move(outcomes)) {}
  // The base class is called first so that the hand-over is recorded even when it is then refused;
  // its own result is dropped and the script alone decides the outcome.
  Result<void> ApplyLANRoutes(std::stop_token s,
                              const std::vector<control::LANRoute>& routes) override {
    (void)FakeRouter::ApplyLANRoutes(s, routes);
    std::lock_guard lock(mu);
    if (next >= outcomes.size() || outcomes[next].empty()) {
      ++next;
      return {};
    }
    return fail(outcomes[next++]);
  }
  std::mutex mu;
  std::vector<std::string> outcomes;
  size_t next = 0;
};

TEST_F(ACLSyncTest, RefusalsAreLoggedOncePerDistinctError) {
  coord.Script("GET", "/v1/acls/sync", {{.body = kPayload}});
  // A refusal is logged when it differs from the one just before it, not once per text for the
  // whole run. With A for the route error and B for the netlink one, the refusals A, A, B, A give
  // the lines A, B, A, and the empty fifth outcome ends the retries.
  ScriptedRouter router({"lan route 192.168.2.10/32 refused", "lan route 192.168.2.10/32 refused",
                         "netlink: Permission denied", "lan route 192.168.2.10/32 refused", ""});
  {
    auto loop = Start(&router);
    ASSERT_TRUE(WaitFor([&] { return router.LANRouteCalls().size() >= 5; }));
    const int after = synced.load();
    ASSERT_TRUE(WaitFor([&] { return synced.load() >= after + 3; }));
  }
  EXPECT_EQ(router.LANRouteCalls().size(), 5u);
  std::vector<std::string> logged;
  for (const auto& line : log.Lines()) {
    if (line["msg"] == "lan_route_sync_error") logged.push_back(line["error"]);
  }
  EXPECT_THAT(logged, ElementsAre("lan route 192.168.2.10/32 refused", "netlink: Permission denied",
                                  "lan route 192.168.2.10/32 refused"));
}

TEST_F(ACLSyncTest, FetchErrorsKeepThePolicyInForce) {
  coord.Script("GET", "/v1/acls/sync",
               {{.status = 500, .body = "down"}, {.body = kPayload}, {.status = 503, .body = "x"}});
  {
    auto loop = Start(nullptr);
    // The replies come in order, so a second error means that the payload between the 500 and the
    // 503 has already been applied.
    ASSERT_TRUE(WaitFor([&] { return log.Count("acl_sync_error") >= 2; }));
  }
  EXPECT_EQ(synced.load(), 1);
  EXPECT_EQ(log.Count("acl_synced"), 1u);
  // The body "down" belongs to the 500 reply, so this looks at the first of the logged errors.
  EXPECT_THAT(log.Find("acl_sync_error")["error"].get<std::string>(),
              ::testing::HasSubstr("/v1/acls/sync: down"));
  // The 503 came after the payload, yet the store still counts as synced and allow-all still lets
  // port 443 through.
  EXPECT_TRUE(store.Synced());
  EXPECT_TRUE(store.Allow(base::parsePacket(Packet("100.64.0.5", "100.64.0.6", kTCP, 443))));
}

TEST_F(ACLSyncTest, ChangedContentIsAppliedWhateverItsDate) {
  // The second payload is dated earlier than the first, which lies in the future.
  std::string future = R"({"updated_at": "2099-01-01T00:00:00Z", "open_mesh": false})";
  std::string later = R"({"updated_at": "2026-12-17T08:00:00Z", "open_mesh": true})";
  coord.Script("GET", "/v1/acls/sync", {{.body = future}, {.body = later}});
  {
    auto loop = Start(nullptr);
    ASSERT_TRUE(WaitFor([&] { return synced.load() >= 3; }));
  }
  // At least three fetches succeeded but only two contents differed, so the repeated second
  // payload adds no line.
  EXPECT_EQ(log.Count("acl_synced"), 2u);
  // Neither payload has rules, so the answer depends on open_mesh, and true comes only from the
  // payload with the earlier date.
  EXPECT_TRUE(store.Allow(base::parsePacket(Packet("100.64.0.5", "100.64.0.6", kTCP, 443))));
}

TEST(ACLSyncLoopTest, WithoutStoreReturnsAtOnce) {
  auto client = control::Client::Create("http://127.0.0.1:1", "tok");
  ASSERT_TRUE(client);
  LogCapture log;
  core::MeshActivityGate gate;
  std::stop_source never;
  // Called on the test's own thread with a token that is never stopped: if the loop did not return
  // by itself on a null store, the test would hang here.
  aclSyncLoop(never.get_token(), **client, nullptr, log, nullptr, "node-1", gate);
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace tavelo::access
