#include "dataplane/tun/tcp_coalesce.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "base/net/byte_order.h"

namespace tavelo::dataplane {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kFlagACK = 0x10;
constexpr uint8_t kFlagPSH = 0x08;

bool Same(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// Where the addresses sit: IPv4 12..20, IPv6 8..40; {0, 0} when the packet has none.
std::pair<size_t, size_t> AddressBytes(std::span<const uint8_t> p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return {12, 20};
  if (p.size() >= 40 && p[0] >> 4 == 6) return {8, 40};
  return {0, 0};
}

// The sum of the TCP pseudo-header for a TCP segment of `tcp_bytes` bytes.
uint32_t PseudoSum(std::span<const uint8_t> p, size_t tcp_bytes) {
  auto [from, to] = AddressBytes(p);
  uint32_t sum = InternetSum(p.subspan(from, to - from));
  return sum + kProtoTCP + uint32_t(tcp_bytes >> 16) + uint32_t(tcp_bytes & 0xffff);
}

// A TCP segment that may take part in a merge, as read from its packet.
struct Segment {
  uint32_t ip_len = 0;
  uint32_t tcp_len = 0;
  uint32_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// The segment when `p` is one that a merge may hold: a plain IPv4 or IPv6 header, TCP
// flags ACK or ACK|PSH, some payload, and checksums the kernel would accept (a merged
// packet's checksum is computed afresh, so a bad one must not ride along).
std::optional<Segment> ReadSegment(std::span<const uint8_t> p) {
  Segment s;
  if (p.size() >= 20 && p[0] == 0x45) {
    if (base::LoadBE16(&p[2]) != p.size() || (base::LoadBE16(&p[6]) & 0xbfff) != 0 ||
        p[9] != kProtoTCP) {
      return std::nullopt;
    }
    if (InternetSum(p.first(20)) != 0xffff) return std::nullopt;
    s.ip_len = 20;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    if (size_t(base::LoadBE16(&p[4])) + 40 != p.size() || p[6] != kProtoTCP) return std::nullopt;
    s.ip_len = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < s.ip_len + 20) return std::nullopt;
  const uint8_t* t = &p[s.ip_len];
  s.tcp_len = uint32_t(t[12] >> 4) * 4;
  s.flags = t[13];
  if ((t[12] & 0x0f) != 0 || s.tcp_len < 20 || p.size() <= s.ip_len + s.tcp_len) {
    return std::nullopt;
  }
  if (s.flags != kFlagACK && s.flags != (kFlagACK | kFlagPSH)) return std::nullopt;
  s.payload = uint32_t(p.size()) - s.ip_len - s.tcp_len;
  s.seq = base::LoadBE32(&t[4]);
  auto segment = p.subspan(s.ip_len);
  if (InternetSum(segment, PseudoSum(p, segment.size())) != 0xffff) return std::nullopt;
  return s;
}

// The same flow: IP version, addresses and ports.
bool SameFlow(std::span<const uint8_t> lead, uint32_t ip_len, std::span<const uint8_t> p,
              const Segment& s) {
  if (s.ip_len != ip_len) return false;
  auto [from, to] = AddressBytes(p);
  return Same(lead.data(), p.data(), from, to) &&
         Same(lead.data() + ip_len, p.data() + ip_len, 0, 4);
}

}  // namespace

uint16_t InternetSum(std::span<const uint8_t> data, uint32_t sum) {
  // Summed in native 32-bit words and turned to network order at the end: the ones'
  // complement sum does not care about byte order.
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    acc += (w & 0xffffffff) + (w >> 32);
  }
  for (; i + 2 <= data.size(); i += 2) {
    uint16_t w;
    std::memcpy(&w, data.data() + i, 2);
    acc += w;
  }
  if (i < data.size()) {
    acc += std::endian::native == std::endian::little ? uint64_t(data[i]) : uint64_t(data[i]) << 8;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint32_t folded = uint16_t(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = std::byteswap(uint16_t(folded));
  }
  uint64_t total = uint64_t(folded) + sum;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return uint16_t(total);
}

std::span<const CoalescedPacket> TcpCoalescer::Coalesce(
    std::span<const std::span<const uint8_t>> packets) {
  groups_.clear();
  out_.clear();
  next_.assign(packets.size(), 0);
  for (uint32_t i = 0; i < packets.size(); ++i) {
    auto p = packets[i];
    auto s = ReadSegment(p);
    if (!s) {
      // A packet of these addresses that cannot merge stops the merges before it, so that
      // no segment of its flow jumps over it.
      auto [from, to] = AddressBytes(p);
      if (to != 0) {
        for (auto& g : groups_) {
          auto lead = packets[g.first];
          if (g.open && AddressBytes(lead) == std::pair{from, to} &&
              Same(lead.data(), p.data(), from, to)) {
            g.open = false;
          }
        }
      }
      groups_.push_back({.first = i, .last = i});
      continue;
    }
    bool joined = false;
    for (auto& g : groups_) {
      if (!g.open || !SameFlow(packets[g.first], g.ip_len, p, *s)) continue;
      const uint8_t* lead = packets[g.first].data();
      const uint8_t* t0 = lead + g.ip_len;
      const uint8_t* t = p.data() + s->ip_len;
      // The kernel gives the segments of a merged IPv4 packet the ids first, first+1, ...
      const bool fits =
          (g.ip_len == 20
               ? Same(lead, p.data(), 0, 2) && Same(lead, p.data(), 6, 10) &&
                     base::LoadBE16(&p[4]) == uint16_t(base::LoadBE16(&lead[4]) + g.count)
               : Same(lead, p.data(), 0, 4) && Same(lead, p.data(), 6, 8)) &&
          s->tcp_len == g.tcp_len && s->seq == g.next_seq && Same(t0, t, 8, 13) &&
          Same(t0, t, 14, 16) && Same(t0, t, 18, g.tcp_len) && s->payload <= g.gso_size &&
          g.total + s->payload <= kMaxMerged;
      if (!fits) {
        g.open = false;  // the flow goes on in a new group after this one
        break;
      }
      next_[g.last] = i;
      g.last = i;
      ++g.count;
      g.total += s->payload;
      g.next_seq += s->payload;
      g.open = s->payload == g.gso_size && s->flags == kFlagACK;
      joined = true;
      break;
    }
    if (joined) continue;
    groups_.push_back({.first = i,
                       .last = i,
                       .ip_len = s->ip_len,
                       .tcp_len = s->tcp_len,
                       .gso_size = s->payload,
                       .next_seq = s->seq + s->payload,
                       .total = p.size(),
                       .open = s->flags == kFlagACK});
  }

  size_t merged_bytes = 0;
  for (const auto& g : groups_) {
    if (g.count > 1) merged_bytes += g.total;
  }
  if (arena_.size() < merged_bytes) arena_.resize(merged_bytes);
  out_.resize(groups_.size());
  size_t arena_at = 0;
  for (size_t k = 0; k < groups_.size(); ++k) Build(groups_[k], packets, out_[k], arena_at);
  return out_;
}

void TcpCoalescer::Build(const Group& g, std::span<const std::span<const uint8_t>> packets,
                         CoalescedPacket& out, size_t& arena_at) {
  std::memset(&out.vnet, 0, sizeof(out.vnet));
  out.packets = g.count;
  if (g.count == 1) {
    out.bytes = packets[g.first];
    out.packet_bytes = out.bytes.size();
    return;
  }
  uint8_t* dst = arena_.data() + arena_at;
  const size_t headers = g.ip_len + g.tcp_len;
  out.packet_bytes = g.total + (g.count - 1) * headers;
  std::memcpy(dst, packets[g.first].data(), headers);
  size_t at = headers;
  uint32_t i = g.first;
  for (uint32_t n = 0; n < g.count; ++n, i = next_[i]) {
    auto p = packets[i].subspan(headers);
    std::memcpy(dst + at, p.data(), p.size());
    at += p.size();
  }
  std::span<uint8_t> merged(dst, g.total);
  arena_at += g.total;

  uint8_t* tcp = dst + g.ip_len;
  tcp[13] = packets[g.last][g.ip_len + 13];  // PSH, when the last carried it
  if (g.ip_len == 20) {
    base::StoreBE16(&dst[2], uint16_t(g.total));
    base::StoreBE16(&dst[10], 0);
    base::StoreBE16(&dst[10], uint16_t(~InternetSum(merged.first(20))));
  } else {
    base::StoreBE16(&dst[4], uint16_t(g.total - 40));
  }
  // With NEEDS_CSUM the kernel completes the sum from csum_start on, starting from the
  // pseudo-header's sum left in the field.
  base::StoreBE16(&tcp[16], InternetSum({}, PseudoSum(merged, g.total - g.ip_len)));

  out.vnet.flags = kVnetNeedsCsum;
  out.vnet.gso_type = g.ip_len == 20 ? kVnetGsoTCPv4 : kVnetGsoTCPv6;
  out.vnet.hdr_len = uint16_t(headers);
  out.vnet.gso_size = uint16_t(g.gso_size);
  out.vnet.csum_start = uint16_t(g.ip_len);
  out.vnet.csum_offset = 16;
  out.bytes = merged;
}

}  // namespace tavelo::dataplane
