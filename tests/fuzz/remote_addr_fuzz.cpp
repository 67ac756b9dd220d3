// Peer addresses and the /metrics allow-list are read from text the agent does not control.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/api/http_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto ip = tavelo::core::ExtractRemoteIP(text);
  // What comes out is a plain address that reads back as itself.
  if (ip && tavelo::core::ExtractRemoteIP(*ip) != ip) __builtin_trap();
  (void)tavelo::core::IsLoopbackRemote(text);
  auto guard = tavelo::core::ProtectMetricsWithIPAllowlist(
      [](tavelo::base::ResponseWriter&, tavelo::base::HttpRequest&) {}, "", false, {text});
  (void)guard;
  return 0;
}
