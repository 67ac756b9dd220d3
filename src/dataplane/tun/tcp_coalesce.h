// TcpCoalescer: merges the TCP segments of one flow that arrive together into one GSO
// super-packet for the TUN device (IFF_VNET_HDR), so the kernel runs its TCP receive once
// per burst instead of once per segment. Only where the kernel, segmenting the merged
// packet again, would rebuild exactly the segments it was given; everything else passes
// through untouched. The TUN device's WriteBatch calls it; the fuzz target checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavelo::dataplane {

// struct virtio_net_hdr of linux/virtio_net.h (which C++ cannot include: a field is named
// `class`), in the host's byte order as a TUN device without TUNSETVNETLE/BE takes it.
struct VirtioNetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;      // bytes of IP and TCP header
  uint16_t gso_size;     // payload bytes per segment
  uint16_t csum_start;   // where the checksummed bytes start
  uint16_t csum_offset;  // where in them the checksum field lies
};
static_assert(sizeof(VirtioNetHdr) == 10);
inline constexpr uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kVnetGsoNone = 0;    // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kVnetGsoTCPv4 = 1;   // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kVnetGsoTCPv6 = 4;   // VIRTIO_NET_HDR_GSO_TCPV6

// One packet to write: the virtio header (all zero for a plain packet) and the bytes.
struct CoalescedPacket {
  VirtioNetHdr vnet;
  std::span<const uint8_t> bytes;  // the input itself, or merged bytes in the coalescer
  uint32_t packets = 1;            // the input packets it stands for
  size_t packet_bytes = 0;         // and their bytes, each with its own headers
};

class TcpCoalescer {
 public:
  // The largest merged packet, IP header included: the IPv4 total length field's limit.
  static constexpr size_t kMaxMerged = 65535;

  // Merges consecutive segments of a flow: same IP header (but length, id and checksum),
  // IPv4 ids counting up by one, IPv4 without options or fragmentation, IPv6 without extension
  // headers, contiguous sequence numbers, equal ACK number, window and options, flags ACK only (PSH
  // on the last), every segment the first one's payload size but the last (not larger), valid
  // checksums. Within a flow the order stays; outputs are in the order of their first
  // packets. The result and its merged bytes live until the next call.
  std::span<const CoalescedPacket> Coalesce(std::span<const std::span<const uint8_t>> packets);

 private:
  struct Group {
    uint32_t first;  // index of the first packet; also the lead of the flow
    uint32_t last;   // index of the last packet so far
    uint32_t count = 1;
    uint32_t ip_len = 0;    // IP header length of the lead (0: not a mergeable segment)
    uint32_t tcp_len = 0;   // TCP header length of the lead
    uint32_t gso_size = 0;  // payload bytes of the lead
    uint32_t next_seq = 0;  // sequence number the next segment must start at
    size_t total = 0;       // bytes of the merged packet so far
    bool open = false;      // more segments may join
  };

  void Build(const Group& g, std::span<const std::span<const uint8_t>> packets,
             CoalescedPacket& out, size_t& arena_at);

  std::vector<Group> groups_;
  std::vector<uint32_t> next_;  // next packet of the same group, by index (0: none)
  std::vector<uint8_t> arena_;
  std::vector<CoalescedPacket> out_;
};

// The ones' complement sum of `data` folded to 16 bits, added to `sum` (not inverted).
uint16_t InternetSum(std::span<const uint8_t> data, uint32_t sum = 0);

}  // namespace tavelo::dataplane
