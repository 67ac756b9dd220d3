// Streaming JSON writer with the output rules of Go's encoding/json, so that records sent to
// the coordinator and log lines read exactly as the Go side writes them: keys where the caller
// puts them, HTML-safe string escapes, Go's float and time forms. Used by the logger and by
// every coordinator record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

// Go's zero time (the first instant of year 1, UTC) lies outside a nanosecond time_point's
// range; this value stands for it and is written as "0001-01-01T00:00:00Z".
inline constexpr std::chrono::system_clock::time_point ZeroTime =
    std::chrono::system_clock::time_point::min();

// Appends `s` as a JSON string: ", \ and control characters escaped (\b \f \n \r \t, else
// \u00XX), <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 as escapes, and each
// invalid UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a finite double in Go's JSON form: shortest round-trip digits, exponent notation
// only below 1e-6 or from 1e21 on (1e-7, 1e+21). Returns false, appending nothing, for NaN
// and the infinities, which JSON cannot hold.
bool AppendJsonDouble(std::string& out, double v);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros (and a bare point)
// dropped: "2024-05-01T10:00:00.25Z". ZeroTime gives "0001-01-01T00:00:00Z".
void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Inside an object: the next value belongs to this key.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // NaN and the infinities cannot be encoded: they make the whole document fail (see ok()),
  // as Go's encoder refuses them.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Time(std::chrono::system_clock::time_point t);
  // A value that is already valid JSON text, copied unchanged.
  JsonWriter& RawValue(std::string_view json);

  // False once a value could not be encoded; error() says which.
  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

  // The document so far; the writer starts afresh.
  std::string Take();
  // The document, or the first encoding error ("json: unsupported value: NaN").
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);

  std::string out_;
  // One entry per open container: whether it already holds a value.
  std::vector<bool> has_value_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Re-lays compact JSON text (as the writer gives it) the way Go's json.Indent does: each
// member and element on its own line, nested by `indent`, ": " after keys, empty objects and
// arrays as {} and [], no line break at the end. String contents are left untouched.
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace tavelo::base
