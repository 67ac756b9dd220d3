// Helpers shared by the writers and readers of the coordinator records: the optional-key rules
// of the wire form on top of the Go-rules JSON writer. Internal to the control subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"
#include "control/record_time.h"

namespace tavelo::control::record_json {

class ObjectWriter {
 public:
  explicit ObjectWriter(base::JsonWriter& w) : w_(w) { w_.BeginObject(); }
  ~ObjectWriter() { w_.EndObject(); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void Str(std::string_view key, std::string_view v) { w_.Key(key).String(v); }
  void OptStr(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Bool(std::string_view key, bool v) { w_.Key(key).Bool(v); }
  void OptBool(std::string_view key, bool v) {
    if (v) Bool(key, v);
  }
  void Int(std::string_view key, int64_t v) { w_.Key(key).Int(v); }
  void OptInt(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  // Times are always written, optional or not.
  void Time(std::string_view key, control::Time t) { w_.Key(key).Time(t); }
  void OptTime(std::string_view key, const std::optional<control::Time>& t) {
    if (t) Time(key, *t);
  }
  // A list that is written as null when absent.
  void Strings(std::string_view key, const std::optional<std::vector<std::string>>& v) {
    w_.Key(key);
    if (!v) {
      w_.Null();
      return;
    }
    WriteStrings(*v);
  }
  // An optional list: left out when empty.
  void OptStrings(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w_.Key(key);
    WriteStrings(v);
  }
  void OptMap(std::string_view key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    w_.Key(key).BeginObject();
    for (const auto& [k, v] : m) w_.Key(k).String(v);
    w_.EndObject();
  }
  // A nested value written by `write`, which receives the writer positioned after the key.
  template <typename F>
  void Nested(std::string_view key, F&& write) {
    w_.Key(key);
    write(w_);
  }
  template <typename T, typename F>
  void List(std::string_view key, const std::optional<std::vector<T>>& v, F&& write_one) {
    w_.Key(key);
    if (!v) {
      w_.Null();
      return;
    }
    WriteList(*v, write_one);
  }
  template <typename T, typename F>
  void OptList(std::string_view key, const std::vector<T>& v, F&& write_one) {
    if (v.empty()) return;
    w_.Key(key);
    WriteList(v, write_one);
  }

 private:
  void WriteStrings(const std::vector<std::string>& v) {
    w_.BeginArray();
    for (const auto& s : v) w_.String(s);
    w_.EndArray();
  }
  template <typename T, typename F>
  void WriteList(const std::vector<T>& v, F&& write_one) {
    w_.BeginArray();
    for (const auto& item : v) write_one(w_, item);
    w_.EndArray();
  }

  base::JsonWriter& w_;
};

}  // namespace tavelo::control::record_json
