// Endpoints are advertised by peers: any text reaches the classification.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net/ip_addr.h"
#include "routing/endpoint_class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::vector<tavelo::base::IPPrefix> local = {
      *tavelo::base::IPPrefix::Parse("10.0.0.0/8"), *tavelo::base::IPPrefix::Parse("fe80::/64"),
      tavelo::base::IPPrefix{}};
  const auto cls = tavelo::routing::ClassifyEndpointAddress(text, local);
  if (static_cast<int>(cls) < 0 || static_cast<int>(cls) > 4) __builtin_trap();
  // Local prefixes only ever move a private address onto the link.
  using namespace tavelo::routing;
  const auto bare = ClassifyEndpointAddress(text, {});
  if (bare != EndpointClassPrivateOffLink && cls != bare) __builtin_trap();
  if (bare == EndpointClassPrivateOffLink && cls != bare && cls != EndpointClassPrivateOnLink)
    __builtin_trap();
  return 0;
}
