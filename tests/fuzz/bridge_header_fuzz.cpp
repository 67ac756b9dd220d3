// The bridge header comes from any peer on a stream: any bytes parse or are too short, and
// the parse reads only the first 17.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dataplane/bridge/bridge_stream.h"

using namespace tavelo::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto h = parseBridgeHeader(bytes);
  if (h.has_value() != (size >= kBridgeHeaderBytes)) std::abort();
  if (!h) return 0;
  auto again = parseBridgeHeader(bytes.first(kBridgeHeaderBytes));
  if (!again || again->version != h->version || again->hash != h->hash) std::abort();
  if (h->version != data[0]) std::abort();
  return 0;
}
