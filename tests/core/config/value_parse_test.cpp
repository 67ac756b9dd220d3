/*
 * Checks the parsers that turn setting texts into integers, booleans and durations, and the
 * printer that turns durations back into text. Each test walks a table of inputs, first asserting
 * whether the text is accepted and then comparing the value or the exact error message. Integers
 * have two parsers with different rules, so the same text can be right for one and wrong for the
 * other: "017" is 15 as a flag, while "0017" is 17 from the environment. The duration tests meet
 * at the end, where printed text is parsed again and must give the value it came from.
 */
#include "core/config/value_parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tavelo::core {
namespace {

using std::chrono::nanoseconds;

// A row expects either a value or an error. The message is compared only when no value is wanted,
// so rows that succeed leave it empty.
struct IntCase {
  const char* in;
  std::optional<int32_t> want;  // nullopt: error
  const char* err = "";
};

// The prefix picks the base: "0x5A0" is 5*256 + 10*16 + 0 = 1440, "0b101" is 5, and a bare leading
// zero means octal, so "017" is 8 + 7 = 15 and "08" is an error.
TEST(ValueParseTest, FlagIntegersTakeBasePrefixes) {
  // An underscore may stand between digits or straight after a prefix, but not doubled, first or
  // last. The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit
  // int before the minus applies. The rows on either side of both limits pin the range to exactly
  // 32 bits.
  const IntCase cases[] = {
      {"1433", 1433},
      {"+7", 7},
      {"-576", -576},
      {"0x5A0", 1440},
      {"0X5a0", 1440},
      {"0o17", 15},
      {"017", 15},  // leading zero: octal
      {"0b101", 5},
      {"0", 0},
      {"1_000", 1000},
      {"0x_5A0", 1440},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt, "value out of range"},
      {"-2147483649", std::nullopt, "value out of range"},
      {"99999999999x", std::nullopt, "value out of range"},  // range noticed before the x
      {"", std::nullopt, "parse error"},
      {"abc", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_10", std::nullopt, "parse error"},
      {"10_", std::nullopt, "parse error"},
      {" 5", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlagInt(c.in);
    if (c.want) {
      // The streamed message is evaluated only when the assertion fails, so the error is not
      // touched on a result that holds a value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

// Unlike flags, these messages name the function and quote the input. The quoted text is escaped,
// so a tab in the value appears as a backslash and a t.
TEST(ValueParseTest, EnvironmentIntegersAreDecimal) {
  const IntCase cases[] = {
      {"1400", 1400},
      {"+30", 30},
      {"-1", -1},
      {"0017", 17},  // no octal here
      {"0x10", std::nullopt, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"1_000", std::nullopt, "strconv.Atoi: parsing \"1_000\": invalid syntax"},
      {"abc", std::nullopt, "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"-", std::nullopt, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {" 1", std::nullopt, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"3000000000", std::nullopt, "strconv.Atoi: parsing \"3000000000\": value out of range"},
      {"tab\t", std::nullopt, "strconv.Atoi: parsing \"tab\\t\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseDecimalInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(ValueParseTest, BooleanWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBoolWord(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBoolWord(f), false) << f;
  // Matching is by exact spelling: mixed case such as "tRUE", surrounding spaces and numbers other
  // than 0 and 1 are refused.
  for (const char* bad : {"on", "yes", "tRUE", " true", "", "2"}) {
    auto r = ParseBoolWord(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

TEST(ValueParseTest, Durations) {
  using namespace std::chrono_literals;
  // Zero is the one number accepted without a unit. Both Unicode spellings of the micro sign,
  // U+00B5 and U+03BC, mean the same as "us". The last two rows are the limits of a signed 64-bit
  // count of nanoseconds, and the negative one reaches one nanosecond further.
  const std::pair<const char*, nanoseconds> ok[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"10s", 10s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+5ms", 5ms},
      {"1h30m", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"7ns", 7ns},
      {"168h", 168h},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
  };
  for (auto [in, want] : ok) {
    auto got = ParseDuration(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  // A unit runs up to the next digit or dot, which is why "1h 30m" complains about the unit "h "
  // with its space. One nanosecond past the positive limit is an invalid duration, not a wrapped
  // value, and a byte that is not valid UTF-8 is shown escaped.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"1\xFFs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (auto [in, want] : bad) {
    auto got = ParseDuration(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), want) << in;
  }
}

// From one second up, the smaller units are kept even when zero, so 24 hours print as "24h0m0s".
// Below a second a single unit with a fraction is used: 1500 microseconds become "1.5ms". The
// lowest value is included because its magnitude has no positive 64-bit counterpart, so plain
// negation would overflow.
TEST(ValueParseTest, FormatDuration) {
  using namespace std::chrono_literals;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {24h, "24h0m0s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},
      {-90min, "-1h30m0s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(FormatDuration(in), want);
  // What is printed parses back to the same value.
  for (auto [in, text] : cases) EXPECT_EQ(ParseDuration(text), in) << text;
}

}  // namespace
}  // namespace tavelo::core
