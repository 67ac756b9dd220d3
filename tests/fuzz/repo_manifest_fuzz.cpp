// The repository manifest as the self-update reads it (from the repository or its cache file),
// and the update state file it reads at start. Whatever the bytes, a target that comes out
// names an https package and a 64-hex-digit digest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/repo_manifest.h"
#include "update/update_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto target = tavelo::update::TargetFromManifest(body, "https://repo.test/mesh/version.json");
  if (target) {
    if (target->Version.empty() || !target->URL.starts_with("https://") ||
        target->SHA256.size() != 64)
      std::abort();
  }
  if (auto st = tavelo::update::ParsePersistedState(body)) {
    // What was read writes back to a file that reads the same.
    auto again = tavelo::update::ParsePersistedState(tavelo::update::ToJson(*st));
    if (!again || again->state != st->state || again->to_version != st->to_version ||
        again->last_apply_attempt != st->last_apply_attempt)
      std::abort();
  }
  return 0;
}
