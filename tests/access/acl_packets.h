// IP packets for the ACL tests: just the headers the verdict reads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"

namespace tavelo::access::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kICMP = 1;
inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;
inline constexpr uint8_t kGRE = 47;
inline constexpr uint8_t kICMPv6 = 58;

// An IPv4 packet when both addresses are IPv4, else IPv6 (an IPv4 address then written in
// its mapped form), with a transport header of 8 bytes carrying `port` as destination port.
inline Bytes Packet(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto,
                    uint16_t port = 0) {
  const Bytes transport = {0x9c, 0x40, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0};
  Bytes p;
  if (src.Unmap().Is4() && dst.Unmap().Is4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    p[9] = proto;
    auto s = src.Unmap().As4(), d = dst.Unmap().As4();
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    p[6] = proto;
    auto put = [&](const base::IPAddr& a, size_t at) {
      std::array<uint8_t, 16> b{};
      if (a.Is4()) {
        b[10] = b[11] = 0xff;
        for (int i = 0; i < 4; ++i) b[12 + i] = a.bytes()[i];
      } else {
        b = a.bytes();
      }
      std::copy(b.begin(), b.end(), p.begin() + at);
    };
    put(src, 8);
    put(dst, 24);
  }
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

inline Bytes Packet(std::string_view src, std::string_view dst, uint8_t proto, uint16_t port = 0) {
  return Packet(*base::IPAddr::Parse(src), *base::IPAddr::Parse(dst), proto, port);
}

}  // namespace tavelo::access::testing
