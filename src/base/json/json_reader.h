// Decoding coordinator replies and local JSON files with the rules of Go's encoding/json:
// keys matched without regard to letter case (an exact match wins), unknown keys ignored,
// null leaving a field at its zero value, a wrong JSON type or a number too wide for its field
// failing the whole decode, invalid UTF-8 in strings read as U+FFFD. Parsing is nlohmann's;
// callers that only decode records never need its full header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

// The whole text as one JSON value with only blanks after it (json.Unmarshal). Errors read
// like Go's: "unexpected end of JSON input", "invalid character 'x' after top-level value".
Result<nlohmann::json> ParseJson(std::string_view text);
// The first JSON value of the text; what follows it is not looked at (json.Decoder, as a
// reply body is read). Empty or blank text fails with "EOF", a cut-off value with
// "unexpected EOF".
Result<nlohmann::json> ParseFirstJson(std::string_view text);

// RFC 3339 as Go's time.Time reads it from JSON: "2006-01-02T15:04:05Z07:00" with an optional
// fraction (digits past nine ignored), and Go's leniencies (a one-digit hour, a comma before
// the fraction, offsets up to 24:60). The first instant of year 1 gives ZeroTime; other
// instants outside 1678..2261 do not fit and fail.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// Reads the fields of one JSON object into a record. Every Get leaves `out` unchanged when the
// key is absent or JSON null (lists, maps and optional records are reset, as Go sets them
// nil), fills it when the value fits, and otherwise records the error and leaves `out`
// unchanged; decoding goes on and status() returns the first error, as Go's decoder does.
// Get returns whether the key was present with a usable value. Time fields of a fresh record
// start at ZeroTime, Go's zero time.
//
//   JsonObjectReader r(json);
//   r.Get("id", rec.id);
//   r.GetObject("auto_update", rec.auto_update, ReadAutoUpdate);
//   if (auto st = r.status(); !st) return st;
class JsonObjectReader {
 public:
  // `value` must outlive the reader. JSON null reads as an object without keys; any other
  // non-object is a type error against `type_name` (the record's name, for messages).
  explicit JsonObjectReader(const nlohmann::json& value, std::string_view type_name = "object");
  JsonObjectReader(const JsonObjectReader&) = delete;
  JsonObjectReader& operator=(const JsonObjectReader&) = delete;

  // The value under `key` by Go's matching, or nullptr.
  const nlohmann::json* Find(std::string_view key) const;

  bool Get(std::string_view key, std::string& out);
  bool Get(std::string_view key, bool& out);
  bool Get(std::string_view key, int32_t& out);
  bool Get(std::string_view key, int64_t& out);
  bool Get(std::string_view key, uint64_t& out);
  bool Get(std::string_view key, double& out);
  bool Get(std::string_view key, std::chrono::system_clock::time_point& out);
  bool Get(std::string_view key, std::optional<std::chrono::system_clock::time_point>& out);
  bool Get(std::string_view key, std::vector<std::string>& out);
  bool Get(std::string_view key, std::optional<std::vector<std::string>>& out);
  bool Get(std::string_view key, std::map<std::string, std::string>& out);
  bool Get(std::string_view key, std::optional<std::map<std::string, std::string>>& out);

  // A nested record: `read` fills it from a reader over the nested object (which shares this
  // reader's error). Null or absent: `read` is not called.
  bool GetObject(std::string_view key, const std::function<void(JsonObjectReader&)>& read,
                 std::string_view type_name = "object");
  template <typename T, typename F>
  bool GetObject(std::string_view key, std::optional<T>& out, F&& read,
                 std::string_view type_name = "object") {
    if (IsNull(key)) {
      out.reset();  // Go sets the pointer to nil
      return false;
    }
    return GetObject(
        key, [&](JsonObjectReader& r) { read(r, out.emplace()); }, type_name);
  }

  // A list of records: null resets `out`, an array replaces it element by element.
  template <typename T, typename F>
  bool GetList(std::string_view key, std::vector<T>& out, F&& read,
               std::string_view type_name = "object") {
    return GetRecords(
        key, [&](size_t n) { out.assign(n, T{}); },
        [&](size_t i, JsonObjectReader& r) { read(r, out[i]); }, [&] { out.clear(); }, type_name);
  }
  template <typename T, typename F>
  bool GetList(std::string_view key, std::optional<std::vector<T>>& out, F&& read,
               std::string_view type_name = "object") {
    return GetRecords(
        key, [&](size_t n) { out.emplace(n, T{}); },
        [&](size_t i, JsonObjectReader& r) { read(r, (*out)[i]); }, [&] { out.reset(); },
        type_name);
  }

  // Records `err` unless an earlier error is kept; for checks of the caller's own.
  void Fail(Error err);
  // The first error of this reader and every reader nested in it.
  Result<void> status() const;

 private:
  JsonObjectReader(const nlohmann::json& value, std::string path, std::optional<Error>* error,
                   std::string_view type_name);
  bool GetRecords(std::string_view key, const std::function<void(size_t)>& resize,
                  const std::function<void(size_t, JsonObjectReader&)>& each,
                  const std::function<void()>& reset, std::string_view type_name);
  bool IsNull(std::string_view key) const;
  // The value under `key`, or nullptr when it is absent or null.
  const nlohmann::json* Value(std::string_view key) const;
  std::string FieldPath(std::string_view key) const;
  void TypeError(std::string_view key, const nlohmann::json& v, std::string_view go_type);

  const nlohmann::json* object_;  // nullptr when the value was null or not an object
  std::string path_;              // dotted path of this object from the root, "" at the root
  std::optional<Error> own_error_;
  std::optional<Error>* error_;  // the root's first error
};

// Decodes `value` as one record; the first field error, if any.
Result<void> ReadObject(const nlohmann::json& value,
                        const std::function<void(JsonObjectReader&)>& read,
                        std::string_view type_name = "object");

// Decodes a top-level JSON array of records; null gives no list.
Result<void> ReadRecordList(const nlohmann::json& value, const std::function<void(size_t)>& resize,
                            const std::function<void(size_t, JsonObjectReader&)>& each,
                            std::string_view type_name = "object");
template <typename T, typename F>
Result<void> ReadList(const nlohmann::json& value, std::vector<T>& out, F&& read,
                      std::string_view type_name = "object") {
  out.clear();
  return ReadRecordList(
      value, [&](size_t n) { out.assign(n, T{}); },
      [&](size_t i, JsonObjectReader& r) { read(r, out[i]); }, type_name);
}
template <typename T, typename F>
Result<void> ReadList(const nlohmann::json& value, std::optional<std::vector<T>>& out, F&& read,
                      std::string_view type_name = "object") {
  out.reset();
  return ReadRecordList(
      value, [&](size_t n) { out.emplace(n, T{}); },
      [&](size_t i, JsonObjectReader& r) { read(r, (*out)[i]); }, type_name);
}

}  // namespace tavelo::base
