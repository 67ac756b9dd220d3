/*
 * Checks JSON text byte for byte: strings, doubles, times and whole documents. The first three
 * tests run the free functions AppendJsonString, AppendJsonDouble and FormatRFC3339Nano over
 * tables of input and expected text. The last two drive JsonWriter, whose Begin, Key, value and
 * End calls are chained in the order the document nests. One writer serves several documents in
 * turn: Take or Finish hands over the text and leaves the writer ready for the next, and Finish
 * also reports a value that could not be written.
 */
#include "base/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tavelo::base {
namespace {

using namespace std::chrono;

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, EscapesAsGoDoes) {
  struct Case {
    // A std::string rather than a C string, because one input holds a NUL byte and needs its
    // length given.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"tun_opened", R"("tun_opened")"},
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},  // DEL is not escaped
      {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3(b", R"("a\ufffd(b")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},  // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

TEST(JsonDoubleTest, FormatsAsGoEncodingJson) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range: 1e20 is written out in full, 1e21 becomes 1e+21. The digits are the fewest that read
  // back as the same double, so 123456789012345678901 ends in zeros.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {12345.678, "12345.678"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-2.5e22, "-2.5e+22"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(out, std::numeric_limits<double>::infinity()));
  // A refused value must leave the buffer as it was, with no partial text in it.
  EXPECT_EQ(out, "");
}

TEST(JsonTimeTest, RFC3339NanoInUTC) {
  const auto epoch = system_clock::time_point{};
  struct Case {
    system_clock::time_point in;
    const char* want;
  };
  // Times before the epoch round down to the second: one nanosecond before it is 23:59:59 plus
  // .999999999, not 00:00:00 with a negative fraction. A 64-bit nanosecond count spans only about
  // 1677 to 2262, so ZeroTime needs its own case to come out as year 1.
  const Case cases[] = {
      {epoch, "1970-01-01T00:00:00Z"},
      {epoch + milliseconds(250), "1970-01-01T00:00:00.25Z"},
      {epoch + nanoseconds(1), "1970-01-01T00:00:00.000000001Z"},
      {epoch + nanoseconds(123456789), "1970-01-01T00:00:00.123456789Z"},
      {epoch - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
      {sys_days(2024y / February / 29) + 23h + 59min + 59s + 100ms, "2024-02-29T23:59:59.1Z"},
      {sys_days(2262y / January / 1), "2262-01-01T00:00:00Z"},
      {ZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.in), c.want);
}

TEST(JsonWriterTest, NestsContainersWithCommas) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String("n1");
  w.Key("port").Int(-7);
  // The largest 64-bit value, which a signed or floating-point path would change.
  w.Key("bytes").Uint(18446744073709551615ull);
  w.Key("ratio").Double(0.5);
  w.Key("on").Bool(true);
  w.Key("none").Null();
  w.Key("at").Time(system_clock::time_point{} + seconds(1));
  w.Key("list")
      .BeginArray()
      .String("a")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(1)
      .EndArray();
  w.Key("raw").RawValue(R"({"x":[1,2]})");
  w.Key("empty").BeginObject().EndObject();
  w.EndObject();
  ASSERT_TRUE(w.ok());
  const std::string doc = w.Take();
  EXPECT_EQ(doc, R"({"id":"n1","port":-7,"bytes":18446744073709551615,"ratio":0.5,"on":true,)"
                 R"("none":null,"at":"1970-01-01T00:00:01Z","list":["a",{},[],1],)"
                 R"("raw":{"x":[1,2]},"empty":{}})");
  EXPECT_TRUE(nlohmann::json::accept(doc));
  // The writer starts afresh after Take.
  w.BeginArray().Int(1).Int(2).EndArray();
  EXPECT_EQ(w.Take(), "[1,2]");
}

TEST(JsonWriterTest, NonFiniteNumberFailsTheDocument) {
  JsonWriter w;
  // The chain goes on after a failure, and the error below names NaN although -Inf follows it: the
  // first failure is the one kept.
  w.BeginObject().Key("a").Double(std::nan("")).Key("b").Double(-HUGE_VAL).EndObject();
  EXPECT_FALSE(w.ok());
  auto r = w.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");

  // Finish has cleared the earlier failure, so this document reports its own.
  w.BeginArray().Double(HUGE_VAL).EndArray();
  EXPECT_EQ(w.Finish().error().message(), "json: unsupported value: +Inf");
  w.BeginArray().Double(1).EndArray();
  EXPECT_EQ(w.Finish().value(), "[1]");
}

}  // namespace
}  // namespace tavelo::base
