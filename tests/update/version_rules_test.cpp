/*
 * Pins down the text rules for versions, maintenance windows, boot ids and timestamps by comparing
 * literal inputs with expected results. The tests share no state and can run in any order.
 * Comparison and windows put up with malformed text, while plausibleReleaseVersion refuses it.
 */
#include "update/version_rules.h"

#include <gtest/gtest.h>

namespace tavelo::update {
namespace {

TEST(VersionRulesTest, CompareSemver) {
  struct Case {
    const char* a;
    const char* b;
    // Sign of a against b. Parts compare as numbers, so 1.10.0 is above 1.9.9; missing or
    // non-numeric parts count as 0, which makes "x.1" equal to "0.1".
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},     {"1.2.3-rc1", "1.2.3", 0},
      {"1.2", "1.2.0", 0},       {"1.2.0", "1.2", 0},
      {"1.10.0", "1.9.9", 1},    {"1.9.0", "2.0.0", -1},
      {"1.2.3+b7", "1.2.4", -1}, {"x.1", "0.1", 0},
      {"1.2.3.4", "1.2.3", 1},   {"", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareSemver(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(compareSemver(c.b, c.a), -c.want);
  }
}

TEST(VersionRulesTest, MaintenanceWindow) {
  auto at = [](int h, int m) { return h * 60 + m; };
  // Times are minutes since midnight. The start is included and the end is not: 22:00-06:00 spans
  // 1320 to 360 across midnight, so 23:30 (1410) is open and 6:00 (360) is closed. Equal ends
  // never open, and a window that cannot be parsed counts as open.
  struct Case {
    const char* window;
    int now;
    bool open;
  } cases[] = {
      {"22:00-06:00", at(23, 30), true},
      {"22:00-06:00", at(5, 59), true},
      {"22:00-06:00", at(6, 0), false},
      {"22:00-06:00", at(12, 0), false},
      {"08:00-08:00", at(8, 0), false},
      {"02:00-04:00", at(2, 0), true},
      {"02:00-04:00", at(4, 0), false},
      {"7:5-7:6", at(7, 5), true},
      {"8-17", at(3, 0), true},
      {"25:00-26:00", at(3, 0), true},
      {"", at(3, 0), true},
      {"01:00-02:00-03:00", at(3, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " at " + std::to_string(c.now));
    EXPECT_EQ(windowOpenAt(c.window, c.now), c.open);
  }
  EXPECT_EQ(parseHHMM("23:59"), 23 * 60 + 59);
  EXPECT_FALSE(parseHHMM("24:00"));
  EXPECT_FALSE(parseHHMM("12:60"));
  EXPECT_FALSE(parseHHMM("1200"));
}

TEST(VersionRulesTest, PlausibleReleaseVersion) {
  for (const char* ok : {"1.2", "0.9.250.126", "10.0.1"})
    EXPECT_TRUE(plausibleReleaseVersion(ok)) << ok;
  // The last entry has two numeric parts and is still refused.
  for (const char* bad : {"1", "1.2.3.4.5", "1.2-rc1", "v1.2", "1..2", "", "1.2;rm -rf", "1.2 ",
                          "1234567890123456789012345678901.1"})
    EXPECT_FALSE(plausibleReleaseVersion(bad)) << bad;
}

TEST(VersionRulesTest, BootIDAndTimes) {
  using namespace std::chrono;
  // The id is the low 32 bits of the nanosecond count as eight hex digits, padded with zeros:
  // 0x1234567890abcdef keeps 90abcdef.
  EXPECT_EQ(newBootID(system_clock::time_point(nanoseconds(0x1234))), "00001234");
  EXPECT_EQ(newBootID(system_clock::time_point(nanoseconds(0x1234567890abcdefLL))), "90abcdef");
  std::string id = newBootID(system_clock::now());
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto t = system_clock::time_point(seconds(1767225600)) + milliseconds(750);
  // The 750 milliseconds are cut off, not rounded up.
  EXPECT_EQ(FormatRFC3339Seconds(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(parseRFC3339OrNone("2026-01-01T00:00:00Z"),
            system_clock::time_point(seconds(1767225600)));
  EXPECT_FALSE(parseRFC3339OrNone(""));
  EXPECT_FALSE(parseRFC3339OrNone("yesterday"));
}

}  // namespace
}  // namespace tavelo::update
