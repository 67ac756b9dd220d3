// Relay datagram envelopes are read by relays from any node: parsing must take any bytes,
// and whatever parses must wrap back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "dataplane/wire/codec.h"

using namespace tavelo::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto parsed = ParseRelayDatagram(in);
  if (!parsed) return 0;
  auto again = WrapDatagram(parsed->target_peer_id, parsed->payload);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  PacketBuffer buf;
  buf.Assign(parsed->payload);
  if (!WrapDatagram(parsed->target_peer_id, buf) ||
      !std::equal(buf.data().begin(), buf.data().end(), in.begin(), in.end()))
    std::abort();
  return 0;
}
