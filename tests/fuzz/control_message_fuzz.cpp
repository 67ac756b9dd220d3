// Control messages come from any peer or relay on a stream: decoding must take any bytes, and
// a message complete in the first bytes of a stream must not change when more bytes follow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dataplane/conn/stream_dispatch.h"

using namespace tavelo::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = decodeControlMessage(text, false);
  if (!whole) std::abort();  // with nothing more to come there is always an answer
  for (size_t cut = 0; cut <= size; cut += 1 + size / 16) {
    auto early = decodeControlMessage(text.substr(0, cut), true);
    if (!early || !*early) continue;
    if (!*whole || (*whole)->type != (**early).type || (*whole)->target != (**early).target) {
      std::abort();
    }
  }
  return 0;
}
