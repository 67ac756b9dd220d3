// Any bytes a component logs or sends must come out as valid JSON that reads back as the same
// text (invalid UTF-8 aside), and any double as digits that read back as the same double.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/go_utf8.h"
#include "base/json/gofmt.h"
#include "base/json/json_writer.h"

namespace {

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [r, size] = tavelo::base::DecodeRune(s);
    if (r == tavelo::base::kRuneError && size == 1) return false;
    s.remove_prefix(size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  tavelo::base::AppendJsonString(quoted, text);
  const auto decoded = nlohmann::json::parse(quoted, nullptr, false);
  if (!decoded.is_string()) std::abort();
  if (ValidUTF8(text) && decoded.get<std::string>() != text) std::abort();
  if (quoted.find_first_of("<>&") != std::string::npos) std::abort();

  const std::string go = tavelo::base::GoQuote(text);
  if (go.size() < 2 || go.front() != '"' || go.back() != '"' || !ValidUTF8(go)) std::abort();

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    std::string digits;
    if (tavelo::base::AppendJsonDouble(digits, v)) {
      if (std::strtod(digits.c_str(), nullptr) != v) std::abort();
      if (!nlohmann::json::accept(digits)) std::abort();
    }
  }
  return 0;
}
