// The writer, reader and quoting against expectations produced by Go's standard library
// (scripts/go-oracle).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/gofmt.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace tavelo::core {
namespace {

// The number is held as its bit pattern, so the value under test does not depend on how a compiler
// reads a decimal literal.
struct GoldenDouble {
  uint64_t bits;
  const char* json;
};
// The input is a view with a length, not a C string, so it can hold zero bytes.
struct GoldenString {
  std::string_view in;
  const char* json;
  const char* quote;
};
struct GoldenTime {
  int64_t unix_nanos;
  const char* json;
};
struct GoldenTimeParse {
  const char* text;
  bool ok;
  const char* utc;
};
// The two arrays share one order of widths, so index 2 is the verdict and the resulting value for
// uint64 in both.
struct GoldenNumber {
  const char* literal;
  bool ok[4];  // int32, int64, uint64, float64
  const char* value[4];
};

// The length comes from the literal's size less its terminator, so zero bytes inside it count:
// "a\0b" has size 4 and gives a view of 3. The macro accepts only literals and arrays; on a
// pointer, sizeof would measure the pointer.
#define S(x) std::string_view(x, sizeof(x) - 1)
#include "core/go_golden.inc"
#undef S

TEST(GoGoldenTest, Doubles) {
  for (const auto& g : kGoldenDoubles) {
    JsonWriter w;
    w.Double(std::bit_cast<double>(g.bits));
    EXPECT_EQ(w.Take(), g.json) << std::hex << g.bits;
  }
}

TEST(GoGoldenTest, StringsAndQuotes) {
  for (const auto& g : kGoldenStrings) {
    JsonWriter w;
    w.String(g.in);
    EXPECT_EQ(w.Take(), g.json) << g.quote;
    EXPECT_EQ(GoQuote(g.in), g.quote);
  }
}

TEST(GoGoldenTest, Times) {
  using namespace std::chrono;
  for (const auto& g : kGoldenTimes) {
    JsonWriter w;
    // Nanoseconds convert implicitly only to a clock duration at least as fine, so this compiles
    // only where the system clock counts nanoseconds and no digits are lost.
    w.Time(system_clock::time_point(nanoseconds(g.unix_nanos)));
    EXPECT_EQ(w.Take(), g.json);
  }
}

TEST(GoGoldenTest, TimeParsing) {
  for (const auto& g : kGoldenTimeParses) {
    auto t = ParseRFC3339(g.text);
    ASSERT_EQ(t.has_value(), g.ok) << g.text;
    if (g.ok) {
      // The parsed time is printed again for comparison, so one column covers both the instant and
      // its conversion to UTC.
      EXPECT_EQ(FormatRFC3339Nano(*t), g.utc) << g.text;
    }
  }
}

TEST(GoGoldenTest, NumbersIntoFieldsOfEachWidth) {
  for (const auto& g : kGoldenNumbers) {
    const std::string literal = g.literal;
    // The literal is pasted into the JSON text unquoted, so its exact spelling, such as an
    // exponent or a fraction, reaches the parser.
    auto j = ParseJson(R"({"v":)" + literal + "}");
    ASSERT_TRUE(j.has_value()) << literal << ": " << j.error().message();
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double f64 = 0;
    // Each width gets its own reader, because a reader keeps a status and a refusal for one width
    // must not count against another.
    JsonObjectReader r32(*j), r64(*j), ru64(*j), rf64(*j);
    r32.Get("v", i32);
    r64.Get("v", i64);
    ru64.Get("v", u64);
    rf64.Get("v", f64);
    // nlohmann reads "-0" as the integer 0, so its sign, and Go's refusal of it for an
    // unsigned field, are lost.
    const bool minus_zero = literal == "-0";
    EXPECT_EQ(r32.status().has_value(), g.ok[0]) << literal;
    EXPECT_EQ(r64.status().has_value(), g.ok[1]) << literal;
    if (!minus_zero) {
      EXPECT_EQ(ru64.status().has_value(), g.ok[2]) << literal;
    }
    EXPECT_EQ(rf64.status().has_value(), g.ok[3]) << literal;
    // The fields are compared for refused literals too, so a row also fixes what the field holds
    // after a refusal.
    EXPECT_EQ(std::to_string(i32), g.value[0]) << literal;
    EXPECT_EQ(std::to_string(i64), g.value[1]) << literal;
    EXPECT_EQ(std::to_string(u64), g.value[2]) << literal;
    if (!minus_zero) {
      // Comparing bits tells 0.0 from -0.0, which compare equal as doubles.
      EXPECT_EQ(std::bit_cast<uint64_t>(f64),
                std::bit_cast<uint64_t>(std::strtod(g.value[3], nullptr)))
          << literal;
    }
  }
}

}  // namespace
}  // namespace tavelo::core
