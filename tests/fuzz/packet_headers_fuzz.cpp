// The header helpers read every packet from the TUN device and every opened envelope: they
// must take any bytes and agree with each other about what they read.
#include <cstdint>
#include <cstdlib>

#include "base/net/packet_headers.h"

using namespace tavelo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto dst = destinationIP(in);
  auto src = extractSourceIP(in);
  auto summary = parseObservationPacket(in);
  // Whatever the helpers read, the addresses agree.
  if (dst.has_value() != src.has_value()) std::abort();
  if (summary) {
    if (!dst || !(summary->dst == *dst) || !(summary->src == *src)) std::abort();
    if (summary->dstPort != 0 && summary->proto != 6 && summary->proto != 17) std::abort();
  }
  (void)protocolName(summary ? summary->proto : 0);
  return 0;
}
