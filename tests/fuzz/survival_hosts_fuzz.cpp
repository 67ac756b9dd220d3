// Peers' endpoints and relay addresses come from the coordinator and other nodes; whatever
// they hold, only plain addresses may reach the exposure table's nft script.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "access/exposure_runtime.h"
#include "base/text.h"

using namespace tavelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::string_view l : base::Split(text, '\n')) lines.emplace_back(l);
  core::Config cfg;
  cfg.CoordinatorURL = lines.empty() ? "" : lines[0];
  cfg.RelayAddrs = text;
  access::exposureSurvivalSources src;
  src.resolvConfs = {};
  src.peerEndpoints = [&] { return lines; };
  // No real look-ups: a name "resolves" to nothing.
  access::survivalResolver resolver(std::chrono::milliseconds(100),
                                    [](const std::string&) { return std::vector<base::IPAddr>{}; });
  const auto got = access::exposureSurvivalIPs({}, cfg, src, resolver);
  for (const auto* list : {&got.ipv4, &got.ipv6}) {
    for (const auto& ip : *list) {
      auto parsed = base::IPAddr::Parse(ip);
      if (!parsed || parsed->ToString() != ip) __builtin_trap();
    }
  }
  (void)access::parseDefaultRouteInterface(text);
  for (const auto& l : lines) (void)access::hostFromURLOrEndpoint(l);
  return 0;
}
