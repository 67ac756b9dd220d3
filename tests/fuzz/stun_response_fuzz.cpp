// STUN Binding responses come from the network (any server, or anyone who can reach the
// probe's socket): parsing must take any bytes. The transaction id is taken from the input
// itself so that the fuzzer reaches the attribute walk; a parsed address must be dotted IPv4.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/net/ip_addr.h"
#include "routing/stun_prober.h"

using namespace tavelo::routing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  StunTransactionID tid{};
  if (size >= stunHeaderLen) std::copy(in.begin() + 8, in.begin() + 20, tid.begin());
  auto parsed = parseStunBindingResponse(in, tid);
  if (parsed) {
    auto ip = tavelo::base::IPAddr::Parse(parsed->ip);
    if (!ip || !ip->Is4()) std::abort();
  }
  return 0;
}
