// The command-results cache file is read back at every start and may have been cut short or
// edited: decode it, and check that a decoded cache survives a write and a second read
// unchanged (which also runs the indenting writer over whatever texts it held).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/command_result_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = tavelo::control::DecodeCommandResultCache(text);
  if (!entries) return 0;
  const std::string written = tavelo::control::EncodeCommandResultCache(*entries);
  auto again = tavelo::control::DecodeCommandResultCache(written);
  if (!again || tavelo::control::EncodeCommandResultCache(*again) != written) std::abort();
  return 0;
}
