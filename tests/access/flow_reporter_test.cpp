/*
 * Drives the mesh flow reporter from raw packet bytes to the JSON a test coordinator receives,
 * then checks its queue, its limiter and the ACL log fields on their own. In the fixture tests a
 * packet from V4 is parsed, reported with a decision and posted by a worker, so assertions wait
 * with WaitFor or WaitForRequests before they read the results. Two clocks are in play: throttling
 * follows now_, which a test moves by hand, while batch windows and retry pauses pass in real
 * time.
 */
#include "access/flow_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>

#include "control/coordinator_client.h"
#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::access {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::CoordinatorDouble;
using tavelo::testing::WaitFor;
constexpr std::string_view kBatchPath = "/v1/firewall/mesh/observe:batch";

// An IPv4 packet of `proto` from src to dst; TCP and UDP carry the ports.
std::vector<uint8_t> V4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t proto,
                        uint16_t dport = 0) {
  // 20 bytes of IPv4 header and 20 of payload. The checksums stay zero, so the packets suit only a
  // parser that does not verify them.
  std::vector<uint8_t> p(40, 0);
  // Version 4 and a header of 5 words, 5 * 4 = 20 bytes, which puts the ports at offset 20.
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 0x30;
  p[21] = 0x39;
  // Ports are big-endian: 443 is 0x01BB, so byte 22 gets 0x01 and byte 23 gets 0xBB.
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  return p;
}
constexpr std::array<uint8_t, 4> kA{100, 64, 0, 1}, kB{100, 64, 0, 2}, kNet{8, 8, 8, 8};

aclDecision Deny() {
  return {.Allowed = false,
          .PolicyID = "pol-1",
          .ContextID = "ctx-1",
          .RuleAction = "deny",
          .Matched = true};
}
// ContextID stays empty here, which lets a test check that the key is then left out of the JSON.
aclDecision Allow() { return {.Allowed = true, .PolicyID = "pol-2", .RuleAction = "allow"}; }

// The agent's reporter over the test coordinator, with a clock the test moves.
class FlowReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = control::Client::Create(coord_.url(), "node-token");
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
  }
  // Members are destroyed in reverse order, so now_ would go before reporter_, whose clock
  // callback reads it. Resetting here ends the reporter while its clock, client and stop source
  // still exist.
  void TearDown() override { reporter_.reset(); }

  void Start(std::chrono::nanoseconds window = 100ms) {
    MeshObservationOptions o;
    o.now = [this] { return now_.load(); };
    o.batch_window = window;
    o.retry_backoff = 20ms;
    // The padded node ID is deliberate: the records must carry it trimmed, as "node-1".
    reporter_ = newMeshObservationReporter(ctx_.get_token(), client_.get(), " node-1 ", o);
  }
  void Report(std::string_view dir, const std::vector<uint8_t>& p, const aclDecision& d) {
    // The factory can return null, and one test reports in that state, so a missing reporter makes
    // this a no-op.
    if (reporter_) reporter_->Report(ctx_.get_token(), dir, base::parsePacket(p), d);
  }
  // Every observation posted so far, in order.
  std::vector<nlohmann::json> Posted() {
    std::vector<nlohmann::json> out;
    // Failed posts are recorded as well, so the observations of a retried batch appear once per
    // attempt.
    for (const auto& r : coord_.Requests("POST", std::string(kBatchPath))) {
      auto body = nlohmann::json::parse(r.body);
      for (auto& o : body["observations"]) out.push_back(o);
    }
    return out;
  }

  CoordinatorDouble coord_;
  std::unique_ptr<control::Client> client_;
  std::stop_source ctx_;
  std::unique_ptr<meshObservationReporter> reporter_;
  // A fixed start keeps the real date out of the tests. Atomic, because the reporter may read the
  // clock from its worker while the test moves it.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point{} +
                                                          std::chrono::hours(24 * 365 * 56)};
};

TEST_F(FlowReporterTest, DeniedAndAllowedRecords) {
  Start();
  Report("quic_in", V4(kA, kB, 6, 443), Deny());
  Report("tun_in", V4(kB, kA, 1), Allow());
  ASSERT_TRUE(WaitFor([&] { return Posted().size() == 2; }));
  auto got = Posted();
  auto denied = got[0], allowed = got[1];
  EXPECT_EQ(denied["node_id"], "node-1");
  EXPECT_EQ(denied["source_ip"], "100.64.0.1");
  EXPECT_EQ(denied["dest_ip"], "100.64.0.2");
  EXPECT_EQ(denied["protocol"], "tcp");
  EXPECT_EQ(denied["port"], 443);
  EXPECT_EQ(denied["direction"], "quic_in");
  EXPECT_EQ(denied["policy_id"], "pol-1");
  EXPECT_EQ(denied["context_id"], "ctx-1");
  EXPECT_EQ(denied["rule_action"], "deny");
  EXPECT_EQ(denied["allowed"], false);
  EXPECT_EQ(denied["denied_at"], denied["observed_at"]);
  EXPECT_EQ(allowed["protocol"], "icmp");
  EXPECT_EQ(allowed["port"], 0);
  EXPECT_EQ(allowed["allowed"], true);
  EXPECT_FALSE(allowed.contains("context_id"));
  // An allowed record keeps the denied_at key and fills it with a zero time, unlike the empty
  // context_id, whose key is omitted.
  EXPECT_EQ(allowed["denied_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(coord_.Requests("POST", std::string(kBatchPath))[0].Header("Authorization"),
            "Bearer node-token");
}

TEST_F(FlowReporterTest, OnlyTrafficBetweenMeshAddressesIsObserved) {
  Start();
  Report("tun_in", V4(kA, kNet, 6, 80), Deny());             // mesh to internet
  Report("tun_in", V4({10, 0, 0, 1}, kNet, 6, 80), Deny());  // neither
  Report("tun_in", {0x45, 0}, Deny());                       // unreadable
  Report("tun_in", V4(kA, kB, 47), Deny());                  // GRE between mesh nodes
  // The one packet that counts was reported last, so an earlier one wrongly accepted would be
  // posted ahead of it and upset the count or the checks on record 0.
  ASSERT_TRUE(WaitFor([&] { return Posted().size() == 1; }));
  EXPECT_EQ(Posted()[0]["protocol"], "");
  EXPECT_EQ(Posted()[0]["port"], 0);
}

// Allowed and denied flows alike: one record per flow and verdict per 15 s.
TEST_F(FlowReporterTest, FlowsAreThrottledPerKeyAndVerdict) {
  Start();
  // Both flows are reported at time 0 and held back for the other 99 rounds, the last of which
  // runs at 9.9 s. That leaves 2 records, and the four new keys below make 6.
  for (int i = 0; i < 100; ++i) {
    Report("tun_in", V4(kA, kB, 6, 22), Allow());
    Report("quic_in", V4(kB, kA, 17, 53), Deny());
    now_ = now_.load() + 100ms;  // 10 s in all
  }
  Report("tun_in", V4(kA, kB, 6, 23), Allow());   // another port: another flow
  Report("tun_in", V4(kA, kB, 6, 22), Deny());    // another verdict: reported at once
  Report("quic_in", V4(kA, kB, 6, 22), Allow());  // another direction
  Report("tun_in", V4(kB, kA, 6, 22), Allow());   // other addresses
  ASSERT_TRUE(WaitFor([&] { return Posted().size() == 6; }));
  now_ = now_.load() + 5s;  // 15 s after the first reports
  Report("tun_in", V4(kA, kB, 6, 22), Allow());
  Report("quic_in", V4(kB, kA, 17, 53), Deny());
  ASSERT_TRUE(WaitFor([&] { return Posted().size() == 8; }));
  // The key ignores direction and addresses, so {22, true} gathers three flows: the first one at 0
  // s and 15 s, the quic_in one, and the one from kB to kA, 4 in all.
  std::map<std::pair<int, bool>, int> per_flow;
  for (const auto& o : Posted()) per_flow[{o["port"].get<int>(), o["allowed"].get<bool>()}]++;
  EXPECT_EQ(per_flow, (std::map<std::pair<int, bool>, int>{
                          {{22, true}, 4}, {{53, false}, 2}, {{23, true}, 1}, {{22, false}, 1}}));
}

TEST_F(FlowReporterTest, BatchesOfUpTo32) {
  Start(30s);  // a full batch never waits for the window
  // Each port is a flow of its own, so the limiter lets all 32 through. The 10 s wait is shorter
  // than the 30 s window, so only a full batch can arrive in time.
  for (uint16_t port = 1; port <= 32; ++port) Report("tun_in", V4(kA, kB, 6, port), Deny());
  ASSERT_TRUE(coord_.WaitForRequests("POST", std::string(kBatchPath), 1, 10s));
  EXPECT_EQ(Posted().size(), 32u);
}

TEST_F(FlowReporterTest, APartialBatchGoesAfterTheWindow) {
  Start(300ms);
  // Taken before the first report, so the measured time covers the whole window and cannot come
  // out shorter than it.
  auto start = std::chrono::steady_clock::now();
  for (uint16_t port = 1; port <= 5; ++port) Report("tun_in", V4(kA, kB, 6, port), Deny());
  ASSERT_TRUE(coord_.WaitForRequests("POST", std::string(kBatchPath), 1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(coord_.Requests("POST", std::string(kBatchPath)).size(), 1u);
  EXPECT_EQ(Posted().size(), 5u);
}

TEST_F(FlowReporterTest, AFailingBatchIsTriedThreeTimesThenDropped) {
  // The one scripted answer must hold for all three attempts, since a success would end the
  // retries early.
  coord_.Script("POST", std::string(kBatchPath), {{.status = 500, .body = "down"}});
  Start();
  Report("tun_in", V4(kA, kB, 6, 1), Deny());
  ASSERT_TRUE(coord_.WaitForRequests("POST", std::string(kBatchPath), 3, 10s));
  coord_.ClearScript();
  Report("tun_in", V4(kA, kB, 6, 2), Deny());
  ASSERT_TRUE(coord_.WaitForRequests("POST", std::string(kBatchPath), 4, 10s));
  auto reqs = coord_.Requests("POST", std::string(kBatchPath));
  ASSERT_EQ(reqs.size(), 4u);
  // A single observation, for port 2, shows that the failed record for port 1 was dropped and not
  // carried into the next batch.
  EXPECT_EQ(nlohmann::json::parse(reqs[3].body)["observations"].size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[3].body)["observations"][0]["port"], 2);
}

TEST_F(FlowReporterTest, NothingIsQueuedWithoutClientOrNodeID) {
  reporter_ = newMeshObservationReporter(ctx_.get_token(), nullptr, "node-1");
  EXPECT_EQ(reporter_, nullptr);
  Report("tun_in", V4(kA, kB, 6, 1), Deny());
  reporter_ = newMeshObservationReporter(ctx_.get_token(), client_.get(), "  ");
  EXPECT_EQ(reporter_, nullptr);
  Report("tun_in", V4(kA, kB, 6, 2), Deny());
  Start();
  Report("tun_in", V4(kA, kB, 6, 3), Deny());
  ASSERT_TRUE(WaitFor([&] { return Posted().size() == 1; }));
  EXPECT_EQ(Posted()[0]["port"], 3);
}

TEST(FlowReporterQueueTest, AFullQueueDropsWithoutWaiting) {
  std::latch release(1);
  std::atomic<int> posts{0};
  std::stop_source ctx;
  // Declared after the latch, the counter and the stop source, so it is destroyed before them; its
  // callback holds them by reference.
  meshObservationReporter r(
      ctx.get_token(),
      [&](std::stop_token, const std::vector<control::MeshFirewallObservation>&) -> Result<void> {
        ++posts;
        release.wait();
        return {};
      },
      "node-1", {.batch_window = 1ms});
  uint16_t port = 0;
  r.Report({}, "tun_in", base::parsePacket(V4(kA, kB, 6, ++port)), Deny());
  // Filling the queue any earlier would let the worker take some of the records, and the exact
  // count below would not hold.
  ASSERT_TRUE(WaitFor([&] { return posts == 1; }));  // the worker is stuck in its post
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    r.Report({}, "tun_in", base::parsePacket(V4(kA, kB, 6, ++port)), Deny());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.Queued(), meshObservationQueueSize);
  release.count_down();
  ctx.request_stop();
}

TEST(FlowLimiterTest, AFullTableOfYoungFlowsIsHalved) {
  flowReportLimiter l;
  auto t = std::chrono::system_clock::now();
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(l.ShouldReport("k" + std::to_string(i), t));
  EXPECT_EQ(l.size(), 4096u);
  // No entry is over two minutes old at t + 1s, so nothing expires and the full table has to be
  // cut to make room.
  EXPECT_TRUE(l.ShouldReport("new", t + 1s));
  EXPECT_EQ(l.size(), 2048u);  // 2047 kept, plus the new key
  // Entries older than two minutes go first.
  flowReportLimiter aged;
  for (int i = 0; i < 4096; ++i) aged.ShouldReport("k" + std::to_string(i), t);
  // At t + 3min all 4096 entries have expired, so they all go and only "fresh" is left.
  aged.ShouldReport("fresh", t + 3min);
  EXPECT_EQ(aged.size(), 1u);
}

TEST(AclLogFieldsTest, Fields) {
  auto names = [](const base::LogFields& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.key);
    return out;
  };
  aclDecision d{.PolicyID = " pol ", .ContextID = "ctx", .RuleAction = "deny "};
  // One byte is too short to parse, so a single packet_parse field takes the place of the address,
  // protocol, port and mesh fields.
  EXPECT_THAT(names(aclLogFields("tun_in", base::parsePacket(std::vector<uint8_t>{0x45}), d)),
              ::testing::ElementsAre("direction", "policy_id", "context_id", "rule_action",
                                     "packet_parse"));
  auto f = aclLogFields("quic_in", base::parsePacket(V4(kA, kNet, 17, 53)), d);
  EXPECT_THAT(names(f), ::testing::ElementsAre("direction", "policy_id", "context_id",
                                               "rule_action", "source_ip", "dest_ip", "protocol",
                                               "port", "mesh_peer_traffic"));
  // names() looks only at keys, so the values, with the spaces around policy and action trimmed,
  // are checked through a captured log line.
  tavelo::testing::LogCapture log;
  log.Error("acl_denied", f);
  auto line = log.Find("acl_denied");
  EXPECT_EQ(line["policy_id"], "pol");
  EXPECT_EQ(line["rule_action"], "deny");
  EXPECT_EQ(line["dest_ip"], "8.8.8.8");
  EXPECT_EQ(line["protocol"], "udp");
  EXPECT_EQ(line["port"], 53);
  EXPECT_EQ(line["mesh_peer_traffic"], false);
}

}  // namespace
}  // namespace tavelo::access
