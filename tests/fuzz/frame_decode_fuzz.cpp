// Frames arrive in every datagram: decoding must take any bytes, the copying and in-place
// forms must agree, and whatever decodes must encode back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "dataplane/wire/codec.h"

using namespace tavelo::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Codec codec = *NewCodec(65537);  // large enough to re-encode any frame
  std::span<const uint8_t> in(data, size);
  auto copied = codec.Decode(in);
  PacketBuffer buf;
  buf.Assign(in);
  auto inplace = codec.Decode(buf);
  if (copied.has_value() != inplace.has_value()) std::abort();
  if (!copied) return 0;
  if (!std::equal(copied->begin(), copied->end(), buf.data().begin(), buf.data().end()))
    std::abort();
  auto again = codec.Encode(*copied);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  return 0;
}
