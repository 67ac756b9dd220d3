/*
 * Reads addresses, protocol and ports straight from the packet bytes, checking lengths before each
 * access. Read picks the IP version from the first byte, the version's reader fills in the
 * addresses, and a transport reader then adds what it can. A transport part that cannot be read
 * leaves the addresses valid and only `hasSummary` false, so a packet can still be routed when it
 * cannot be summarised. The public functions are views of that one result, and each call adds one
 * to the thread's read count.
 */
#include "base/net/packet_headers.h"

#include "base/net/byte_order.h"

namespace tavelo::base {
namespace {

constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr int kMaxIPv6Headers = 8;

// Per thread, so that counting costs the packet paths no shared cache line.
thread_local uint64_t headerReads = 0;

IPAddr Addr4(const uint8_t* p) { return IPAddr::V4({p[0], p[1], p[2], p[3]}); }
IPAddr Addr6(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return IPAddr::V6(b);
}

// The transport fields of an IPv4 packet of at least kIPv4Header bytes.
void ReadIPv4Transport(std::span<const uint8_t> p, ParsedPacket& out) {
  // The low four bits count 4-byte words: 0x46 means 6 words, a 24-byte header with 4 bytes of
  // options.
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (ihl < kIPv4Header || ihl > p.size()) return;
  out.ipv4Header = true;
  // Set before the port checks, so the protocol is known even when the packet ends too early for a
  // summary.
  out.proto = p[9];
  // The two words are read for any protocol; `dstPort` is set from them for TCP and UDP only.
  if (p.size() >= ihl + 4) {
    out.ipv4Ports = true;
    out.srcPortWord = LoadBE16(p.data() + ihl);
    out.dstPortWord = LoadBE16(p.data() + ihl + 2);
  }
  // Fragments are not examined: every one is read as if the transport header followed.
  if (out.proto == kTCP || out.proto == kUDP) {
    // TCP or UDP without its ports gets no summary, rather than one with port 0.
    if (!out.ipv4Ports) return;
    out.dstPort = out.dstPortWord;
  }
  out.hasSummary = true;
}

// The transport fields of an IPv6 packet of at least kIPv6Header bytes. Follows at most 8
// headers of the extension chain, and only first fragments.
void ReadIPv6Transport(std::span<const uint8_t> p, ParsedPacket& out) {
  uint8_t next = p[6];
  size_t off = kIPv6Header;
  // Each turn reads the header at `off`, whose type is `next`. With 8 bytes of hop-by-hop options
  // before TCP, off goes from 40 to 48 and the port is read at 50. A chain longer than the limit
  // falls out of the loop without a summary.
  for (int examined = 0; examined < kMaxIPv6Headers; ++examined) {
    size_t len = 0;
    switch (next) {
      case 0:   // hop-by-hop options
      case 43:  // routing
      case 60:  // destination options
        if (off + 2 > p.size()) return;
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
        len = (size_t(p[off + 1]) + 1) * 8;
        break;
      case 44:  // fragment: only a first fragment carries the transport header
        if (off + 8 > p.size()) return;
        // The upper 13 bits are the fragment offset; the low three, with the more-fragments flag,
        // are dropped by the shift.
        if ((LoadBE16(p.data() + off + 2) >> 3) != 0) return;
        len = 8;
        break;
      case 51:  // authentication header
        if (off + 2 > p.size()) return;
        // This header counts 4-byte words less two: a length byte of 4 means 24 bytes.
        len = (size_t(p[off + 1]) + 2) * 4;
        break;
      case kTCP:
      case kUDP:
        if (off + 4 > p.size()) return;
        out.proto = next;
        out.dstPort = LoadBE16(p.data() + off + 2);
        out.hasSummary = true;
        return;
      // Any other number ends the chain and is reported as the protocol with port 0, as for ICMPv6
      // (58).
      default:
        out.proto = next;
        out.hasSummary = true;
        return;
    }
    // Every length above is at least 8, so this also covers the read of p[off]. The chain may end
    // exactly at the packet's end; the next turn makes its own check.
    if (off + len > p.size()) return;
    next = p[off];
    off += len;
  }
}

// Does not look at the version bits; Read does that for callers that don't know the version.
ParsedPacket ReadIPv4(std::span<const uint8_t> p) {
  ParsedPacket out;
  if (p.size() < kIPv4Header) {
    out.addrError = "ipv4 header too small";
    return out;
  }
  out.src = Addr4(p.data() + 12);
  out.dst = Addr4(p.data() + 16);
  ReadIPv4Transport(p, out);
  return out;
}

ParsedPacket ReadIPv6(std::span<const uint8_t> p) {
  ParsedPacket out;
  if (p.size() < kIPv6Header) {
    out.addrError = "ipv6 header too small";
    return out;
  }
  out.src = Addr6(p.data() + 8);
  out.dst = Addr6(p.data() + 24);
  ReadIPv6Transport(p, out);
  return out;
}

ParsedPacket Read(std::span<const uint8_t> packet) {
  // Counted before any check, so empty and unreadable packets count too.
  ++headerReads;
  if (packet.empty()) return ParsedPacket{.addrError = "packet too small"};
  switch (packet[0] >> 4) {
    case 4:
      return ReadIPv4(packet);
    case 6:
      return ReadIPv6(packet);
    default:
      return ParsedPacket{.addrError = "unknown ip version"};
  }
}

}  // namespace

std::optional<PacketSummary> ParsedPacket::Summary() const {
  if (!hasSummary) return std::nullopt;
  return PacketSummary{src, dst, proto, dstPort};
}

ParsedPacket parsePacket(std::span<const uint8_t> packet) { return Read(packet); }

uint64_t packetHeaderReads() { return headerReads; }

Result<IPAddr> destinationIP(std::span<const uint8_t> packet) {
  ParsedPacket p = Read(packet);
  // Read sets an error exactly when it leaves the addresses invalid, so one test is enough here
  // and in extractSourceIP.
  if (!p.addrError.empty()) return fail(std::string(p.addrError));
  return p.dst;
}

std::optional<IPAddr> extractSourceIP(std::span<const uint8_t> packet) {
  ParsedPacket p = Read(packet);
  if (!p.src.valid()) return std::nullopt;
  return p.src;
}

std::optional<PacketSummary> parseIPv4Packet(std::span<const uint8_t> p) {
  // Goes round Read, so it has to count for itself.
  ++headerReads;
  return ReadIPv4(p).Summary();
}

std::optional<PacketSummary> parseIPv6Packet(std::span<const uint8_t> p) {
  ++headerReads;
  return ReadIPv6(p).Summary();
}

std::optional<PacketSummary> parseObservationPacket(std::span<const uint8_t> packet) {
  return Read(packet).Summary();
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
