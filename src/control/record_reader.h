// Reads one coordinator record out of a parsed JSON value by Go's decoding rules: unknown keys
// ignored, key names matched regardless of case (an exact match wins), null leaves the zero
// value, a wrong JSON type or a number too wide for its field fails the whole record (the
// first such error is kept and the rest of the record is still read, as Go does). Internal to
// the control subsystem; include only from .cpp files (it pulls in nlohmann/json.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/record_time.h"
#include "core/result.h"

namespace tavelo::control::record_json {

class RecordReader {
 public:
  // `record` names the record in error texts ("HeartbeatResponse").
  RecordReader(const nlohmann::json& j, std::string_view record);

  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int32_t& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, Time& out);
  void Get(std::string_view key, std::optional<Time>& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  void Get(std::string_view key, std::optional<std::vector<std::string>>& out);
  void Get(std::string_view key, std::map<std::string, std::string>& out);

  // Nested records and lists of records, read with the record's own FromJson.
  template <typename T>
  void GetRecord(std::string_view key, std::optional<T>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    T rec{};
    Keep(FromJson(*v, rec));
    out = std::move(rec);
  }
  template <typename T>
  void GetList(std::string_view key, std::vector<T>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    ReadList(key, *v, out);
  }
  template <typename T>
  void GetList(std::string_view key, std::optional<std::vector<T>>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    out.emplace();
    ReadList(key, *v, *out);
  }

  // The outcome: the first error met, if any.
  Result<void> Done() const;

 private:
  const nlohmann::json* Find(std::string_view key) const;
  void TypeError(const nlohmann::json& v, std::string_view key, std::string_view go_type);
  void Keep(const Result<void>& r);
  template <typename T>
  void ReadList(std::string_view key, const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return TypeError(v, key, "[]object");
    out.clear();
    for (const auto& item : v) {
      T rec{};
      if (!item.is_null()) Keep(FromJson(item, rec));
      out.push_back(std::move(rec));
    }
  }

  const nlohmann::json* obj_ = nullptr;  // null when the value was JSON null
  std::string record_;
  std::optional<Error> error_;
};

// The JSON type name Go uses in its errors ("string", "number", "object", ...).
std::string_view GoJsonTypeName(const nlohmann::json& v);

// Parses RFC 3339 text as Go's time.Time does; year 1, January 1 at midnight UTC gives
// kZeroTime.
Result<Time> ParseRFC3339(std::string_view text);

// Reads a JSON value that must be an array (or null) of records.
template <typename T>
Result<void> ListFromJson(const nlohmann::json& j, std::vector<T>& out, std::string_view what) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) {
    return fail("json: cannot unmarshal " + std::string(GoJsonTypeName(j)) +
                " into Go value of type []" + std::string(what));
  }
  for (const auto& item : j) {
    T rec{};
    if (!item.is_null()) {
      if (auto r = FromJson(item, rec); !r) return r;
    }
    out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace tavelo::control::record_json
