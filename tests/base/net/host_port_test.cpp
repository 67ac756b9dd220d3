/*
 * Checks how an address is split into host and port under a strict rule and a more lenient one
 * that cuts at the last colon. One table runs each input through both rules, with nullopt standing
 * for a refusal, and a second test compares the error texts.
 */
#include "base/net/host_port.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavelo::base {
namespace {

using HostPort = std::optional<std::pair<std::string_view, std::string_view>>;

// Turns any error into nullopt, so a result can be compared with a table entry in one step.
HostPort Split(std::string_view text, HostPortRule rule) {
  auto r = SplitHostPort(text, rule);
  if (!r) return std::nullopt;
  return *r;
}

// The listeners and the connection limiter read addresses by the last colon; the standard
// rule refuses what that rule lets through.
TEST(HostPortTest, StrictAndLastColonRules) {
  struct Case {
    std::string_view in;
    HostPort strict;
    HostPort last_colon;
  };
  // The last-colon rule cuts "::1:53" into "::1" and "53", where the strict rule refuses an
  // unbracketed host with colons. It strips one pair of brackets, and only if they enclose the
  // whole host: "[::1]x" keeps its own. Both rules accept an empty host or port.
  const Case cases[] = {
      {"127.0.0.1:53", {{"127.0.0.1", "53"}}, {{"127.0.0.1", "53"}}},
      {"[::1]:443", {{"::1", "443"}}, {{"::1", "443"}}},
      {":8080", {{"", "8080"}}, {{"", "8080"}}},
      {"host:", {{"host", ""}}, {{"host", ""}}},
      {"[::1]:", {{"::1", ""}}, {{"::1", ""}}},
      {"::1:53", std::nullopt, {{"::1", "53"}}},  // unbracketed IPv6
      {"[fe80::1%eth0]:53", {{"fe80::1%eth0", "53"}}, {{"fe80::1%eth0", "53"}}},
      {"[[::1]]:53", std::nullopt, {{"[::1]", "53"}}},  // one pair only
      {"[::1]x:53", std::nullopt, {{"[::1]x", "53"}}},
      {"a]:53", std::nullopt, {{"a]", "53"}}},
      {"[]:1", {{"", "1"}}, {{"", "1"}}},
      {"no-port", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in, HostPortRule::kStrict), c.strict) << c.in;
    EXPECT_EQ(Split(c.in, HostPortRule::kLastColon), c.last_colon) << c.in;
  }
}

TEST(HostPortTest, ErrorTexts) {
  // The message quotes the address, except when the input is empty and there is nothing to quote.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"no-port", "address no-port: missing port in address"},
      {"", "missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"a]:53", "address a]:53: unexpected ']' in address"},
  };
  for (auto [in, want] : cases) {
    // Called without a rule, which means the strict one: "::1:53" fails here.
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
  EXPECT_EQ(SplitHostPort("no-port", HostPortRule::kLastColon).error().message(),
            "address no-port: missing port in address");
}

}  // namespace
}  // namespace tavelo::base
