// Go decoding rules over nlohmann::json.
#include "base/json/json_reader.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json/go_utf8.h"
#include "base/json/gofmt.h"
#include "base/json/json_writer.h"
#include "base/text.h"

namespace tavelo::base {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Go refuses documents nested deeper than this.
constexpr int kMaxDepth = 10000;

// The code unit of a "\uXXXX" escape starting at `p`, or -1.
int EscapedUnit(std::string_view s, size_t p) {
  // The length test comes before any indexing, so callers may pass a `p` beyond the end, as
  // Prepare does when it looks for a second escape at i + 6.
  if (p + 6 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = p + 2; i < p + 6; ++i) {
    const int h = HexValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Go's quoteChar for syntax error messages.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled here because GoQuote escapes for double quotes: it would
  // leave ' bare and put a backslash before ".
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // Go quotes the byte taken as the rune of the same number.
  std::string rune;
  AppendRune(rune, c);
  // GoQuote returns a double quote at each end, and those two are swapped for single ones. Byte
  // 0xEF gives the printable rune U+00EF in single quotes, byte 0x01 gives '\x01'.
  std::string q = GoQuote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Rewrites what Go accepts but nlohmann refuses into equivalent text: invalid UTF-8 bytes
// become U+FFFD and unpaired surrogate escapes become \ufffd, as Go decodes them. Also
// enforces Go's nesting limit and its refusal of a byte order mark. Returns the text to parse
// (`scratch` when something changed).
Result<std::string_view> Prepare(std::string_view text, std::string& scratch) {
  // nlohmann skips a leading byte order mark without complaint, so the refusal has to happen
  // before the text reaches it.
  if (text.starts_with("\xef\xbb\xbf"))
    return fail("invalid character " + QuoteChar(0xEF) + " looking for beginning of value");
  bool changed = false;
  bool in_string = false;
  int depth = 0;
  size_t copied = 0;  // bytes of `text` already moved to `scratch`
  // Moves the untouched span from `copied` up to `at`, then the replacement, and continues after
  // the replaced bytes. Calls must come in rising order of `at`, which the single left-to-right
  // scan gives. With a bad byte at index 5 the first call copies bytes 0 to 4, adds three bytes
  // and sets `copied` to 6.
  const auto replace = [&](size_t at, size_t len, std::string_view with) {
    scratch.append(text, copied, at - copied);
    scratch.append(with);
    copied = at + len;
    changed = true;
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // This branch runs inside and outside strings. Skipping a whole rune at once is fine for the
    // tests below, since no byte of a multi-byte UTF-8 sequence can equal a quote, backslash or
    // bracket.
    if (c >= 0x80) {
      const auto [r, size] = DecodeRune(text.substr(i));
      if (r == kRuneError && size == 1) replace(i, 1, "\xef\xbf\xbd");
      i += size;
      continue;
    }
    // Brackets count only outside strings, so "[[[" as string content adds no depth. Whether
    // closers match their openers is left to the parser; this scan needs just the nesting level.
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth)
          return fail("invalid character " + QuoteChar(c) + " exceeded max depth");
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      const int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        replace(i, 6, "\\ufffd");
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
      }
      // A malformed escape (unit -1) is also stepped over unchanged. The step may pass the end of
      // the text, which the loop condition handles.
      i += 6;
    } else if (c == '\\') {
      i += 2;
    } else {
      ++i;
    }
  }
  // The result is a view into either the caller's text or `scratch`, so both must live until
  // parsing is done.
  if (!changed) return text;
  scratch.append(text, copied, std::string_view::npos);
  return std::string_view(scratch);
}

// Turns nlohmann's parse failure into Go's wording.
Error ParseFailure(const json::exception& e, std::string_view text, bool first_value) {
  if (const auto* pe = dynamic_cast<const json::parse_error*>(&e)) {
    const std::string_view what = pe->what();
    // This test must precede the one for "expected end of input", because "unexpected end of
    // input" contains those words. The comparison with the size also keeps the index into `text`
    // below in range.
    if (what.find("unexpected end of input") != std::string_view::npos || pe->byte > text.size())
      return Error(first_value ? "unexpected EOF" : "unexpected end of JSON input");
    // nlohmann counts bytes from 1, with 0 for an unknown position. The count refers to the text
    // the parser was given, so callers pass the prepared text and not their original.
    const size_t at = pe->byte == 0 ? 0 : pe->byte - 1;
    const auto c = static_cast<unsigned char>(text[at]);
    if (what.find("expected end of input") != std::string_view::npos)
      return Error("invalid character " + QuoteChar(c) + " after top-level value");
    return Error(fmt::format("invalid character {} at offset {}", QuoteChar(c), at));
  }
  // Number overflow and the like; drop nlohmann's "[json.exception.xxx] " tag.
  std::string what = e.what();
  // For example "[json.exception.out_of_range.406] number overflow parsing '1e999'" is cut down to
  // "number overflow parsing '1e999'".
  if (const auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
    what.erase(0, p + 2);
  return Error(what);
}

// Tests for the four blanks JSON allows; empty text counts as blank too.
bool OnlyBlanks(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Go's key folding for ASCII field names: ASCII letters in either case, plus the two non-ASCII
// runes that fold to ASCII letters (long s and the Kelvin sign).
bool FoldEqual(std::string_view key, std::string_view field) {
  // `i` moves by the size of the decoded rune and `j` by one byte, so `field` has to be ASCII
  // while `key` may be any UTF-8. A Kelvin sign takes three bytes of `key` against one 'k' of
  // `field`.
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    const auto [r, size] = DecodeRune(key.substr(i));
    const char f = static_cast<char>(std::tolower(static_cast<unsigned char>(field[j])));
    bool same;
    if (r < 0x80)
      same = std::tolower(static_cast<int>(r)) == f;
    else if (r == 0x17F)
      same = f == 's';
    else if (r == 0x212A)
      same = f == 'k';
    else
      same = false;
    if (!same) return false;
    i += size;
    ++j;
  }
  // Both sides must be used up, or "id" would match "ids".
  return i == key.size() && j == field.size();
}

// Days from 1970-01-01 to the given date in the Gregorian calendar, negative before it. Expects a
// valid month and day; ParseRFC3339 checks them first.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are moved down by 399 to round toward
  // the earlier era. January of year 0 becomes y = -1, which gives era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March, using the regular pattern of month lengths from March on: 1 March gives 0
  // and 1 January gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself: era 4 gives 584388, the day within the era is 135080, and the sum less
  // 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  // Checked ahead of the parser so that empty input gets this exact message; ParseFirstJson
  // answers the same input with "EOF".
  if (OnlyBlanks(text)) return fail("unexpected end of JSON input");
  std::string scratch;
  auto prepared = Prepare(text, scratch);
  if (!prepared) return std::unexpected(prepared.error());
  try {
    return json::parse(prepared->begin(), prepared->end());
  } catch (const json::exception& e) {
    return std::unexpected(ParseFailure(e, *prepared, false));
  }
}

Result<nlohmann::json> ParseFirstJson(std::string_view text) {
  if (OnlyBlanks(text)) return fail("EOF");
  std::string scratch;
  auto prepared = Prepare(text, scratch);
  if (!prepared) return std::unexpected(prepared.error());
  // The stream operator stops after the first value, whereas json::parse over a range would refuse
  // whatever follows it.
  std::istringstream in{std::string(*prepared)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return std::unexpected(ParseFailure(e, *prepared, true));
  }
  return j;
}

Result<system_clock::time_point> ParseRFC3339(std::string_view s) {
  const auto bad = [&] {
    return fail(
        fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", GoQuote(s)));
  };
  // Go reads the layout field by field: the hour may have one digit, every other number two
  // (the year four), and the offset may go up to 24:60.
  size_t pos = 0;
  const auto digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  // Takes at most `max_len` digits at `pos` and moves past them even when the length or range test
  // then fails. That does no harm, since the callers give up on the first false. For the hour,
  // "7:" stops after one digit and passes with a minimum of 1.
  const auto number = [&](size_t min_len, size_t max_len, int lo, int hi, int& out) {
    size_t len = 0;
    out = 0;
    while (len < max_len && digit(pos + len)) out = out * 10 + (s[pos + len++] - '0');
    pos += len;
    return len >= min_len && out >= lo && out <= hi;
  };
  const auto literal = [&](char c) { return pos < s.size() && s[pos++] == c; };
  int year, month, day, hour, min, sec;
  // The && chain evaluates left to right and each step advances `pos`, so the order of the terms
  // is the layout itself.
  if (!number(4, 4, 0, 9999, year) || !literal('-') || !number(2, 2, 1, 12, month) ||
      !literal('-') || !number(2, 2, 1, 31, day) || !literal('T') || !number(1, 2, 0, 23, hour) ||
      !literal(':') || !number(2, 2, 0, 59, min) || !literal(':') || !number(2, 2, 0, 59, sec))
    return bad();
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // The range tests above let any day up to 31 through; this catches days the month lacks, such as
  // 2023-02-30.
  if (!ymd.ok()) return bad();
  int64_t nanos = 0;
  // A separator without a digit after it is not consumed. It stays at the front of the zone text,
  // which then fails: "05.Z" leaves ".Z".
  if ((pos < s.size() && (s[pos] == '.' || s[pos] == ',')) && digit(pos + 1)) {
    int digits = 0;
    for (++pos; digit(pos); ++pos, ++digits)
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    // Pads to nanoseconds: ".5" is read as 5 with one digit, and eight more multiplications make
    // it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    // The fixed size of six is tested first, which makes the indexing of the sign and the colon
    // valid. `zone` was cut before `pos` moves past the sign, so it still shows the sign below.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return bad();
    int oh, om;
    ++pos;
    if (!number(2, 2, 0, 24, oh) || !literal(':') || !number(2, 2, 0, 60, om)) return bad();
    // "-03:30" gives (3 * 60 + 30) * 60 = 12600, negated. Subtracting the offset from local time
    // yields UTC, so 12:00-03:30 becomes 15:30.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  constexpr int64_t kYearOne = -62135596800;  // 0001-01-01T00:00:00Z
  // Must come before the range test, which year 1 would fail. The offset is already applied, so
  // 0001-01-01T01:00:00+01:00 gives ZeroTime as well.
  if (secs == kYearOne && nanos == 0) return ZeroTime;
  // The most whole seconds that fit in 64-bit nanoseconds, less one so that adding the fraction
  // cannot overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit)
    return fail(fmt::format("parsing time {}: year outside 1678..2261", GoQuote(s)));
  // On a clock with ticks coarser than a nanosecond the cast drops the extra digits.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

JsonObjectReader::JsonObjectReader(const json& value, std::string_view type_name)
    : JsonObjectReader(value, "", nullptr, type_name) {}

// Nested readers receive the root's error slot, while a root reader passes null and points
// `error_` at its own member. For a value that is not an object `object_` stays null, so later
// lookups find nothing and add no further errors.
JsonObjectReader::JsonObjectReader(const json& value, std::string path, std::optional<Error>* error,
                                   std::string_view type_name)
    : object_(value.is_object() ? &value : nullptr),
      path_(std::move(path)),
      error_(error ? error : &own_error_) {
  if (!value.is_object() && !value.is_null()) {
    Fail(Error(path_.empty()
                   ? fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                 KindName(value), type_name)
                   : fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                 KindName(value), path_, type_name)));
  }
}

// Later errors are dropped, so status() reports the one met first in reading order, not in
// document order.
void JsonObjectReader::Fail(Error err) {
  if (!*error_) *error_ = std::move(err);
}

Result<void> JsonObjectReader::status() const {
  if (*error_) return std::unexpected(**error_);
  return {};
}

// The exact key is looked up first; only then are the keys scanned with folding. The scan follows
// the sorted order of nlohmann's object map, so for "id" a document with "ID" and "Id" yields
// "ID". The pointer refers into the document and owns nothing.
const json* JsonObjectReader::Find(std::string_view key) const {
  if (!object_) return nullptr;
  const auto& obj = object_->get_ref<const json::object_t&>();
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &it->second;
  for (const auto& [k, v] : obj)
    if (FoldEqual(k, key)) return &v;
  return nullptr;
}

// True only for a key that is present with null; an absent key gives false. GetObject for optional
// records relies on this to reset on null but not on absence.
bool JsonObjectReader::IsNull(std::string_view key) const {
  const json* v = Find(key);
  return v && v->is_null();
}

const json* JsonObjectReader::Value(std::string_view key) const {
  const json* v = Find(key);
  return v && !v->is_null() ? v : nullptr;
}

std::string JsonObjectReader::FieldPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// Numbers are shown with their value, because they often fail by size or fraction rather than by
// kind: "cannot unmarshal number 1.5 into Go struct field id of type int64".
void JsonObjectReader::TypeError(std::string_view key, const json& v, std::string_view go_type) {
  std::string value = KindName(v);
  if (v.is_number()) {
    value += ' ';
    value += v.dump();
  }
  Fail(Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", value,
                         FieldPath(key), go_type)));
}

bool JsonObjectReader::Get(std::string_view key, std::string& out) {
  const json* v = Value(key);
  if (!v) return false;
  if (!v->is_string()) return TypeError(key, *v, "string"), false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool JsonObjectReader::Get(std::string_view key, bool& out) {
  const json* v = Value(key);
  if (!v) return false;
  if (!v->is_boolean()) return TypeError(key, *v, "bool"), false;
  out = v->get<bool>();
  return true;
}

namespace {

// Whole numbers only: Go refuses 1.0 or 1e3 for an integer field.
template <typename T>
std::optional<T> FitInteger(const json& v) {
  // The unsigned test must come first: is_number_integer() is true for unsigned values as well,
  // and reading one above the int64 range as int64 would change it. The parser stores whole
  // numbers without a sign as unsigned.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // For int32 the limit is 2147483647, so 2147483648 yields nullopt and the caller reports a
    // type error.
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // Split at compile time, because a signed limit comparison has no use for an unsigned target;
    // there a negative value simply falls through to nullopt.
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    } else if (i >= 0) {
      return static_cast<T>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

bool JsonObjectReader::Get(std::string_view key, int32_t& out) {
  const json* v = Value(key);
  if (!v) return false;
  const auto n = FitInteger<int32_t>(*v);
  if (!n) return TypeError(key, *v, "int32"), false;
  out = *n;
  return true;
}

bool JsonObjectReader::Get(std::string_view key, int64_t& out) {
  const json* v = Value(key);
  if (!v) return false;
  const auto n = FitInteger<int64_t>(*v);
  if (!n) return TypeError(key, *v, "int64"), false;
  out = *n;
  return true;
}

bool JsonObjectReader::Get(std::string_view key, uint64_t& out) {
  const json* v = Value(key);
  if (!v) return false;
  const auto n = FitInteger<uint64_t>(*v);
  if (!n) return TypeError(key, *v, "uint64"), false;
  out = *n;
  return true;
}

bool JsonObjectReader::Get(std::string_view key, double& out) {
  const json* v = Value(key);
  if (!v) return false;
  // Whole numbers are accepted too, so 5 reads as 5.0.
  if (!v->is_number()) return TypeError(key, *v, "float64"), false;
  out = v->get<double>();
  return true;
}

bool JsonObjectReader::Get(std::string_view key, system_clock::time_point& out) {
  const json* v = Value(key);
  if (!v) return false;
  // Uses Fail and not TypeError, so time errors carry no field path.
  if (!v->is_string()) return Fail(Error("Time.UnmarshalJSON: input is not a JSON string")), false;
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Fail(t.error()), false;
  out = *t;
  return true;
}

bool JsonObjectReader::Get(std::string_view key, std::optional<system_clock::time_point>& out) {
  const json* v = Value(key);
  if (!v) {
    // Value() returns nullptr for absent and null alike; Find() tells them apart, so an absent key
    // leaves `out` as it was.
    if (Find(key)) out.reset();  // null: Go sets the pointer to nil
    return false;
  }
  system_clock::time_point t;
  if (!Get(key, t)) return false;
  out = t;
  return true;
}

// Reads through the optional overload into a local. Null turns into an empty list, while a wrong
// type leaves `out` as it was, which is why null and success are tested together.
bool JsonObjectReader::Get(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  const json* raw = Find(key);
  if (!raw) return false;
  const bool ok = Get(key, list);
  if (raw->is_null() || ok) out = list.value_or(std::vector<std::string>{});
  return ok;
}

bool JsonObjectReader::Get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const json* raw = Find(key);
  if (!raw) return false;
  if (raw->is_null()) {
    out.reset();
    return false;
  }
  if (!raw->is_array()) return TypeError(key, *raw, "[]string"), false;
  // Sized up front with empty strings, so a null element is left as "" in its place. The list
  // reaches `out` after the loop, so a bad element leaves the caller's value unchanged.
  std::vector<std::string> list(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    const json& e = (*raw)[i];
    if (e.is_string())
      list[i] = e.get_ref<const std::string&>();
    else if (!e.is_null())
      return TypeError(key, e, "string"), false;
  }
  out = std::move(list);
  return true;
}

// Works like the list overload: null empties the map, a type error leaves it alone.
bool JsonObjectReader::Get(std::string_view key, std::map<std::string, std::string>& out) {
  std::optional<std::map<std::string, std::string>> m;
  const json* raw = Find(key);
  if (!raw) return false;
  const bool ok = Get(key, m);
  if (raw->is_null() || ok) out = m.value_or(std::map<std::string, std::string>{});
  return ok;
}

bool JsonObjectReader::Get(std::string_view key,
                           std::optional<std::map<std::string, std::string>>& out) {
  const json* raw = Find(key);
  if (!raw) return false;
  if (raw->is_null()) {
    out.reset();
    return false;
  }
  if (!raw->is_object()) return TypeError(key, *raw, "map[string]string"), false;
  std::map<std::string, std::string> m;
  // A null entry still creates its key, with an empty string, through m[k].
  for (const auto& [k, e] : raw->items()) {
    if (e.is_string())
      m[k] = e.get_ref<const std::string&>();
    else if (e.is_null())
      m[k];
    else
      return TypeError(key, e, "string"), false;
  }
  out = std::move(m);
  return true;
}

bool JsonObjectReader::GetObject(std::string_view key,
                                 const std::function<void(JsonObjectReader&)>& read,
                                 std::string_view type_name) {
  const json* v = Value(key);
  if (!v) return false;
  if (!v->is_object()) return TypeError(key, *v, type_name), false;
  // Passing `error_` on makes a failure inside the nested record show in the root's status(). The
  // return value does not reflect it: true means that an object was there and `read` ran.
  JsonObjectReader nested(*v, FieldPath(key), error_, type_name);
  read(nested);
  return true;
}

// Type-erased core of GetList, which supplies the callbacks that touch the vector. `resize` runs
// once before the first `each`, so an index given to `each` is valid; null calls `reset`, and an
// absent key calls nothing.
bool JsonObjectReader::GetRecords(std::string_view key, const std::function<void(size_t)>& resize,
                                  const std::function<void(size_t, JsonObjectReader&)>& each,
                                  const std::function<void()>& reset, std::string_view type_name) {
  const json* raw = Find(key);
  if (!raw) return false;
  if (raw->is_null()) {
    reset();
    return false;
  }
  if (!raw->is_array()) return TypeError(key, *raw, fmt::format("[]{}", type_name)), false;
  resize(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    // Elements use the path of the list without an index. A null element reads as an object
    // without keys, so `each` still runs and the fields it reads keep their initial values.
    JsonObjectReader element((*raw)[i], FieldPath(key), error_, type_name);
    each(i, element);
  }
  return true;
}

// The record may be partly filled when this returns an error, since reading goes on past a bad
// field.
Result<void> ReadObject(const json& value, const std::function<void(JsonObjectReader&)>& read,
                        std::string_view type_name) {
  JsonObjectReader r(value, type_name);
  read(r);
  return r.status();
}

Result<void> ReadRecordList(const json& value, const std::function<void(size_t)>& resize,
                            const std::function<void(size_t, JsonObjectReader&)>& each,
                            std::string_view type_name) {
  // Returns before any callback runs; the ReadList templates empty their output beforehand for
  // this case.
  if (value.is_null()) return {};
  if (!value.is_array())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type []{}", KindName(value),
                            type_name));
  resize(value.size());
  std::optional<Error> first;
  for (size_t i = 0; i < value.size(); ++i) {
    // Each element gets a root reader with its own error slot, so its field paths start at the
    // element. Reading continues after a failure, and the error of the earliest bad element is
    // kept.
    JsonObjectReader r(value[i], type_name);
    each(i, r);
    if (auto st = r.status(); !st && !first) first = st.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace tavelo::base
