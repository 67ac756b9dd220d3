// TcpSegmenter: turns what a TUN device with offloads on (TUNSETOFFLOAD) reads back into
// plain packets. A GSO TCP packet of up to 64 KiB becomes the MSS segments the kernel would
// have cut from it, each with its own IP and TCP headers and full checksums; a packet whose
// checksum the kernel left to the device gets it finished. The TUN device's reads call it,
// so the read loop sees one sendable packet per read and the host's TCP hands over a burst
// in one system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dataplane/tun/tcp_coalesce.h"

namespace tavelo::dataplane {

// Finishes a checksum the kernel left partial (kVnetNeedsCsum, no GSO) in place: the sum
// of the bytes from csum_start on goes into the field at csum_start + csum_offset. False
// when the header points outside the packet.
bool FinishChecksum(const VirtioNetHdr& vnet, std::span<uint8_t> packet);

class TcpSegmenter {
 public:
  // Takes a GSO TCP packet (kVnetGsoTCPv4 or kVnetGsoTCPv6, with or without the ECN bit)
  // and copies it; its segments come from Next. False, with nothing pending, when the
  // header does not describe a TCP packet of this length the way the kernel makes one.
  bool Load(const VirtioNetHdr& vnet, std::span<const uint8_t> packet);
  // Writes the next segment into `out` and returns its length; 0 when none is left or
  // `out` cannot hold it (the rest is dropped then).
  size_t Next(std::span<uint8_t> out);
  bool Pending() const { return at_ < packet_.size(); }

 private:
  std::vector<uint8_t> packet_;  // the loaded GSO packet
  size_t at_ = 0;                // payload offset of the next segment (== size: none)
  size_t header_len_ = 0;        // IP and TCP headers
  size_t l4_start_ = 0;          // where the TCP header starts
  size_t mss_ = 0;               // payload bytes per segment
  uint32_t seq_ = 0;             // sequence number of the first segment
  uint16_t ip_id_ = 0;           // IPv4 id of the first segment
  uint32_t pseudo_ = 0;          // the pseudo-header sum without the TCP length
  uint32_t index_ = 0;           // segments handed out
  bool v4_ = false;
};

}  // namespace tavelo::dataplane
