/*
 * Exercises the limiter that counts connection attempts per source host. Allow adds one attempt to
 * a source's running count and refuses once the count passes 30; the count starts again only after
 * more than 10 s without an attempt. Refusals are logged as flood events, decisions are counted in
 * metrics, and the table is cut in half when it has grown past its maximum size. Time comes from a
 * clock that the tests move by hand, so no test sleeps.
 */
#include "dataplane/conn/accept_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "metrics/shared_metrics.h"
#include "testutil/log_capture.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::LogCapture;
using ::testing::HasSubstr;

// A tracker as the QUIC server makes it, on a clock the test moves.
struct LimiterFixture {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  // The tracker reads the time through a pointer to this fixture, so assigning to now moves its
  // clock, and the fixture has to stay where it was built.
  connRateTracker tracker{10s, 30, [this] { return now; }};
  LogCapture log;
};

TEST(AcceptLimiterTest, RunsOfAttempts) {
  struct Step {
    std::chrono::milliseconds after;  // before each attempt of the step
    int attempts;
    bool allowed;  // of each of these attempts
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // Each refused attempt logs its own flood event, so this equals the number of refusals in the
    // steps.
    size_t floods;
  };
  // The count follows the gaps between attempts, not a sliding window: 30 attempts 9 s apart span
  // minutes and still add up, so the 31st is refused. In the third case a gap of 10001 ms resets
  // the count, the next attempts bring it from 1 to 30, and one more is refused.
  std::vector<Case> cases = {
      {"31st of a quick run refused, 32nd one second later too",
       {{100ms, 30, true}, {100ms, 1, false}, {1s, 1, false}},
       2},
      {"9 s apart are never forgotten", {{9s, 30, true}, {9s, 1, false}}, 1},
      {"silence of more than 10 s starts a new count",
       {{100ms, 30, true}, {100ms, 1, false}, {10001ms, 1, true}, {1ms, 29, true}, {1ms, 1, false}},
       2},
      {"exactly 10 s of silence keeps the count", {{100ms, 30, true}, {10s, 1, false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimiterFixture f;
    int n = 0;
    for (const auto& step : c.steps) {
      for (int i = 0; i < step.attempts; ++i) {
        // Time moves before the attempt, so the first step of a case also begins with its gap.
        f.now += step.after;
        ++n;
        EXPECT_EQ(f.tracker.Allow("198.51.100.4", &f.log), step.allowed) << "attempt " << n;
      }
    }
    EXPECT_EQ(f.log.Events().size(), c.floods);
  }
}

TEST(AcceptLimiterTest, FloodEventNamesTheSourceHost) {
  LimiterFixture f;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.tracker.Allow("198.51.100.4", &f.log));
  EXPECT_TRUE(f.tracker.Allow("198.51.100.5", &f.log)) << "other sources are not affected";
  // The 31st attempt of this source. The event's connections=31 includes the refused attempt
  // itself.
  ASSERT_FALSE(f.tracker.Allow("198.51.100.4", &f.log));
  auto lines = f.log.Events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].msg,
            "security_event event=connection_flood ip=198.51.100.4 connections=31 window_sec=10 "
            "component=agent");
}

TEST(AcceptLimiterTest, HalvesTheTableUnderMemoryPressure) {
  LimiterFixture f;
  f.tracker.SetMaxSize(10000);
  // The size is checked before the caller is entered. The 10001st source still finds 10000
  // entries, which is not above the maximum, and gets in. The next call finds 10001, clears 10001
  // / 2 = 5000, keeps 5001 and adds itself, giving 5002.
  for (int i = 0; i < 10001; ++i) {
    ASSERT_TRUE(f.tracker.Allow("10.0." + std::to_string(i), nullptr));
  }
  ASSERT_EQ(f.tracker.Size(), 10001u);
  EXPECT_TRUE(f.tracker.Allow("203.0.113.9", &f.log));
  auto lines = f.log.Events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "rate_tracker_memory_pressure");
  EXPECT_EQ(f.tracker.Size(), 5002u) << "5001 left, then the caller is entered";
  // The fields, by name.
  std::map<std::string, std::string> fields;
  for (const auto& field : lines[0].fields) {
    base::JsonWriter w;
    field.value.Write(w);
    fields[field.key] = w.Take();
  }
  EXPECT_EQ(fields["action"], "\"cleared_half_entries\"");
  EXPECT_EQ(fields["size_before"], "10001");
  EXPECT_EQ(fields["size_after"], "5001");
  EXPECT_EQ(fields["entries_cleared"], "5000");
}

TEST(AcceptLimiterTest, CountsDecisionsWithoutALogger) {
  auto registry = metrics::NewMetricsRegistry("agent");
  metrics::Metrics m("agent", registry);
  LimiterFixture f;
  f.tracker.SetMetrics(&m, "agent");
  // The clock stands still, so these 32 attempts form one run: 30 allowed and 2 blocked. The
  // single attempt from the other source makes 31 allowed and two tracked sources.
  for (int i = 0; i < 32; ++i) f.tracker.Allow("198.51.100.4", nullptr);
  f.tracker.Allow("198.51.100.7", nullptr);
  auto text = registry->RenderText();
  EXPECT_THAT(
      text,
      HasSubstr(
          "tavelo_quic_rate_limit_decisions_total{component=\"agent\",decision=\"allowed\"} 31"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "tavelo_quic_rate_limit_decisions_total{component=\"agent\",decision=\"blocked\"} 2"));
  EXPECT_THAT(text, HasSubstr("tavelo_quic_rate_limit_tracker_size{component=\"agent\"} 2"));
  EXPECT_TRUE(f.log.Events().empty());
}

TEST(AcceptLimiterTest, SourceKeyIsTheHost) {
  EXPECT_EQ(SourceHostKey("198.51.100.4:50000"), "198.51.100.4");
  // The brackets go along with the port, so an IPv6 source is counted under its bare address.
  EXPECT_EQ(SourceHostKey("[2001:db8::1]:4242"), "2001:db8::1");
  EXPECT_EQ(SourceHostKey(""), "");
}

}  // namespace
}  // namespace tavelo::dataplane
