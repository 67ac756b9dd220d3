/*
 * Checks the way from one large TCP packet with a partial checksum to finished packets. Bursts are
 * made from a segment description, loaded into the segmenter and drained, and the result is
 * compared with a reference splitter, with plainly built packets, or with what the coalescer was
 * given. Other tests cover bursts that must be refused, a buffer that is too short, and finishing
 * a checksum in place without any splitting.
 */
#include "dataplane/tun/tcp_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/tun/tcp_coalesce.h"
#include "dataplane/tun/tcp_segments.h"

namespace tavelo::dataplane {
namespace {

using testing::Build;
using testing::Seg;
using testing::SlowPseudoSum;
using testing::SlowSum;

using Packets = std::vector<std::vector<uint8_t>>;

struct Gso {
  VirtioNetHdr vnet{};
  std::vector<uint8_t> bytes;
};

// `whole` as the host's TCP hands it to a device with offloads: one packet with all the
// payload, the TCP checksum field holding only the pseudo-header sum.
Gso MakeGso(const Seg& whole, uint16_t gso_size, bool ecn = false) {
  Gso g;
  g.bytes = Build(whole);
  const size_t ip_len = whole.v6 ? 40 : size_t(whole.ihl) * 4;
  // Replaces the finished checksum from Build with the folded pseudo-header sum, not complemented.
  // Its length part counts the TCP header and payload of the whole burst, so cutting the burst up
  // means summing anew for each segment's own length.
  uint16_t partial = SlowSum({}, SlowPseudoSum(g.bytes, g.bytes.size() - ip_len));
  g.bytes[ip_len + 16] = uint8_t(partial >> 8);
  g.bytes[ip_len + 17] = uint8_t(partial);
  g.vnet.flags = kVnetNeedsCsum;
  g.vnet.gso_type = uint8_t((whole.v6 ? kVnetGsoTCPv6 : kVnetGsoTCPv4) | (ecn ? 0x80 : 0));
  g.vnet.hdr_len = uint16_t(ip_len + 20 + whole.options.size());
  g.vnet.gso_size = gso_size;
  g.vnet.csum_start = uint16_t(ip_len);
  g.vnet.csum_offset = 16;
  return g;
}

Packets Drain(TcpSegmenter& s) {
  Packets out;
  std::vector<uint8_t> buf(65535);
  while (s.Pending()) {
    size_t n = s.Next(buf);
    // Next returns 0 when it has no segment to give; stopping here keeps a failing segmenter from
    // looping forever.
    if (n == 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  return out;
}

// Every burst comes out as the segments the kernel itself would cut from it (the test's
// reference splitter, with byte-by-byte checksums).
TEST(TcpSegmenterTest, BurstsComeOutAsTheKernelsSegments) {
  struct Case {
    std::string name;
    Seg whole;
    uint16_t gso_size;
    bool ecn = false;
  };
  auto seg = [](auto edit) {
    Seg s;
    edit(s);
    return s;
  };
  // In the wrap case 4200 bytes at 1400 make three segments with ids 0xffff, 0 and 1. The sequence
  // number starts 2048 below 2^32, so the third segment begins at 2 * 1400 - 2048 = 752.
  const std::vector<Case> cases = {
      {"IPv4, short last segment with PSH", seg([](Seg& s) { s.payload = 5300, s.flags = 0x18; }),
       1000},
      {"IPv6, an exact multiple with FIN and PSH",
       seg([](Seg& s) { s.v6 = true, s.payload = 4000, s.flags = 0x19; }), 1000},
      {"CWR on the first segment only", seg([](Seg& s) { s.payload = 3000, s.flags = 0x90; }), 1000,
       true},
      {"odd segment size and odd last", seg([](Seg& s) { s.payload = 3001; }), 999},
      {"IPv4 id and sequence number wrap",
       seg([](Seg& s) { s.payload = 4200, s.id = 0xffff, s.seq = 0xfffff800; }), 1400},
      {"no TCP options", seg([](Seg& s) { s.payload = 2500, s.options = {}; }), 1200},
      {"IPv6, 64 KiB", seg([](Seg& s) { s.v6 = true, s.payload = 65535 - 40 - 32; }), 1208},
      {"IPv4, 64 KiB", seg([](Seg& s) { s.payload = 65535 - 20 - 32; }), 1228},
  };
  TcpSegmenter segmenter;  // one for all cases: each load starts afresh
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = MakeGso(c.whole, c.gso_size, c.ecn);
    auto want = testing::SegmentGso(g.vnet, g.bytes);
    ASSERT_TRUE(want.has_value()) << "the case is not a packet the kernel makes";
    ASSERT_TRUE(segmenter.Load(g.vnet, g.bytes));
    EXPECT_EQ(Drain(segmenter), *want);
    EXPECT_FALSE(segmenter.Pending());
  }
}

// A burst no longer than one segment still gets its checksum finished.
TEST(TcpSegmenterTest, AOneSegmentBurstBecomesThePlainPacket) {
  Seg s;
  s.payload = 800;
  s.flags = 0x18;
  auto g = MakeGso(s, 1000);
  TcpSegmenter segmenter;
  ASSERT_TRUE(segmenter.Load(g.vnet, g.bytes));
  // Compared with Build directly, because the reference splitter rejects a burst whose payload
  // fits in one segment.
  EXPECT_EQ(Drain(segmenter), Packets{Build(s)});
}

// What the coalescer merges, the segmenter cuts back into the very packets it was given.
TEST(TcpSegmenterTest, UndoesTheCoalescer) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Packets in;
    Seg s;
    s.v6 = v6;
    for (int i = 0; i < 20; ++i) {
      // Only the last packet is short and carries PSH, the one place where a merge allows either,
      // so all 20 can end up in one output.
      s.payload = i < 19 ? 1200 : 77;
      s.flags = i < 19 ? 0x10 : 0x18;
      in.push_back(Build(s));
      s.seq += uint32_t(s.payload);
      ++s.id;
    }
    std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
    TcpCoalescer co;
    auto merged = co.Coalesce(spans);
    ASSERT_EQ(merged.size(), 1u);
    TcpSegmenter segmenter;
    ASSERT_TRUE(segmenter.Load(merged[0].vnet, merged[0].bytes));
    EXPECT_EQ(Drain(segmenter), in);
  }
}

TEST(TcpSegmenterTest, RefusesWhatTheKernelDoesNotMake) {
  struct Case {
    std::string name;
    void (*edit)(Gso&);
  };
  // Each edit starts from a valid IPv4 burst with a 20-byte IP header and a 32-byte TCP header,
  // and is meant to break one thing.
  const std::vector<Case> cases = {
      {"no GSO type", [](Gso& g) { g.vnet.gso_type = kVnetGsoNone; }},
      {"UDP segmentation", [](Gso& g) { g.vnet.gso_type = 5; }},
      {"checksum not left partial", [](Gso& g) { g.vnet.flags = 0; }},
      {"checksum field not TCP's", [](Gso& g) { g.vnet.csum_offset = 6; }},
      {"segment size zero", [](Gso& g) { g.vnet.gso_size = 0; }},
      {"IPv6 type on an IPv4 packet", [](Gso& g) { g.vnet.gso_type = kVnetGsoTCPv6; }},
      {"length field differs", [](Gso& g) { g.bytes.pop_back(); }},
      {"TCP header not after the IP header", [](Gso& g) { g.vnet.csum_start = 24; }},
      {"not TCP", [](Gso& g) { g.bytes[9] = 17; }},
      {"headers only",
       [](Gso& g) {
         g.bytes.resize(52);
         // The length field follows the new size, so a length mismatch is not what gets this
         // refused.
         g.bytes[2] = 0, g.bytes[3] = 52;
       }},
      {"TCP header past the end",
       [](Gso& g) {
         g.bytes.resize(60);
         g.bytes[2] = 0, g.bytes[3] = 60;
         // A data offset of 15 words claims a 60-byte TCP header, which would end at byte 80 of a
         // 60-byte packet.
         g.bytes[20 + 12] = 0xf0;
       }},
      {"shorter than an IP header", [](Gso& g) { g.bytes.resize(12); }},
  };
  TcpSegmenter segmenter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seg s;
    s.payload = 3000;
    auto g = MakeGso(s, 1000);
    // Shows that the edit alone causes the refusal, and leaves a burst pending that the failed
    // Load has to discard.
    ASSERT_TRUE(segmenter.Load(g.vnet, g.bytes)) << "the unchanged burst loads";
    c.edit(g);
    EXPECT_FALSE(segmenter.Load(g.vnet, g.bytes));
    EXPECT_FALSE(segmenter.Pending()) << "nothing of the burst before stays";
    std::vector<uint8_t> buf(65535);
    EXPECT_EQ(segmenter.Next(buf), 0u);
  }
  // An IPv6 jumbo payload has a length field of 0.
  Seg s6;
  s6.v6 = true;
  s6.payload = 3000;
  auto g = MakeGso(s6, 1000);
  // The field held 3032, the TCP header and the payload; the packet itself keeps its size.
  g.bytes[4] = g.bytes[5] = 0;
  EXPECT_FALSE(segmenter.Load(g.vnet, g.bytes));
}

TEST(TcpSegmenterTest, ABufferTooShortEndsTheBurst) {
  Seg s;
  s.payload = 3000;
  auto g = MakeGso(s, 1000);
  TcpSegmenter segmenter;
  ASSERT_TRUE(segmenter.Load(g.vnet, g.bytes));
  // The first segment needs 20 + 32 + 1000 = 1052 bytes. The burst is given up, not kept for
  // another try with a larger buffer.
  std::vector<uint8_t> small(500);
  EXPECT_EQ(segmenter.Next(small), 0u);
  EXPECT_FALSE(segmenter.Pending());
}

TEST(FinishChecksumTest, CompletesThePartialSum) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Seg s;
    s.v6 = v6;
    s.payload = 777;
    auto want = Build(s);
    auto g = MakeGso(s, 0);
    g.vnet.gso_type = kVnetGsoNone;
    // Without this the test could pass on a packet that was already finished.
    ASSERT_NE(g.bytes, want);
    ASSERT_TRUE(FinishChecksum(g.vnet, g.bytes));
    EXPECT_EQ(g.bytes, want);
  }
}

// A sum that comes to zero is sent as all ones for UDP (zero there means "none"), as zero
// otherwise.
TEST(FinishChecksumTest, ZeroSumAndBounds) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  // Bytes from 20 on that sum to 0xffff with an empty checksum field, so the checksum is 0.
  p[28] = 0x12, p[29] = 0x34;
  p[30] = 0xed, p[31] = 0xcb;
  // Offset 6 is where UDP keeps its checksum and 16 where TCP does. The protocol byte is 0 in both
  // rounds, so the offset alone tells them apart.
  for (uint16_t offset : {uint16_t(6), uint16_t(16)}) {
    SCOPED_TRACE(offset);
    auto q = p;
    VirtioNetHdr vnet{kVnetNeedsCsum, kVnetGsoNone, 0, 0, 20, offset};
    ASSERT_TRUE(FinishChecksum(vnet, q));
    uint16_t got = uint16_t(q[20 + offset] << 8 | q[21 + offset]);
    EXPECT_EQ(got, offset == 6 ? 0xffff : 0);
  }
  // The field would take bytes 39 and 40, one past the end of the 40-byte packet; the refusal must
  // leave the bytes untouched.
  VirtioNetHdr outside{kVnetNeedsCsum, kVnetGsoNone, 0, 0, 30, 9};
  auto q = p;
  EXPECT_FALSE(FinishChecksum(outside, q));
  EXPECT_EQ(q, p);
}

}  // namespace
}  // namespace tavelo::dataplane
