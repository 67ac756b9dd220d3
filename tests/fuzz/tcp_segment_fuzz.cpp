// The TUN device cuts every burst the host hands it with TcpSegmenter, and the headers it
// reads there may come from a remote host whose traffic the kernel forwards. Whatever the
// bytes: no read outside them, every segment within the header and the segment size, the
// payload handed out whole and in order, each IPv4 header summed right; and a burst made
// the way the kernel makes one comes out exactly as the kernel would cut it.
//
// Input: a flag byte (bit 0: make the burst consistent first: length field, partial
// checksum, header fields), the 10-byte virtio header, then the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dataplane/tun/tcp_segment.h"
#include "dataplane/tun/tcp_segments.h"

using namespace tavelo::dataplane;

namespace {

// The burst as the kernel makes one: length field, checksum request and partial sum.
void MakeConsistent(VirtioNetHdr& vnet, std::vector<uint8_t>& p) {
  const bool v6 = p.size() >= 40 && p[0] >> 4 == 6;
  const size_t ip_len = v6 ? 40 : 20;
  if (p.size() < ip_len + 20) return;
  if (v6) {
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    p[6] = 6;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[9] = 6;
    p[10] = p[11] = 0;
  }
  vnet.flags = kVnetNeedsCsum;
  vnet.gso_type = uint8_t((v6 ? kVnetGsoTCPv6 : kVnetGsoTCPv4) | (vnet.gso_type & 0x80));
  vnet.csum_start = uint16_t(ip_len);
  vnet.csum_offset = 16;
  const size_t tcp_len = size_t(p[ip_len + 12] >> 4) * 4;
  vnet.hdr_len = uint16_t(ip_len + tcp_len);
  if (vnet.gso_size == 0) vnet.gso_size = 1;
  if (!v6) {
    uint16_t c = uint16_t(~testing::SlowSum(std::span(p).first(20)));
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  uint16_t partial = testing::SlowSum({}, testing::SlowPseudoSum(p, p.size() - ip_len));
  p[ip_len + 16] = uint8_t(partial >> 8);
  p[ip_len + 17] = uint8_t(partial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + sizeof(VirtioNetHdr)) return 0;
  VirtioNetHdr vnet;
  std::memcpy(&vnet, data + 1, sizeof(vnet));
  std::vector<uint8_t> packet(data + 1 + sizeof(vnet), data + size);
  if (data[0] & 1) MakeConsistent(vnet, packet);

  // A plain packet's checksum request stays inside it.
  auto plain = packet;
  (void)FinishChecksum(vnet, plain);

  TcpSegmenter s;
  if (!s.Load(vnet, packet)) {
    if (s.Pending()) std::abort();
    return 0;
  }
  const bool v4 = packet[0] >> 4 == 4;
  const size_t l4 = vnet.csum_start;
  const size_t header = l4 + size_t(packet[l4 + 12] >> 4) * 4;
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> buf(65535);
  while (s.Pending()) {
    size_t n = s.Next(buf);
    if (n <= header || n > header + vnet.gso_size) std::abort();
    if (v4 && testing::SlowSum(std::span(buf).first(l4)) != 0xffff) std::abort();
    payload.insert(payload.end(), buf.begin() + header, buf.begin() + n);
    segments.emplace_back(buf.begin(), buf.begin() + n);
  }
  if (payload != std::vector<uint8_t>(packet.begin() + header, packet.end())) std::abort();
  // Where the test's reference splitter takes the burst, the two agree.
  if (auto want = testing::SegmentGso(vnet, packet); want && *want != segments) std::abort();
  return 0;
}
