// The installer's compatibility report is a file other software writes: decode it, and check
// that the normalised report, written and read again, normalises to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json_writer.h"
#include "core/capabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = tavelo::core::parseAgentCompatibilityReport(text);
  if (!report) return 0;
  tavelo::base::JsonWriter w;
  tavelo::core::WriteJson(w, *report);
  const std::string written = w.Take();
  auto again = tavelo::core::parseAgentCompatibilityReport(written);
  if (!again) std::abort();
  tavelo::base::JsonWriter w2;
  tavelo::core::WriteJson(w2, *again);
  if (w2.Take() != written) std::abort();
  tavelo::core::agentCompatibilityWarning(report);
  return 0;
}
