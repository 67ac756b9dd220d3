// The XDP ACL's rule entries come from the coordinator's ACL rules: whatever their texts
// hold, the build either fails with an error or gives entries the program can use (each
// mask contiguous, each address inside its mask, each port range in order).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "access/xdp_acl_controller.h"
#include "base/text.h"

using namespace tavelo;

namespace {

bool Contiguous(const uint8_t m[4]) {
  uint32_t v = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
  return (~v & (~v + 1)) == 0;  // ones, then zeros
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  for (std::string_view l : base::Split(text, '\n')) f.emplace_back(l);
  f.resize(std::max<size_t>(f.size(), 5));
  control::ACLRule r;
  r.action = f[0];
  r.protocol = f[1];
  r.source = f[2];
  r.destination = f[3];
  r.ports = f[4];
  auto built = access::xdpacl::buildEntries(std::vector{r});
  if (!built) return 0;
  for (const auto& e : *built) {
    if (e.PortStart > e.PortEnd) __builtin_trap();
    if (e.Action > 1 || e.Pad != 0) __builtin_trap();
    if (!Contiguous(e.SrcMask) || !Contiguous(e.DstMask)) __builtin_trap();
    for (int i = 0; i < 4; ++i) {
      if ((e.SrcIP[i] & ~e.SrcMask[i]) != 0 || (e.DstIP[i] & ~e.DstMask[i]) != 0) __builtin_trap();
    }
  }
  for (const auto& pr : access::xdpacl::parsePortRanges(text)) {
    if (pr.start == 0 || pr.start > pr.end) __builtin_trap();
  }
  return 0;
}
