// Gateway key lines come from the coordinator and the pin file from disk: a line that parses
// must give back a key whose line form parses to the same blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/ssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = tavelo::ssh::ParseAuthorizedKey(text);
  if (!key) return 0;
  auto again = tavelo::ssh::ParseAuthorizedKey(tavelo::ssh::AuthorizedKeyLine(*key));
  if (!again || again->blob != key->blob) std::abort();
  return 0;
}
