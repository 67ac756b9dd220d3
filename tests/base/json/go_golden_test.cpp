// The writer, reader and quoting against expectations produced by Go's standard library
// (scripts/go-oracle).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json/gofmt.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tavelo::base {
namespace {

// The input is kept as raw bits, so the value under test does not hang on how a compiler reads a
// decimal literal.
struct GoldenDouble {
  uint64_t bits;
  const char* json;
};
// The input is a view so that it can hold NUL bytes. The two expected texts are plain C strings,
// compared up to their first NUL, so they must have such bytes escaped.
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
struct GoldenDecode {
  std::string_view doc;
  bool ok;
  std::string_view json;  // the record written back by Go
};
struct GoldenSyntax {
  std::string_view doc;
  bool whole;
  bool first;
};
// One literal is tried against four field types. Slot i of both arrays speaks for the same type,
// and value[i] is compared even when ok[i] is false, so it must then hold what the variable
// contains after a refused read.
struct GoldenNumber {
  const char* literal;
  bool ok[4];  // int32, int64, uint64, float64
  const char* value[4];
};

// sizeof counts the terminating NUL, hence the minus one: S("a\0b") has size 4 and gives a view of
// length 3, where building from a bare pointer would stop after the a. It needs a literal, since
// sizeof of a pointer is the pointer's own size.
#define S(x) std::string_view(x, sizeof(x) - 1)
#include "base/json/go_golden.inc"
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
    // This compiles only where system_clock ticks in nanoseconds or finer, because chrono refuses
    // an implicit conversion that could lose precision.
    w.Time(system_clock::time_point(nanoseconds(g.unix_nanos)));
    EXPECT_EQ(w.Take(), g.json);
  }
}

TEST(GoGoldenTest, TimeParsing) {
  for (const auto& g : kGoldenTimeParses) {
    auto t = ParseRFC3339(g.text);
    ASSERT_EQ(t.has_value(), g.ok) << g.text;
    if (g.ok) {
      EXPECT_EQ(FormatRFC3339Nano(*t), g.utc) << g.text;
    }
  }
}

TEST(GoGoldenTest, NumbersIntoFieldsOfEachWidth) {
  for (const auto& g : kGoldenNumbers) {
    const std::string literal = g.literal;
    auto j = ParseJson(R"({"v":)" + literal + "}");
    ASSERT_TRUE(j.has_value()) << literal << ": " << j.error().message();
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double f64 = 0;
    // A reader keeps its first error in status(), so each width gets its own reader. With a shared
    // one, a literal such as 2147483648, too big for int32 but fine for int64, would mark the
    // later reads as failed too.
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
    EXPECT_EQ(std::to_string(i32), g.value[0]) << literal;
    EXPECT_EQ(std::to_string(i64), g.value[1]) << literal;
    EXPECT_EQ(std::to_string(u64), g.value[2]) << literal;
    if (!minus_zero) {
      // Comparing bits demands the exact double, with no rounding tolerance and with the sign of
      // zero counted.
      EXPECT_EQ(std::bit_cast<uint64_t>(f64),
                std::bit_cast<uint64_t>(std::strtod(g.value[3], nullptr)))
          << literal;
    }
  }
}

TEST(GoGoldenTest, SyntaxAcceptance) {
  for (const auto& g : kGoldenSyntax) {
    EXPECT_EQ(ParseJson(g.doc).has_value(), g.whole) << g.doc;
    EXPECT_EQ(ParseFirstJson(g.doc).has_value(), g.first) << g.doc;
  }
}

// Mirrors the oracle's record, with Go's zero values.
struct Inner {
  std::string name;
  int32_t port = 0;
};
struct Record {
  std::string id;
  bool on = false;
  int32_t n32 = 0;
  int64_t n64 = 0;
  uint64_t u64 = 0;
  double ratio = 0;
  std::chrono::system_clock::time_point at = ZeroTime;
  std::optional<std::chrono::system_clock::time_point> exp;
  // An empty optional is written as null and an empty container as [] or {}, so the golden text
  // tells the two apart. exp differs: when it is unset, its key is left out.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::map<std::string, std::string>> params;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> list;
};

void ReadInner(JsonObjectReader& r, Inner& out) {
  r.Get("name", out.name);
  r.Get("port", out.port);
}

void WriteInner(JsonWriter& w, const Inner& in) {
  w.BeginObject().Key("name").String(in.name).Key("port").Int(in.port).EndObject();
}

std::string WriteRecord(const Record& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("on").Bool(r.on);
  w.Key("n32").Int(r.n32);
  w.Key("n64").Int(r.n64);
  w.Key("u64").Uint(r.u64);
  w.Key("ratio").Double(r.ratio);
  w.Key("at").Time(r.at);
  if (r.exp) w.Key("exp").Time(*r.exp);
  w.Key("tags");
  if (r.tags) {
    w.BeginArray();
    for (const auto& t : *r.tags) w.String(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("params");
  if (r.params) {
    w.BeginObject();
    // std::map iterates in key order, so the output does not depend on the order in the document:
    // keys b, a come back as a, b.
    for (const auto& [k, v] : *r.params) w.Key(k).String(v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("inner");
  if (r.inner)
    WriteInner(w, *r.inner);
  else
    w.Null();
  w.Key("list");
  if (r.list) {
    w.BeginArray();
    for (const auto& i : *r.list) WriteInner(w, i);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

TEST(GoGoldenTest, DecodeAndWriteBackRecords) {
  for (const auto& g : kGoldenDecodes) {
    Record rec;
    auto j = ParseJson(g.doc);
    // Each document here must be valid JSON; g.ok speaks only of whether its values fit the
    // fields.
    ASSERT_TRUE(j.has_value()) << g.doc << ": " << j.error().message();
    auto st = ReadObject(*j, [&](JsonObjectReader& r) {
      r.Get("id", rec.id);
      r.Get("on", rec.on);
      r.Get("n32", rec.n32);
      r.Get("n64", rec.n64);
      r.Get("u64", rec.u64);
      r.Get("ratio", rec.ratio);
      r.Get("at", rec.at);
      r.Get("exp", rec.exp);
      r.Get("tags", rec.tags);
      r.Get("params", rec.params);
      r.GetObject("inner", rec.inner, ReadInner);
      r.GetList("list", rec.list, ReadInner);
    });
    ASSERT_EQ(st.has_value(), g.ok) << g.doc;
    if (g.ok) {
      EXPECT_EQ(WriteRecord(rec), g.json) << g.doc;
    }
  }
}

}  // namespace
}  // namespace tavelo::base
