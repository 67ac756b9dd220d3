/*
 * Checks how JSON text and RFC 3339 times are decoded by Go's rules, down to the wording of
 * errors. The field tests mostly go through Decode, which parses the text, reads the fields of a
 * Record with a JsonObjectReader and hands back either the record or the first failure. Other
 * tests call the parser, the reader, ReadList or ParseRFC3339 directly, where a partly filled
 * target, a top-level list or a syntax error has to be seen. The tests share no state.
 */
#include "base/json/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json_writer.h"

namespace tavelo::base {
namespace {

using namespace std::chrono;
using Time = system_clock::time_point;

struct Inner {
  std::string name;
  int32_t port = 0;
};

// tags and endpoints read the same kind of JSON list but differ on null: the plain vector ends up
// empty for null or a missing key, while the optional stays unset for those and is set but empty
// for [].
struct Record {
  std::string id;
  bool on = false;
  int32_t n32 = 0;
  int64_t n64 = 0;
  uint64_t u64 = 0;
  double ratio = 0;
  Time at{};
  std::optional<Time> expires;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> endpoints;
  std::map<std::string, std::string> params;
  std::optional<Inner> inner;
  std::vector<Inner> list;
};

void ReadInner(JsonObjectReader& r, Inner& out) {
  r.Get("name", out.name);
  r.Get("port", out.port);
}

// Text that does not parse and values that do not fit both come back as the error. On a failed
// read the partly filled record is dropped, so a test that wants to see the fields decoded around
// an error must drive JsonObjectReader itself.
Result<Record> Decode(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return std::unexpected(j.error());
  Record rec;
  auto st = ReadObject(
      *j,
      [&](JsonObjectReader& r) {
        r.Get("id", rec.id);
        r.Get("on", rec.on);
        r.Get("n32", rec.n32);
        r.Get("n64", rec.n64);
        r.Get("u64", rec.u64);
        r.Get("ratio", rec.ratio);
        r.Get("at", rec.at);
        r.Get("expires", rec.expires);
        r.Get("tags", rec.tags);
        r.Get("endpoints", rec.endpoints);
        r.Get("params", rec.params);
        r.GetObject("inner", rec.inner, ReadInner, "Inner");
        r.GetList("list", rec.list, ReadInner, "Inner");
      },
      "Record");
  if (!st) return std::unexpected(st.error());
  return rec;
}

TEST(JsonReaderTest, DecodesEveryFieldKind) {
  auto rec = Decode(R"({
    "id": "n1", "on": true, "n32": -2147483648, "n64": -9223372036854775808,
    "u64": 18446744073709551615, "ratio": 2, "at": "2024-05-01T12:00:00.25Z",
    "expires": "2024-05-01T14:00:00+02:00", "tags": ["a", null, "b"], "endpoints": [],
    "params": {"k": "v", "z": null}, "inner": {"name": "x", "port": 2147483647},
    "list": [{"name": "a"}, {"port": 7}]
  })");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->id, "n1");
  EXPECT_TRUE(rec->on);
  EXPECT_EQ(rec->n32, INT32_MIN);
  EXPECT_EQ(rec->n64, INT64_MIN);
  EXPECT_EQ(rec->u64, UINT64_MAX);
  EXPECT_EQ(rec->ratio, 2.0);
  EXPECT_EQ(FormatRFC3339Nano(rec->at), "2024-05-01T12:00:00.25Z");
  ASSERT_TRUE(rec->expires.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*rec->expires), "2024-05-01T12:00:00Z");
  // A null element keeps its place as an empty string, so three inputs still give three entries.
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(rec->endpoints.has_value());
  EXPECT_TRUE(rec->endpoints->empty());
  EXPECT_EQ(rec->params, (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  ASSERT_TRUE(rec->inner.has_value());
  EXPECT_EQ(rec->inner->name, "x");
  EXPECT_EQ(rec->inner->port, INT32_MAX);
  ASSERT_EQ(rec->list.size(), 2u);
  EXPECT_EQ(rec->list[0].name, "a");
  EXPECT_EQ(rec->list[1].port, 7);
}

TEST(JsonReaderTest, NullAndAbsentLeaveZeroValues) {
  // A bare null document decodes like {}, and the unknown key is skipped together with the array
  // and object nested in it.
  for (const char* text :
       {"{}", "null",
        R"({"id":null,"on":null,"n32":null,"at":null,"expires":null,"tags":null,)"
        R"("endpoints":null,"params":null,"inner":null,"list":null,"unknown":[1,{"a":2}]})"}) {
    auto rec = Decode(text);
    ASSERT_TRUE(rec.has_value()) << text << ": " << rec.error().message();
    EXPECT_EQ(rec->id, "") << text;
    EXPECT_FALSE(rec->on);
    EXPECT_EQ(rec->n32, 0);
    EXPECT_EQ(rec->at, Time{});
    EXPECT_FALSE(rec->expires.has_value());
    EXPECT_TRUE(rec->tags.empty());
    EXPECT_FALSE(rec->endpoints.has_value());
    EXPECT_FALSE(rec->inner.has_value());
    EXPECT_TRUE(rec->list.empty());
  }
}

TEST(JsonReaderTest, KeysMatchWithoutCaseAndExactMatchWins) {
  struct Case {
    const char* text;
    const char* want_id;
  };
  // The exact key wins whether it comes before or after the other spelling, so neither the first
  // nor the last match is simply taken. Only case is forgiven: i_d and idx leave the field empty.
  const Case cases[] = {
      {R"({"ID":"upper"})", "upper"},
      {R"({"Id":"mixed"})", "mixed"},
      {R"({"id":"exact","ID":"upper"})", "exact"},
      {R"({"ID":"upper","id":"exact"})", "exact"},
      {R"({"i_d":"other"})", ""},
      {R"({"idx":"longer"})", ""},
  };
  for (const auto& c : cases) {
    auto rec = Decode(c.text);
    ASSERT_TRUE(rec.has_value()) << c.text;
    EXPECT_EQ(rec->id, c.want_id) << c.text;
  }
  // Runes that Go folds onto ASCII letters: long s and the Kelvin sign.
  auto rec = Decode("{\"TAG\xc5\xbf\":[\"x\"],\"INNER\":{\"NAME\":\"n\"}}");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(rec->inner->name, "n");
  // nlohmann turns a list of pairs that start with strings into an object, so this holds one key,
  // U+212A followed by "ind". Record has no field name containing a k, hence the separate reader.
  nlohmann::json j = {{"\xe2\x84\xaaind", "v"}};
  JsonObjectReader r(j);
  std::string kind;
  EXPECT_TRUE(r.Get("kind", kind));
  EXPECT_EQ(kind, "v");
}

TEST(JsonReaderTest, WrongTypeOrWidthFailsTheWholeDecode) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  };
  // The fragments fix which type is named: a string in place of the list reports []string, a bad
  // element reports string. Nested names are joined with a dot and list entries carry no index, so
  // a port inside list is list.port. 1.0 and 1e3 are refused for an integer field although their
  // values are whole.
  const Case cases[] = {
      {R"({"n32":2147483648})", "number 2147483648 into Go struct field n32 of type int32"},
      {R"({"n32":-2147483649})", "field n32 of type int32"},
      {R"({"n32":1.0})", "cannot unmarshal number 1.0 into Go struct field n32"},
      {R"({"n32":1e3})", "field n32 of type int32"},
      {R"({"n32":"1"})", "cannot unmarshal string into Go struct field n32 of type int32"},
      {R"({"n64":9223372036854775808})", "field n64 of type int64"},
      {R"({"u64":-1})", "field u64 of type uint64"},
      {R"({"u64":18446744073709551616})", "field u64 of type uint64"},
      {R"({"ratio":"0.5"})", "field ratio of type float64"},
      {R"({"id":5})", "cannot unmarshal number 5 into Go struct field id of type string"},
      {R"({"on":"true"})", "cannot unmarshal string into Go struct field on of type bool"},
      {R"({"tags":"a"})", "field tags of type []string"},
      {R"({"tags":["a",1]})", "number 1 into Go struct field tags of type string"},
      {R"({"params":{"a":1}})", "field params of type string"},
      {R"({"params":[]})", "field params of type map[string]string"},
      {R"({"at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday")"},
      {R"({"inner":[]})", "cannot unmarshal array into Go struct field inner of type Inner"},
      {R"({"inner":{"port":"x"}})", "field inner.port of type int32"},
      {R"({"list":[{"port":1.5}]})", "field list.port of type int32"},
      {R"({"list":["a"]})", "cannot unmarshal string into Go struct field list of type Inner"},
      {R"({"list":{}})", "field list of type []Inner"},
      {R"([1])", "cannot unmarshal array into Go value of type Record"},
      {R"("text")", "cannot unmarshal string into Go value of type Record"},
  };
  for (const auto& c : cases) {
    auto rec = Decode(c.text);
    ASSERT_FALSE(rec.has_value()) << c.text;
    EXPECT_NE(rec.error().message().find(c.want), std::string::npos)
        << c.text << " gave: " << rec.error().message();
  }
}

TEST(JsonReaderTest, FirstErrorIsKeptAndOtherFieldsStillDecode) {
  auto j = ParseJson(R"({"n32":"x","n64":1.5,"id":"kept"})");
  ASSERT_TRUE(j.has_value());
  Record rec;
  JsonObjectReader r(*j);
  // Get returns false for its own field only, so later reads go on, while status() still names n32
  // after n64 has failed too.
  EXPECT_FALSE(r.Get("n32", rec.n32));
  EXPECT_FALSE(r.Get("n64", rec.n64));
  EXPECT_TRUE(r.Get("id", rec.id));
  EXPECT_EQ(rec.id, "kept");
  ASSERT_FALSE(r.status().has_value());
  EXPECT_NE(r.status().error().message().find("n32"), std::string::npos);
}

TEST(JsonReaderTest, TopLevelListOfRecords) {
  std::optional<std::vector<Inner>> list;
  auto j = ParseJson(R"([{"name":"a","port":1},{"NAME":"b"}])");
  ASSERT_TRUE(j.has_value());
  ASSERT_TRUE(ReadList(*j, list, ReadInner, "Inner").has_value());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "b");

  // list still holds the two entries from above, so this also shows that null clears an optional
  // that was set.
  ASSERT_TRUE(ReadList(*ParseJson("null"), list, ReadInner).has_value());
  EXPECT_FALSE(list.has_value());
  ASSERT_TRUE(ReadList(*ParseJson("[]"), list, ReadInner).has_value());
  EXPECT_TRUE(list.has_value() && list->empty());
  EXPECT_FALSE(ReadList(*ParseJson("{}"), list, ReadInner).has_value());
  // A plain vector cannot be unset, so null must empty it. Without the stale entry, a ReadList
  // that did nothing would pass as well.
  std::vector<Inner> plain{{"stale", 1}};
  ASSERT_TRUE(ReadList(*ParseJson("null"), plain, ReadInner).has_value());
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(ReadList(*ParseJson(R"([{"port":true}])"), list, ReadInner).has_value());
}

TEST(ParseJsonTest, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string text;
    bool first_value;
    const char* want;
  };
  // Empty input reads differently by entry point: ParseJson reports an unexpected end of input,
  // ParseFirstJson a plain EOF. Text cut off inside a value gives "unexpected EOF" from the
  // latter.
  const Case cases[] = {
      {"", false, "unexpected end of JSON input"},
      {" \n", false, "unexpected end of JSON input"},
      {"", true, "EOF"},
      {"  ", true, "EOF"},
      {R"({"a":)", false, "unexpected end of JSON input"},
      {R"({"a":)", true, "unexpected EOF"},
      {"{} x", false, "invalid character 'x' after top-level value"},
      {"{,}", false, "invalid character ','"},
      {"\xef\xbb\xbf{}", false, "invalid character '\xc3\xaf' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'), false, "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto j = c.first_value ? ParseFirstJson(c.text) : ParseJson(c.text);
    ASSERT_FALSE(j.has_value()) << c.text.substr(0, 20);
    EXPECT_NE(j.error().message().find(c.want), std::string::npos)
        << c.text.substr(0, 20) << " gave: " << j.error().message();
  }
  // Depth 10000 is still accepted; the 10001 case above is the first to fail.
  EXPECT_TRUE(ParseJson(std::string(10000, '[') + std::string(10000, ']')).has_value());
  // The text after the first value would not parse by itself, and ParseFirstJson does not fail on
  // it.
  auto first = ParseFirstJson(" {\"a\":1} trailing {");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["a"], 1);
}

TEST(ParseJsonTest, InvalidTextDecodesAsGoDoes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\"\ud800")", "\"\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j.has_value()) << c.text << ": " << j.error().message();
    EXPECT_EQ(j->get<std::string>(), c.want) << c.text;
  }
  auto keyed = ParseJson("{\"k\xff\":1}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->contains("k\xef\xbf\xbd"));
}

TEST(ParseRFC3339Test, AcceptsGoForms) {
  struct Case {
    const char* in;
    const char* want;  // formatted back in UTC
  };
  // Offsets are subtracted to reach UTC: 12:00 at +02:30 is 09:30, and 02:00 on 1 May at +24:00
  // falls on 30 April. The 1969 row lies one nanosecond before the epoch, where the count is
  // negative and seconds must round down, not toward zero.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.25Z"},
      {"2024-05-01T12:00:00.1234567891Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00+02:30", "2024-05-01T09:30:00Z"},
      {"2024-05-01T00:00:00-01:00", "2024-05-01T01:00:00Z"},
      {"2024-05-01T2:00:00,5+24:00", "2024-04-30T02:00:00.5Z"},  // Go's leniencies
      {"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.5Z"},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
  }
  // A 64-bit count of nanoseconds reaches back only to 1677, so on such a clock year 1 cannot be
  // an ordinary value and has to map to ZeroTime.
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), ZeroTime);
}

TEST(ParseRFC3339Test, RejectsOtherForms) {
  // Some rows sit right next to an accepted form: a one-digit hour passes in the time but not in
  // the offset, and hour 24 passes in the offset but not in the time.
  for (const char* in :
       {"", "2024-05-01", "2024-05-01 12:00:00Z", "2024-05-01t12:00:00Z", "2024-05-01T12:00:00z",
        "2024-05-01T12:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00+25:00",
        "2024-05-01T123:00:00Z", "2024-05-01T12:00:00.Z", "0500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace tavelo::base
