#include "base/net/packet_headers.h"

#include "base/net/byte_order.h"

namespace tavelo::base {
namespace {

constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr int kMaxIPv6Headers = 8;

IPAddr Addr4(const uint8_t* p) { return IPAddr::V4({p[0], p[1], p[2], p[3]}); }
IPAddr Addr6(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return IPAddr::V6(b);
}

}  // namespace

Result<IPAddr> destinationIP(std::span<const uint8_t> packet) {
  if (packet.empty()) return fail("packet too small");
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < kIPv4Header) return fail("ipv4 header too small");
      return Addr4(packet.data() + 16);
    case 6:
      if (packet.size() < kIPv6Header) return fail("ipv6 header too small");
      return Addr6(packet.data() + 24);
    default:
      return fail("unknown ip version");
  }
}

std::optional<IPAddr> extractSourceIP(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= kIPv4Header) return Addr4(packet.data() + 12);
  if (version == 6 && packet.size() >= kIPv6Header) return Addr6(packet.data() + 8);
  return std::nullopt;
}

std::optional<PacketSummary> parseIPv4Packet(std::span<const uint8_t> p) {
  if (p.size() < kIPv4Header) return std::nullopt;
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (ihl < kIPv4Header || ihl > p.size()) return std::nullopt;
  PacketSummary s{Addr4(p.data() + 12), Addr4(p.data() + 16), p[9], 0};
  // Fragments are not examined: every one is read as if the transport header followed.
  if (s.proto == kTCP || s.proto == kUDP) {
    if (p.size() < ihl + 4) return std::nullopt;
    s.dstPort = LoadBE16(p.data() + ihl + 2);
  }
  return s;
}

std::optional<PacketSummary> parseIPv6Packet(std::span<const uint8_t> p) {
  if (p.size() < kIPv6Header) return std::nullopt;
  PacketSummary s{Addr6(p.data() + 8), Addr6(p.data() + 24), 0, 0};
  uint8_t next = p[6];
  size_t off = kIPv6Header;
  for (int examined = 0; examined < kMaxIPv6Headers; ++examined) {
    size_t len = 0;
    switch (next) {
      case 0:   // hop-by-hop options
      case 43:  // routing
      case 60:  // destination options
        if (off + 2 > p.size()) return std::nullopt;
        len = (size_t(p[off + 1]) + 1) * 8;
        break;
      case 44:  // fragment: only a first fragment carries the transport header
        if (off + 8 > p.size()) return std::nullopt;
        if ((LoadBE16(p.data() + off + 2) >> 3) != 0) return std::nullopt;
        len = 8;
        break;
      case 51:  // authentication header
        if (off + 2 > p.size()) return std::nullopt;
        len = (size_t(p[off + 1]) + 2) * 4;
        break;
      case kTCP:
      case kUDP:
        if (off + 4 > p.size()) return std::nullopt;
        s.proto = next;
        s.dstPort = LoadBE16(p.data() + off + 2);
        return s;
      default:
        s.proto = next;
        return s;
    }
    if (off + len > p.size()) return std::nullopt;
    next = p[off];
    off += len;
  }
  return std::nullopt;
}

std::optional<PacketSummary> parseObservationPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return parseIPv4Packet(packet);
    case 6:
      return parseIPv6Packet(packet);
    default:
      return std::nullopt;
  }
}

std::string_view protocolName(uint8_t proto) {
  switch (proto) {
    case 1:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 58:
      return "icmpv6";
    default:
      return "";
  }
}

}  // namespace tavelo::base
