// Packet header helpers: the few IP header fields every packet path reads (addresses for
// the route decisions; protocol and destination port for the ACL, the site-gateway and
// LAN-exit checks and the flow observations), read in one place. Read-only and
// allocation-free. The packet paths read each packet once (parsePacket) and hand the result
// to every stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::base {

// The destination address. An IPv4 destination is returned as the 4-byte address, which
// compares and prints as the IPv4 address ("packet too small", "ipv4 header too small",
// "ipv6 header too small", "unknown ip version").
Result<IPAddr> destinationIP(std::span<const uint8_t> packet);

// The source address, or none for a packet too short for its version or of another version.
std::optional<IPAddr> extractSourceIP(std::span<const uint8_t> packet);

// The header summary of a packet: its own 4- or 16-byte addresses, the upper-layer protocol
// number and, for TCP and UDP, the destination port (0 otherwise).
struct PacketSummary {
  IPAddr src;
  IPAddr dst;
  uint8_t proto = 0;
  uint16_t dstPort = 0;
};

// None when the packet is unreadable.
std::optional<PacketSummary> parseObservationPacket(std::span<const uint8_t> packet);
std::optional<PacketSummary> parseIPv4Packet(std::span<const uint8_t> packet);
// Follows at most 8 headers of the extension chain, and only first fragments.
std::optional<PacketSummary> parseIPv6Packet(std::span<const uint8_t> packet);

// One packet's headers as the stages of a packet path read them: the route decision, the ACL
// verdict, the flow observation and the log fields take this instead of the bytes.
struct ParsedPacket {
  // Both addresses when the packet holds its version's fixed header; otherwise both are
  // invalid and `addrError` says why (destinationIP's error).
  IPAddr src;
  IPAddr dst;
  std::string_view addrError;
  // The header summary's protocol and port, when it is readable (parseObservationPacket).
  bool hasSummary = false;
  uint8_t proto = 0;  // also set for any IPv4 header whose length is readable
  uint16_t dstPort = 0;
  // IPv4 whose header length is readable, and the packet holds the four bytes after it: the
  // two 16-bit words there (the ports of TCP, UDP and SCTP), for the flow hash of the router
  // LAN exit.
  bool ipv4Header = false;
  bool ipv4Ports = false;
  uint16_t srcPortWord = 0;
  uint16_t dstPortWord = 0;

  // The header summary, or none when it is unreadable.
  std::optional<PacketSummary> Summary() const;
};

// Reads everything above in one pass; never fails.
ParsedPacket parsePacket(std::span<const uint8_t> packet);

// The header reads this thread has made through any function above: a packet path reads
// each packet once, and its tests check that by this count.
uint64_t packetHeaderReads();

// "icmp", "tcp", "udp", "icmpv6", or "" for any other protocol number.
std::string_view protocolName(uint8_t proto);

}  // namespace tavelo::base
