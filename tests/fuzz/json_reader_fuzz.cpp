// Coordinator replies and local JSON files are outside input: parse them both ways, decode a
// record from whatever came out, and check that writing the parsed value back gives text that
// parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace {

using nlohmann::json;
using tavelo::base::JsonObjectReader;
using tavelo::base::JsonWriter;

// Recurses as deep as the value is nested. Containers need their Begin and End calls paired, and
// an object member needs its Key before its value.
void Write(JsonWriter& w, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        Write(w, e);
      }
      w.EndObject();
      break;
    case json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) Write(w, e);
      w.EndArray();
      break;
    case json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    // The library keeps parsed negative integers as signed and the others as unsigned, so the two
    // need separate calls: 18446744073709551615 does not fit an int64_t.
    case json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
  }
}

// Each top-level Get has a different target type, so one input can reach many conversions. The
// results are not used, and the scalars start uninitialised: a check added here must give them
// values first.
void ReadRecord(JsonObjectReader& r) {
  std::string s;
  bool b;
  int32_t i32;
  int64_t i64;
  uint64_t u64;
  double d;
  std::chrono::system_clock::time_point t;
  std::optional<std::vector<std::string>> list;
  std::map<std::string, std::string> m;
  r.Get("id", s);
  r.Get("enabled", b);
  r.Get("port", i32);
  r.Get("version", i64);
  r.Get("bytes", u64);
  r.Get("ratio", d);
  r.Get("updated_at", t);
  r.Get("endpoints", list);
  r.Get("params", m);
  r.GetObject("nested", [](JsonObjectReader& n) {
    std::string name;
    n.Get("name", name);
  });
  std::vector<int32_t> items;
  r.GetList("items", items, [](JsonObjectReader& e, int32_t& out) { e.Get("port", out); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavelo::base::ParseFirstJson(text);
  auto parsed = tavelo::base::ParseJson(text);
  if (!parsed) return 0;
  // The parsed value may also be an array, a scalar or null, so the reader is tried on top levels
  // that are not objects.
  JsonObjectReader reader(*parsed);
  ReadRecord(reader);
  (void)reader.status();

  JsonWriter w;
  Write(w, *parsed);
  auto again = tavelo::base::ParseJson(w.Take());
  // Compares values, not text: if 2.0 were written as 2 it would come back as an integer and still
  // be equal, because the library compares numbers across its number types.
  if (!again || *again != *parsed) std::abort();
  return 0;
}
