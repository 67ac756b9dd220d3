// TCP segments for the tests of the coalescer and the TUN device: `Build` makes one from a
// `Seg`, and `SegmentGso` splits a GSO packet back into its segments the way the kernel
// does (IPv4 ids counting up from the first, FIN and PSH on the last only, CWR on the first).
// Checksums are summed byte by byte here, apart from the code under test. Also used by the
// fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/net/ip_addr.h"
#include "dataplane/tun/tcp_coalesce.h"

namespace tavelo::dataplane::testing {

inline uint16_t SlowSum(std::span<const uint8_t> d, uint32_t sum = 0) {
  for (size_t i = 0; i < d.size(); i += 2) {
    sum += uint32_t(d[i]) << 8 | (i + 1 < d.size() ? d[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

inline uint32_t SlowPseudoSum(std::span<const uint8_t> p, size_t tcp_bytes) {
  bool v4 = p[0] >> 4 == 4;
  auto addrs = v4 ? p.subspan(12, 8) : p.subspan(8, 32);
  return SlowSum(addrs) + 6 + uint32_t(tcp_bytes >> 16) + uint32_t(tcp_bytes & 0xffff);
}

// Sets the IPv4 header checksum and the TCP checksum of a whole packet.
inline void FixChecksums(std::vector<uint8_t>& p, size_t ip_len) {
  if (ip_len == 20) {
    p[10] = p[11] = 0;
    uint16_t c = ~SlowSum(std::span(p).first(20));
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  p[ip_len + 16] = p[ip_len + 17] = 0;
  uint16_t c = ~SlowSum(std::span(p).subspan(ip_len), SlowPseudoSum(p, p.size() - ip_len));
  p[ip_len + 16] = uint8_t(c >> 8);
  p[ip_len + 17] = uint8_t(c);
}

// One TCP segment, described by what differs from a bulk sender's next segment.
struct Seg {
  bool v6 = false;
  int flow = 0;  // source port 40000 + flow
  uint32_t seq = 0;
  uint32_t ack = 7000;
  uint8_t flags = 0x10;
  uint16_t window = 500;
  std::vector<uint8_t> options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP TS
  size_t payload = 1000;
  uint8_t tos = 0;
  uint8_t ttl = 64;
  uint16_t frag = 0x4000;  // DF
  uint16_t id = 0;
  int ihl = 5;
  uint8_t next_header = 6;  // IPv6 next header; 0 is hop-by-hop
  bool bad_ip_sum = false;
  bool bad_tcp_sum = false;
  bool reverse = false;  // from the receiver back to the sender
  // Other addresses and ports than the defaults of the family and flow.
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
};

inline std::vector<uint8_t> Build(const Seg& s) {
  auto a = base::IPAddr::Parse(!s.src.empty() ? s.src : s.v6 ? "fd74:6176:656c::1" : "100.64.0.1");
  auto b = base::IPAddr::Parse(!s.dst.empty() ? s.dst : s.v6 ? "fd74:6176:656c::2" : "100.64.0.2");
  if (s.reverse) std::swap(a, b);
  const size_t ip_len = s.v6 ? 40 : size_t(s.ihl) * 4;
  const size_t tcp_len = 20 + s.options.size();
  std::vector<uint8_t> p(ip_len + tcp_len + s.payload, 0);
  if (s.v6) {
    p[0] = uint8_t(0x60 | s.tos >> 4);
    p[1] = uint8_t(s.tos << 4);
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    p[6] = s.next_header;
    p[7] = s.ttl;
    for (int i = 0; i < 16; ++i) p[8 + i] = a->bytes()[i], p[24 + i] = b->bytes()[i];
  } else {
    p[0] = uint8_t(0x40 | s.ihl);
    p[1] = s.tos;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = uint8_t(s.id >> 8);
    p[5] = uint8_t(s.id);
    p[6] = uint8_t(s.frag >> 8);
    p[7] = uint8_t(s.frag);
    p[8] = s.ttl;
    p[9] = 6;
    for (int i = 0; i < 4; ++i) p[12 + i] = a->bytes()[i], p[16 + i] = b->bytes()[i];
  }
  uint8_t* t = &p[ip_len];
  uint16_t sport = s.sport ? s.sport : uint16_t(40000 + s.flow);
  uint16_t dport = s.dport ? s.dport : 5201;
  if (s.reverse) std::swap(sport, dport);
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8),
  t[3] = uint8_t(dport);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = uint8_t(s.seq >> (24 - 8 * i));
    t[8 + i] = uint8_t(s.ack >> (24 - 8 * i));
  }
  t[12] = uint8_t(tcp_len / 4 << 4);
  t[13] = s.flags;
  t[14] = uint8_t(s.window >> 8), t[15] = uint8_t(s.window);
  std::copy(s.options.begin(), s.options.end(), t + 20);
  for (size_t i = 0; i < s.payload; ++i) p[ip_len + tcp_len + i] = uint8_t(s.seq + i * 7);
  FixChecksums(p, ip_len);
  if (s.bad_ip_sum) p[10] ^= 1;
  if (s.bad_tcp_sum) p[ip_len + 16] ^= 1;
  return p;
}

// The packets the kernel makes of `bytes` with `vnet`; nullopt when the header or the
// partial checksum left in the TCP header is not what the kernel expects.
inline std::optional<std::vector<std::vector<uint8_t>>> SegmentGso(const VirtioNetHdr& vnet,
                                                                   std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> out;
  if (vnet.gso_type == kVnetGsoNone) {
    if (vnet.flags != 0 || vnet.hdr_len || vnet.gso_size || vnet.csum_start || vnet.csum_offset) {
      return std::nullopt;
    }
    out.emplace_back(bytes.begin(), bytes.end());
    return out;
  }
  const uint8_t type = vnet.gso_type & 0x7f;  // without the ECN bit
  const bool v4 = type == kVnetGsoTCPv4;
  const size_t ip_len = v4 ? 20 : 40;
  if ((!v4 && type != kVnetGsoTCPv6) || vnet.flags != kVnetNeedsCsum || vnet.csum_start != ip_len ||
      vnet.csum_offset != 16 || bytes.size() < ip_len + 20 || vnet.gso_size == 0) {
    return std::nullopt;
  }
  const size_t hdr_len = ip_len + size_t(bytes[ip_len + 12] >> 4) * 4;
  if (vnet.hdr_len != hdr_len || bytes.size() <= hdr_len + vnet.gso_size) return std::nullopt;
  const size_t length_field =
      v4 ? size_t(bytes[2] << 8 | bytes[3]) : size_t(bytes[4] << 8 | bytes[5]) + 40;
  if (length_field != bytes.size()) return std::nullopt;
  if (v4 && SlowSum(bytes.first(20)) != 0xffff) return std::nullopt;
  uint16_t partial = uint16_t(bytes[ip_len + 16] << 8 | bytes[ip_len + 17]);
  if (partial != SlowSum({}, SlowPseudoSum(bytes, bytes.size() - ip_len))) return std::nullopt;

  const uint32_t seq0 = uint32_t(bytes[ip_len + 4]) << 24 | uint32_t(bytes[ip_len + 5]) << 16 |
                        uint32_t(bytes[ip_len + 6]) << 8 | bytes[ip_len + 7];
  const uint16_t id0 = uint16_t(bytes[4] << 8 | bytes[5]);
  for (size_t at = hdr_len, k = 0; at < bytes.size(); at += vnet.gso_size, ++k) {
    const size_t n = std::min<size_t>(vnet.gso_size, bytes.size() - at);
    std::vector<uint8_t> seg(bytes.begin(), bytes.begin() + hdr_len);
    seg.insert(seg.end(), bytes.begin() + at, bytes.begin() + at + n);
    uint32_t seq = seq0 + uint32_t(at - hdr_len);
    for (int b = 0; b < 4; ++b) seg[ip_len + 4 + b] = uint8_t(seq >> (24 - 8 * b));
    if (at + n < bytes.size()) seg[ip_len + 13] &= uint8_t(~0x09);  // FIN and PSH: last only
    if (k > 0) seg[ip_len + 13] &= uint8_t(~0x80);                  // CWR: first only
    if (v4) {
      seg[2] = uint8_t(seg.size() >> 8);
      seg[3] = uint8_t(seg.size());
      uint16_t id = uint16_t(id0 + k);
      seg[4] = uint8_t(id >> 8);
      seg[5] = uint8_t(id);
    } else {
      seg[4] = uint8_t((seg.size() - 40) >> 8);
      seg[5] = uint8_t(seg.size() - 40);
    }
    FixChecksums(seg, ip_len);
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace tavelo::dataplane::testing
