/*
 * Checks that a stop request makes ShutdownWatcher log its line and then run the clean-up a single
 * time. The clean-up may be reached through the watcher's thread or a direct Cleanup() call, and
 * the tests cover both. One more test checks the answers of the readiness handler.
 */
#include "core/shutdown_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownWatcherTest, StopRunsTheCleanupOnceAfterItsLine) {
  testing::LogCapture log;
  std::stop_source stop;
  std::atomic<int> runs{0};
  ShutdownWatcher watcher(stop.get_token(), log, [&] {
    // Checked inside the callback, as only there does the count prove that the line came first.
    EXPECT_EQ(log.Count("shutdown_signal_received"), 1u);
    ++runs;
  });
  EXPECT_EQ(runs.load(), 0);
  stop.request_stop();
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() == 1; }, 5s));
  watcher.Cleanup();
  EXPECT_EQ(runs.load(), 1);
}

// The end of the run may reach the clean-up before the watcher's thread wakes: the line
// still comes before anything the clean-up writes.
TEST(ShutdownWatcherTest, ACleanupRacingTheWatcherStillFollowsTheLine) {
  for (int round = 0; round < 200; ++round) {
    testing::LogCapture log;
    std::stop_source stop;
    std::atomic<int> runs{0};
    ShutdownWatcher watcher(stop.get_token(), log, [&] {
      EXPECT_EQ(log.Count("shutdown_signal_received"), 1u) << "round " << round;
      ++runs;
    });
    stop.request_stop();
    watcher.Cleanup();
    // Read without waiting: Cleanup() must not return before the callback has finished, whichever
    // thread runs it.
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(ShutdownWatcherTest, GoingAwayWithoutAStopCleansNothing) {
  testing::LogCapture log;
  std::stop_source stop;
  // A plain int suffices, since it is read after the watcher has been destroyed.
  int runs = 0;
  {
    ShutdownWatcher watcher(stop.get_token(), log, [&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(log.Count("shutdown_signal_received"), 0u);
}

TEST(ShutdownWatcherTest, DeviceReadyHandlerAnswersTheBareWord) {
  bool ready = false;
  // The lambda reads `ready` by reference, so one handler must follow the change from 503 to 200.
  auto handler = DeviceReadyHandler([&] { return ready; });
  for (bool state : {false, true}) {
    ready = state;
    base::BufferedResponse w;
    base::HttpRequest r;
    r.method = "POST";
    handler(w, r);
    EXPECT_EQ(w.status(), state ? 200 : 503);
    EXPECT_EQ(w.body(), state ? "ready" : "not_ready");
  }
}

}  // namespace
}  // namespace tavelo::core
