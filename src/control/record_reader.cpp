/*
 * Copies the members of one parsed JSON object into typed fields, following the conventions of
 * Go's JSON decoder. A caller builds a reader on the object, calls Get for each field and finally
 * asks Done. Missing and null members leave the target as it was, so defaults set beforehand
 * survive. The first error is kept and later calls still run, so targets may be partly filled when
 * Done reports a failure. ParseRFC3339 serves the time fields and can be used alone.
 */
#include "control/record_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

namespace tavelo::control::record_json {

namespace {

// Folds case byte by byte with tolower, so names of different byte length never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The number's text as it appeared, for "cannot unmarshal number 1.5 into ..." errors.
std::string NumberText(const nlohmann::json& v) { return v.dump(); }

}  // namespace

// These words go into error texts and follow Go's naming, such as "bool". The default branch
// gathers the library's separate signed, unsigned and floating number kinds under one word.
std::string_view GoJsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Keeps a pointer to the object and no copy, so `j` must outlive the reader. A null reads as an
// object without members and is no error; other non-objects set the error at once, and each later
// lookup then finds nothing.
RecordReader::RecordReader(const nlohmann::json& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    error_ = Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                               GoJsonTypeName(j), record));
  }
}

const nlohmann::json* RecordReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  // The exact spelling is tried first, so with both "Name" and "name" present the key "name" gets
  // its own value. The scan after it takes the first match in the object's iteration order.
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  for (auto it = obj_->begin(); it != obj_->end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

void RecordReader::TypeError(const nlohmann::json& v, std::string_view key,
                             std::string_view go_type) {
  // An earlier error stands, so the report names the first bad field in the order of the Get
  // calls, not in the order of the text.
  if (error_) return;
  std::string what(GoJsonTypeName(v));
  if (v.is_number()) what += " " + NumberText(v);
  error_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                             what, record_, key, go_type));
}

// Brings errors made elsewhere, such as a failed time parse, under the same first-error rule.
void RecordReader::Keep(const Result<void>& r) {
  if (!r && !error_) error_ = r.error();
}

Result<void> RecordReader::Done() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void RecordReader::Get(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get<std::string>();
}

void RecordReader::Get(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
}

namespace {

// An integer JSON number within [lo, hi]; floats (1.0 included) never fit an integer field.
template <typename T>
bool FitsInteger(const nlohmann::json& v, T& out) {
  // Must be tested before the signed case, because the library's is_number_integer is true for
  // unsigned values too. Read as int64_t, 9223372036854775808 would turn negative; compared
  // unsigned, it is refused. For int32_t, 2147483647 fits and 2147483648 doesn't.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

}  // namespace

void RecordReader::Get(std::string_view key, int32_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  // A fraction or a value out of range is reported as a type error with its number, for example
  // "number 1.5", and `out` stays unchanged.
  if (!v->is_number() || !FitsInteger(*v, out)) return TypeError(*v, key, "int32");
}

void RecordReader::Get(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number() || !FitsInteger(*v, out)) return TypeError(*v, key, "int64");
}

void RecordReader::Get(std::string_view key, Time& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(*v, key, "time.Time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Keep(std::unexpected(t.error()));
  out = *t;
}

void RecordReader::Get(std::string_view key, std::optional<Time>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  Time t = kZeroTime;
  Get(key, t);
  // The check covers errors from earlier fields as well, so after one of those even a valid time
  // is not stored.
  if (!error_) out = t;
}

void RecordReader::Get(std::string_view key, std::vector<std::string>& out) {
  // The optional tells an absent list from an empty one: absent or null keeps `out`, while []
  // clears it.
  std::optional<std::vector<std::string>> list;
  Get(key, list);
  if (list) out = std::move(*list);
}

void RecordReader::Get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  // Filled apart from `out`, so a wrong element leaves the target untouched. A null element
  // becomes an empty string, so positions are kept.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return TypeError(item, key, "string");
    }
  }
  out = std::move(list);
}

void RecordReader::Get(std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return TypeError(*v, key, "map[string]string");
  // Entries go straight into `out`: existing keys are overwritten, others remain, and those stored
  // before a wrong value stay.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return TypeError(*it, key, "string");
    }
  }
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("parsing time \"{}\": {}", text, why));
  };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index and keeps the later ones in bounds. The
  // least valid length is 20: 19 characters of date and time plus a zone letter.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return bad("not RFC 3339");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000
      // nanoseconds. After nine digits the scale is 0, so further digits are accepted but dropped.
      if (scale > 0) nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("not RFC 3339");
  }
  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad("not RFC 3339");
    }
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds. The sign, two digit pairs and colon
    // make up the 6 characters skipped next.
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("not RFC 3339");
  }
  if (pos != text.size()) return bad("extra text");
  // A seconds value of 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
    return bad("out of range");
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Checks the day against its month and year: 29 February passes in 2024 and fails in 2023.
  if (!ymd.ok()) return bad("day out of range");
  // Go's zero time lies outside the range accepted below, so it must be recognised first. Only the
  // exact instant written with a zero offset qualifies.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset_seconds == 0) {
    return kZeroTime;
  }
  // A nanosecond time_point holds the years 1678 to 2262.
  if (year < 1678 || year > 2261) return bad("year outside the supported range");
  // Subtracting the offset turns local time into UTC: 12:00:00+02:00 becomes 10:00:00.
  auto tp =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset_seconds);
  return time_point_cast<system_clock::duration>(tp) + nanoseconds(nanos);
}

}  // namespace tavelo::control::record_json
