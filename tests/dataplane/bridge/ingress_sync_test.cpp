/*
 * Runs the ingress sync against a scripted coordinator and checks where each fetched service list
 * ends up. A sync fetches the list, updates the bridge table with resources that have a public
 * host, and hands the others to the mesh publisher when something changed. The recording publisher
 * notes each list together with the activity gate's count at that moment, which shows that
 * publishing is counted as mesh work. Some tests run the loop in a thread and join it before
 * checking; others call a single sync directly.
 */
#include "dataplane/bridge/ingress_sync.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::CoordinatorDouble;
using tavelo::testing::LogCapture;
using tavelo::testing::WaitFor;

// Records each list it is handed and the gate's in-flight count at that moment.
class RecordingPublisher : public access::meshServicePublisher {
 public:
  explicit RecordingPublisher(core::MeshActivityGate& gate) : gate_(gate) {}
  Result<void> Close() override { return {}; }
  void Update(const std::vector<access::publishedService>& services) override {
    // The sync loop calls this from its own thread while a test may be reading, so the writer
    // locks and the getters return copies made under the same lock.
    std::lock_guard lock(mu_);
    updates_.push_back(services);
    in_flight_.push_back(gate_.meshOpsInFlight());
  }
  std::vector<std::vector<access::publishedService>> updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<int64_t> in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
  }

 private:
  core::MeshActivityGate& gate_;
  mutable std::mutex mu_;  // guards both lists
  std::vector<std::vector<access::publishedService>> updates_;
  std::vector<int64_t> in_flight_;
};

// One resource for each route: "web" has no public host and goes to the publisher, while "app" has
// one and is reached through the bridge by either of its two ids.
constexpr const char* kServices = R"([
  {"id":"web","name":"Web","public_host":"","path":"","target_ip":"","target_port":8080,
   "target_peer_id":"","local_forward":"","type":"","protocol":"http",
   "pass_host_header":false,"rewrite_redirects":false,"allowed_user_ids":[],
   "allowed_team_ids":[],"updated_at":"2026-01-01T00:00:00Z"},
  {"id":"app","bridge_service_id":"app-bridge","name":"App","public_host":"app.example",
   "path":"/","target_ip":"10.1.2.3","target_port":443,"target_peer_id":"","local_forward":"",
   "type":"","protocol":"https","pass_host_header":false,"rewrite_redirects":false,
   "allowed_user_ids":[],"allowed_team_ids":[],"updated_at":"2026-01-01T00:00:00Z"}
])";

struct IngressSyncTest : ::testing::Test {
  CoordinatorDouble coord;
  std::unique_ptr<control::Client> client = *control::Client::Create(coord.url(), "tok");
  serviceBridge bridge;
  LogCapture log;
  core::MeshActivityGate gate;
  RecordingPublisher publisher{gate};
  // Holds plain pointers to the members above, so it is declared after them and is destroyed
  // first.
  ingressSyncHandles handles{.client = client.get(),
                             .bridge = &bridge,
                             .publisher = &publisher,
                             .log = &log,
                             .gate = &gate};
};

TEST_F(IngressSyncTest, ChangesReachTheBridgeAndThePublisherOnce) {
  coord.ServeIngressServices(kServices);
  {
    // Leaving the block asks the loop to stop and joins it, so the checks below race with nothing.
    // Waiting for four requests gives the same reply several chances to be published twice.
    std::jthread loop([&](std::stop_token st) { ingressSyncLoop(st, handles, 20ms); });
    ASSERT_TRUE(coord.WaitForRequests("GET", "/v1/agent/ingress-services", 4));
  }
  EXPECT_EQ(bridge.Resolve(bridgeHashForID("app-bridge")), "10.1.2.3:443");
  EXPECT_EQ(bridge.Resolve(bridgeHashForID("app")), "10.1.2.3:443");
  EXPECT_FALSE(bridge.Resolve(bridgeHashForID("web")));
  ASSERT_EQ(publisher.updates().size(), 1u) << "unchanged replies are not handed on";
  ASSERT_EQ(publisher.updates()[0].size(), 1u);
  EXPECT_EQ(publisher.updates()[0][0].String(), "web:8080->127.0.0.1:8080");
  // One entry means one publish, and its value 1 means the gate counted the sync as running during
  // that call. Afterwards the count is back at 0.
  EXPECT_EQ(publisher.in_flight(), std::vector<int64_t>{1}) << "counted while publishing";
  EXPECT_EQ(gate.meshOpsInFlight(), 0);
  EXPECT_FALSE(gate.meshOpsQuietFor(1min)) << "the change was stamped";
  ASSERT_EQ(log.Count("ingress_services_synced"), 1u);
  auto e = log.Find("ingress_services_synced");
  // Both resources of the reply are counted, but just the one without a public host was published.
  EXPECT_EQ(e.value("count", 0), 2);
  EXPECT_EQ(e.value("mesh_published", 0), 1);

  // An empty list is a change: everything is unpublished.
  coord.ServeIngressServices("[]");
  syncIngressServices({}, handles);
  ASSERT_EQ(publisher.updates().size(), 2u);
  EXPECT_TRUE(publisher.updates()[1].empty());
  EXPECT_FALSE(bridge.Resolve(bridgeHashForID("app")));
}

TEST_F(IngressSyncTest, AFailedFetchKeepsTheTables) {
  coord.ServeIngressServices(kServices);
  syncIngressServices({}, handles);
  // The second fetch gets a 500. It must not be taken for an empty list, which would unpublish
  // everything: the bridge still resolves "app" and the publisher is not called again.
  coord.Script("GET", "/v1/agent/ingress-services", {{.status = 500, .body = "down"}});
  syncIngressServices({}, handles);
  EXPECT_EQ(log.Count("ingress_sync_error"), 1u);
  EXPECT_EQ(bridge.Resolve(bridgeHashForID("app")), "10.1.2.3:443");
  EXPECT_EQ(publisher.updates().size(), 1u);
}

TEST_F(IngressSyncTest, WithoutClientOrBridgeTheLoopEndsAtOnce) {
  ingressSyncHandles none = handles;
  none.client = nullptr;
  ingressSyncLoop({}, none, 1h);  // would block for an hour if it ran
  // Restores the full set first, so that the bridge is the only handle missing in the second call.
  none = handles;
  none.bridge = nullptr;
  ingressSyncLoop({}, none, 1h);
  EXPECT_TRUE(coord.Requests().empty());
}

}  // namespace
}  // namespace tavelo::dataplane
