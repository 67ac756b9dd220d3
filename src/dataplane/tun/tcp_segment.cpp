#include "dataplane/tun/tcp_segment.h"

#include <algorithm>
#include <cstring>

#include "base/net/byte_order.h"

namespace tavelo::dataplane {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kVnetGsoECN = 0x80;  // VIRTIO_NET_HDR_GSO_ECN: CWR on the first segment
constexpr uint8_t kFlagFIN = 0x01;
constexpr uint8_t kFlagPSH = 0x08;
constexpr uint8_t kFlagCWR = 0x80;

}  // namespace

bool FinishChecksum(const VirtioNetHdr& vnet, std::span<uint8_t> packet) {
  const size_t start = vnet.csum_start;
  const size_t field = start + size_t(vnet.csum_offset);
  if (field + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum; the sum over everything from start completes it.
  uint16_t sum = uint16_t(~InternetSum(packet.subspan(start)));
  // UDP sends a computed zero as all ones: zero there means "no checksum".
  if (sum == 0 && vnet.csum_offset == 6) sum = 0xffff;
  base::StoreBE16(&packet[field], sum);
  return true;
}

bool TcpSegmenter::Load(const VirtioNetHdr& vnet, std::span<const uint8_t> packet) {
  packet_.clear();
  at_ = 0;
  const uint8_t gso = vnet.gso_type & uint8_t(~kVnetGsoECN);
  const size_t n = packet.size();
  if ((gso != kVnetGsoTCPv4 && gso != kVnetGsoTCPv6) || !(vnet.flags & kVnetNeedsCsum) ||
      vnet.csum_offset != 16 || vnet.gso_size == 0 || n < 20) {
    return false;
  }
  v4_ = gso == kVnetGsoTCPv4;
  l4_start_ = vnet.csum_start;
  if (v4_) {
    // The TCP header right after the IPv4 header, the total length the packet's.
    if (packet[0] >> 4 != 4 || l4_start_ != size_t(packet[0] & 0x0f) * 4 || l4_start_ < 20 ||
        packet[9] != kProtoTCP || base::LoadBE16(&packet[2]) != n) {
      return false;
    }
  } else {
    // Extension headers may lie between; a jumbo payload (length 0) is not taken.
    if (n < 40 || packet[0] >> 4 != 6 || l4_start_ < 40 ||
        size_t(base::LoadBE16(&packet[4])) + 40 != n) {
      return false;
    }
  }
  if (l4_start_ + 20 > n) return false;
  const size_t tcp_len = size_t(packet[l4_start_ + 12] >> 4) * 4;
  header_len_ = l4_start_ + tcp_len;
  if (tcp_len < 20 || header_len_ >= n) return false;

  // The TCP checksum field holds the pseudo-header sum for the whole packet's TCP length;
  // taking that length out leaves what every segment adds its own length to.
  const uint32_t whole_l4 = uint32_t(n - l4_start_);
  pseudo_ =
      InternetSum({}, uint32_t(base::LoadBE16(&packet[l4_start_ + 16])) + uint16_t(~whole_l4));
  seq_ = base::LoadBE32(&packet[l4_start_ + 4]);
  ip_id_ = v4_ ? base::LoadBE16(&packet[4]) : 0;
  mss_ = vnet.gso_size;
  index_ = 0;
  packet_.assign(packet.begin(), packet.end());
  at_ = header_len_;
  return true;
}

size_t TcpSegmenter::Next(std::span<uint8_t> out) {
  if (!Pending()) return 0;
  const size_t payload = std::min(mss_, packet_.size() - at_);
  const size_t len = header_len_ + payload;
  if (out.size() < len) {
    at_ = packet_.size();
    return 0;
  }
  uint8_t* s = out.data();
  std::memcpy(s, packet_.data(), header_len_);
  std::memcpy(s + header_len_, packet_.data() + at_, payload);
  const bool last = at_ + payload == packet_.size();

  uint8_t* tcp = s + l4_start_;
  base::StoreBE32(tcp + 4, seq_ + uint32_t(at_ - header_len_));
  if (!last) tcp[13] &= uint8_t(~(kFlagFIN | kFlagPSH));
  if (index_ > 0) tcp[13] &= uint8_t(~kFlagCWR);
  if (v4_) {
    base::StoreBE16(s + 2, uint16_t(len));
    base::StoreBE16(s + 4, uint16_t(ip_id_ + index_));
    base::StoreBE16(s + 10, 0);
    base::StoreBE16(s + 10, uint16_t(~InternetSum({s, l4_start_})));
  } else {
    base::StoreBE16(s + 4, uint16_t(len - 40));
  }
  const uint32_t l4_len = uint32_t(len - l4_start_);
  base::StoreBE16(tcp + 16, 0);
  base::StoreBE16(tcp + 16, uint16_t(~InternetSum({tcp, l4_len}, pseudo_ + l4_len)));

  at_ += payload;
  ++index_;
  return len;
}

}  // namespace tavelo::dataplane
