// Small IP packets for tests and benchmarks of the packet paths: an IPv4 or IPv6 header
// (chosen by the address texts) with the protocol's first four payload bytes, so that the
// header helpers read protocol and ports.
//
//   auto p = testing::IPPacket("100.64.0.2", "8.8.8.8", 6, 40000, 443);
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"

namespace tavelo::testing {

// The address of a literal the test knows is valid.
inline base::IPAddr MeshAddr(std::string_view text) {
  auto ip = base::IPAddr::Parse(text);
  if (!ip) throw std::invalid_argument("MeshAddr: bad address");
  return *ip;
}

struct IPPacketOptions {
  int ihl = 5;         // IPv4 header length in 32-bit words (options are zeros)
  size_t payload = 4;  // payload bytes; the first 4 carry the ports (TCP, UDP, SCTP)
};

inline std::vector<uint8_t> IPPacket(std::string_view src, std::string_view dst, uint8_t proto,
                                     uint16_t sport = 0, uint16_t dport = 0,
                                     IPPacketOptions opt = {}) {
  auto s = base::IPAddr::Parse(src), d = base::IPAddr::Parse(dst);
  if (!s || !d || s->Is4() != d->Is4()) throw std::invalid_argument("IPPacket: bad addresses");
  std::vector<uint8_t> p;
  if (s->Is4()) {
    const size_t hl = size_t(opt.ihl) * 4;
    p.assign(hl, 0);
    p[0] = uint8_t(0x40 | opt.ihl);
    p[8] = 64;
    p[9] = proto;
    for (int i = 0; i < 4; i++) {
      p[12 + i] = s->bytes()[i];
      p[16 + i] = d->bytes()[i];
    }
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    p[6] = proto;
    p[7] = 64;
    for (int i = 0; i < 16; i++) {
      p[8 + i] = s->bytes()[i];
      p[24 + i] = d->bytes()[i];
    }
  }
  const size_t start = p.size();
  p.resize(start + opt.payload, 0);
  if (opt.payload >= 4) {
    p[start] = uint8_t(sport >> 8);
    p[start + 1] = uint8_t(sport);
    p[start + 2] = uint8_t(dport >> 8);
    p[start + 3] = uint8_t(dport);
  }
  const size_t total = p.size();
  if (s->Is4()) {
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
  } else {
    p[4] = uint8_t((total - 40) >> 8);
    p[5] = uint8_t(total - 40);
  }
  return p;
}

}  // namespace tavelo::testing
