/*
 * Checks the exact text of a logged security event: name, address, extra pairs, then the
 * component, all in one warn line. Each case logs into a fresh capture, so exactly one line must
 * appear.
 */
#include "access/security_event.h"

#include <gtest/gtest.h>

#include "testutil/log_capture.h"

namespace tavelo::access {
namespace {

TEST(SecurityEventTest, MessageForm) {
  struct Case {
    SecurityEventFields fields;
    std::vector<std::string> want;  // any of these
  };
  // In values, blanks, tabs, line ends and = become _, while digits and dots stay.
  std::vector<Case> cases = {
      {{{"window_sec", "10"}},
       {"security_event event=connection_flood ip=198.51.100.4 window_sec=10 component=agent"}},
      {{}, {"security_event event=connection_flood ip=198.51.100.4 component=agent"}},
      // A peer's text cannot add a pair or an event.
      {{{"error", "x security_event event=peer_unauthorized ip=6.6.6.6\tcomponent=agent\n"}},
       {"security_event event=connection_flood ip=198.51.100.4 "
        "error=x_security_event_event_peer_unauthorized_ip_6.6.6.6_component_agent_ "
        "component=agent"}},
      {{{"connections", "31"}, {"window_sec", "10"}},
       {"security_event event=connection_flood ip=198.51.100.4 connections=31 window_sec=10 "
        "component=agent",
        "security_event event=connection_flood ip=198.51.100.4 window_sec=10 connections=31 "
        "component=agent"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    LogSecurityEvent(log, "connection_flood", "198.51.100.4", "agent", c.fields);
    auto lines = log.Events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "warn");
    // The pairs are part of the message text, not structured log fields.
    EXPECT_TRUE(lines[0].fields.empty());
    // Either order of the extra pairs is accepted, so the case with two pairs lists both texts.
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), lines[0].msg), c.want.end()) << lines[0].msg;
  }
}

}  // namespace
}  // namespace tavelo::access
