/*
 * Checks the byte counters and the TUN ready flag, then the task that writes them to a log. The
 * first tests change the counters directly and read them back through Snapshot, a map keyed by
 * counter name. The StatsLogTest cases run logDataplaneStats against a log capture and inspect the
 * JSON lines it wrote. That function loops until its stop token fires, so it runs on a jthread,
 * except where a null argument makes it return at once.
 */
#include "dataplane/dataplane_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

TEST(DataplaneStatsTest, FreshInstanceIsAllZero) {
  dataplaneStats s;
  EXPECT_EQ(s.Snapshot(), (std::map<std::string, uint64_t>{{"afxdp_rx_bytes", 0},
                                                           {"afxdp_tx_bytes", 0},
                                                           {"tun_read_errors", 0},
                                                           {"tun_ready", 0},
                                                           {"tun_rx_bytes", 0},
                                                           {"tun_tx_bytes", 0}}));
  EXPECT_FALSE(s.TunReady());
}

TEST(DataplaneStatsTest, ReadErrorClearsReadyUntilSetAgain) {
  dataplaneStats s;
  s.SetTunReady(true);
  EXPECT_TRUE(s.TunReady());
  EXPECT_EQ(s.Snapshot()["tun_ready"], 1u);
  s.AddTunReadError();
  EXPECT_FALSE(s.TunReady());
  s.AddTunRx(10);
  EXPECT_FALSE(s.TunReady()) << "traffic does not restore the flag";
  s.SetTunReady(true);
  EXPECT_TRUE(s.TunReady());
  s.SetTunReady(false);
  EXPECT_FALSE(s.TunReady());
  // Setting the flag again did not reset the error count.
  EXPECT_EQ(s.Snapshot()["tun_read_errors"], 1u);
}

TEST(DataplaneStatsTest, ConcurrentWritersLoseNoCounts) {
  dataplaneStats s;
  {
    // Leaving this block joins the writers, so the totals below are read after the last add.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          s.AddTunRx(3);
          s.AddTunTx(5);
          s.AddAFXDPRx(7);
          s.AddAFXDPTx(11);
        }
      });
  }
  auto snap = s.Snapshot();
  EXPECT_EQ(snap["tun_rx_bytes"], 4u * 10000 * 3);
  EXPECT_EQ(snap["tun_tx_bytes"], 4u * 10000 * 5);
  EXPECT_EQ(snap["afxdp_rx_bytes"], 4u * 10000 * 7);
  EXPECT_EQ(snap["afxdp_tx_bytes"], 4u * 10000 * 11);
  // Counters wrap at 2^64.
  s.AddTunRx(UINT64_MAX);
  // 120000 + (2^64 - 1) is 119999 modulo 2^64, one less than before.
  EXPECT_EQ(s.Snapshot()["tun_rx_bytes"], 4u * 10000 * 3 - 1);
}

}  // namespace
}  // namespace tavelo::dataplane

namespace tavelo::dataplane {
namespace {

using nlohmann::json;

class StatsLogTest : public ::testing::Test {
 protected:
  std::vector<json> Lines() const { return log_.Lines(); }

  tavelo::testing::LogCapture log_;
};

TEST_F(StatsLogTest, LogsTheSixCountersOnEachTick) {
  dataplaneStats stats;
  stats.AddTunRx(1500);
  stats.AddAFXDPTx(60);
  {
    // The jthread's destructor requests stop and joins, also when the ASSERT below returns early,
    // so the task cannot outlive stats.
    std::jthread task([&](std::stop_token st) {
      logDataplaneStats(st, &stats, &log_, std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(testing::WaitFor([&] { return Lines().size() >= 2; }));
  }
  auto lines = Lines();
  const json& first = lines.front();
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["msg"], "dataplane_stats");
  EXPECT_EQ(first["tun_rx_bytes"], 1500);
  EXPECT_EQ(first["tun_tx_bytes"], 0);
  EXPECT_EQ(first["tun_read_errors"], 0);
  EXPECT_EQ(first["tun_ready"], 0) << "not ready until set";
  EXPECT_EQ(first["afxdp_rx_bytes"], 0);
  EXPECT_EQ(first["afxdp_tx_bytes"], 60);
}

TEST_F(StatsLogTest, StopEndsTheTaskBeforeItsFirstTick) {
  dataplaneStats stats;
  // No interval is passed, so the long default applies; a short one could tick before the stop.
  std::jthread task([&](std::stop_token st) { logDataplaneStats(st, &stats, &log_); });
  task.request_stop();
  task.join();  // returns long before the 30 s tick
  EXPECT_TRUE(Lines().empty()) << "nothing is written at start or at shutdown";
}

TEST_F(StatsLogTest, ReturnsAtOnceWithoutStatisticsOrLogger) {
  dataplaneStats stats;
  // Stop is not requested on this source, so the null argument alone must end each call.
  std::stop_source never;
  logDataplaneStats(never.get_token(), nullptr, &log_);
  logDataplaneStats(never.get_token(), &stats, nullptr);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace tavelo::dataplane
