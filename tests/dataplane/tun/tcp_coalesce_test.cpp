/*
 * Checks a TCP coalescer by round trip: described segments are built into packets, merged, and cut
 * apart again by a reference splitter that must give back the input bytes. Each case pairs a run
 * of segments with the input indices expected in each output, which pins both the grouping and the
 * output order. Further tests reuse one coalescer across calls and compare the Internet checksum
 * sum with a bytewise one.
 */
#include "dataplane/tun/tcp_coalesce.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dataplane/tun/tcp_segments.h"

namespace tavelo::dataplane {
namespace {

using testing::Build;
using testing::Seg;
using testing::SegmentGso;
using testing::SlowSum;

// A bulk sender's run: segment i of flow f follows the one before it.
struct Run {
  std::vector<Seg> segs;
  // Appends the flow's next full segment, changed by `edit`.
  template <typename Edit>
  Run& Next(int flow, Edit edit, bool v6 = false) {
    Seg s;
    s.v6 = v6;
    s.flow = flow;
    // The search runs backwards so that the flow's latest forward segment counts; the IP family is
    // not compared. A flow's first segment finds none and keeps sequence number and id 0.
    for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
      if (it->flow == flow && !it->reverse) {
        s.seq = it->seq + uint32_t(it->payload);
        s.id = uint16_t(it->id + 1);
        break;
      }
    }
    // The edit comes after the numbers are filled in, so it can shift them, and the flow's next
    // segment follows the edited values. With 1 added to its sequence number, segment 2 starts at
    // 2001 and segment 3 at 3001.
    edit(s);
    segs.push_back(s);
    return *this;
  }
  Run& Next(int flow = 0) {
    return Next(flow, [](Seg&) {});
  }
  Run& Next6() {
    return Next(
        0, [](Seg&) {}, true);
  }
};

struct Case {
  std::string name;
  Run run;
  std::vector<std::vector<size_t>> outputs;  // input indices per output, in output order
};

Run Bulk(int n) {
  Run r;
  for (int i = 0; i < n; ++i) r.Next();
  return r;
}

// The four-segment bulk run with segment 2 changed by `edit`; segment 3 is again like the
// first two, so it cannot join segment 2.
template <typename Edit>
Run ThirdChanged(Edit edit) {
  Run r;
  r.Next().Next().Next(0, edit).Next();
  return r;
}

// Fits edits to the sequence number or id: segment 3 counts on from the edited value, so it can
// still join segment 2.
const std::vector<std::vector<size_t>> kSplitAtTwo = {{0, 1}, {2, 3}};
const std::vector<std::vector<size_t>> kThirdAlone = {{0, 1}, {2}, {3}};

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"four full IPv4 segments", Bulk(4), {{0, 1, 2, 3}}});
  c.push_back({"one segment stays plain", Bulk(1), {{0}}});
  {
    Run r;
    r.Next6().Next6().Next6();
    c.push_back({"IPv6 segments", r, {{0, 1, 2}}});
  }
  {
    Run r;
    r.Next().Next().Next(0, [](Seg& s) { s.payload = 300; });
    c.push_back({"shorter last segment", r, {{0, 1, 2}}});
  }
  {
    Run r;
    r.Next().Next().Next(0, [](Seg& s) { s.flags = 0x18; });
    c.push_back({"PSH on the last", r, {{0, 1, 2}}});
  }
  // Splitting keeps FIN and PSH on the last segment alone, so a PSH segment may close a merge but
  // nothing can follow it.
  c.push_back({"PSH in the middle ends the merge",
               ThirdChanged([](Seg& s) { s.flags = 0x18; }),
               {{0, 1, 2}, {3}}});
  // The splitter cuts at one fixed size and only its last piece may be shorter. Were 1000, 1000,
  // 500 and 1000 bytes merged, the third cut would take 500 bytes of segment 3.
  c.push_back({"shorter segment in the middle ends the merge",
               ThirdChanged([](Seg& s) { s.payload = 500; }),
               {{0, 1, 2}, {3}}});
  {
    Run r;
    // The first payload sets the cut size, so these 1000 bytes behind 500 would come back as two
    // packets.
    r.Next(0, [](Seg& s) { s.payload = 500; }).Next(0, [](Seg& s) { s.payload = 1000; });
    c.push_back({"larger than the first", r, {{0}, {1}}});
  }
  {
    Run r;
    r.Next(0, [](Seg& s) { s.flags = 0x18; }).Next();
    c.push_back({"PSH on the first", r, {{0}, {1}}});
  }
  c.push_back({"sequence gap", ThirdChanged([](Seg& s) { s.seq += 1; }), kSplitAtTwo});
  c.push_back({"other ACK number", ThirdChanged([](Seg& s) { s.ack += 1; }), kThirdAlone});
  c.push_back({"other window", ThirdChanged([](Seg& s) { s.window = 501; }), kThirdAlone});
  c.push_back({"other option bytes", ThirdChanged([](Seg& s) { s.options[11] = 3; }), kThirdAlone});
  c.push_back(
      {"other option length", ThirdChanged([](Seg& s) { s.options.resize(8); }), kThirdAlone});
  c.push_back({"other TOS", ThirdChanged([](Seg& s) { s.tos = 4; }), kThirdAlone});
  c.push_back({"other TTL", ThirdChanged([](Seg& s) { s.ttl = 63; }), kThirdAlone});
  c.push_back({"IPv4 id not the next", ThirdChanged([](Seg& s) { s.id += 1; }), kSplitAtTwo});
  c.push_back({"DF cleared", ThirdChanged([](Seg& s) { s.frag = 0; }), kThirdAlone});
  // FIN, SYN, RST, URG, ECE and CWR, each beside ACK, then no flags at all, then PSH without ACK.
  // The case names show them in decimal, 0x11 as 17.
  for (uint8_t flags : {0x11, 0x12, 0x14, 0x30, 0x50, 0x90, 0x00, 0x08}) {
    c.push_back({"flags " + std::to_string(flags),
                 ThirdChanged([flags](Seg& s) { s.flags = flags; }), kThirdAlone});
  }
  c.push_back({"IPv4 options", ThirdChanged([](Seg& s) { s.ihl = 6; }), kThirdAlone});
  c.push_back({"more fragments", ThirdChanged([](Seg& s) { s.frag = 0x2000; }), kThirdAlone});
  c.push_back({"fragment offset", ThirdChanged([](Seg& s) { s.frag = 0x4001; }), kThirdAlone});
  c.push_back(
      {"bad IPv4 header checksum", ThirdChanged([](Seg& s) { s.bad_ip_sum = true; }), kThirdAlone});
  c.push_back(
      {"bad TCP checksum", ThirdChanged([](Seg& s) { s.bad_tcp_sum = true; }), kThirdAlone});
  // With no payload in segment 2, segment 3 starts at 2000 as well, right where segment 1 ended,
  // yet it is expected to stay out of the first merge.
  c.push_back({"no payload", ThirdChanged([](Seg& s) { s.payload = 0; }), kThirdAlone});
  {
    Run r;
    r.Next6()
        .Next6()
        .Next(
            0, [](Seg& s) { s.next_header = 0; }, true)
        .Next6();
    c.push_back({"IPv6 extension header", r, kThirdAlone});
  }
  {
    Run r;
    r.Next6()
        .Next6()
        .Next(
            0, [](Seg& s) { s.tos = 0x20; }, true)
        .Next6();
    c.push_back({"IPv6 other traffic class", r, kThirdAlone});
  }
  {
    Run r;
    r.Next6()
        .Next6()
        .Next(
            0, [](Seg& s) { s.ttl = 1; }, true)
        .Next6();
    c.push_back({"IPv6 other hop limit", r, kThirdAlone});
  }
  {
    // 1400-byte payloads: 46 fit under 64 KiB with the headers, the 47th starts anew.
    Run r;
    // With 52 bytes of headers, 46 payloads make 64452 bytes; 47 would make 65852, more than the
    // 16-bit IPv4 length field can hold.
    for (int i = 0; i < 50; ++i) r.Next(0, [](Seg& s) { s.payload = 1400; });
    std::vector<size_t> first, rest;
    for (size_t i = 0; i < 50; ++i) (i < 46 ? first : rest).push_back(i);
    c.push_back({"64 KiB limit", r, {first, rest}});
  }
  {
    Run r;
    r.Next(0).Next(1).Next(0).Next(1).Next(0, [](Seg& s) { s.payload = 10; }).Next(1);
    c.push_back({"two flows interleaved", r, {{0, 2, 4}, {1, 3, 5}}});
  }
  {
    Run r;
    r.Next(0).Next(1, [](Seg& s) { s.v6 = true; }).Next(0);
    r.Next(0, [](Seg& s) {
      s.reverse = true;
      s.payload = 0;
    });
    r.Next(0);
    c.push_back({"other families and the reverse direction pass by", r, {{0, 2, 4}, {1}, {3}}});
  }
  {
    // A packet that cannot merge keeps later segments between its addresses behind it.
    Run r;
    // Both flows use the same addresses and differ only in source port, so the fragment at index 2
    // also keeps 3 from joining 1. Behind it merging starts again, with 4 and 5.
    r.Next(0).Next(1).Next(0, [](Seg& s) { s.frag = 0x2000; }).Next(1).Next(0).Next(0);
    c.push_back({"a refused packet keeps the order", r, {{0}, {1}, {2}, {3}, {4, 5}}});
  }
  return c;
}

TEST(TcpCoalescerTest, MergesOnlyWhatSegmentsBackToTheSamePackets) {
  TcpCoalescer co;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> packets;
    for (const auto& s : c.run.segs) packets.push_back(Build(s));
    // Taken once `packets` has stopped growing, since the spans point into it, as do the outputs
    // that are passed through.
    std::vector<std::span<const uint8_t>> in(packets.begin(), packets.end());
    auto out = co.Coalesce(in);
    ASSERT_EQ(out.size(), c.outputs.size());
    for (size_t k = 0; k < out.size(); ++k) {
      SCOPED_TRACE("output " + std::to_string(k));
      const auto& want = c.outputs[k];
      if (want.size() == 1) {
        // Passed through: the input itself, with a zero header.
        EXPECT_EQ(out[k].bytes.data(), in[want[0]].data());
        EXPECT_EQ(out[k].bytes.size(), in[want[0]].size());
        EXPECT_EQ(out[k].vnet.gso_type, kVnetGsoNone);
      } else {
        EXPECT_EQ(out[k].vnet.gso_type, c.run.segs[want[0]].v6 ? kVnetGsoTCPv6 : kVnetGsoTCPv4);
        EXPECT_EQ(out[k].vnet.gso_size, c.run.segs[want[0]].payload);
      }
      // For a plain packet the splitter also insists that the other header fields are zero; for a
      // merged one it checks the lengths and the partial checksum before cutting.
      auto segs = SegmentGso(out[k].vnet, out[k].bytes);
      ASSERT_TRUE(segs.has_value());
      ASSERT_EQ(segs->size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) {
        EXPECT_EQ((*segs)[j], packets[want[j]]) << "segment " << j;
      }
    }
  }
}

TEST(TcpCoalescerTest, ResultsOfAnEarlierCallDoNotLeakIntoTheNext) {
  TcpCoalescer co;
  // Picked by position, so this case has to stay first in the list.
  auto big = Cases()[0].run;  // four full IPv4 segments
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& s : big.segs) packets.push_back(Build(s));
  std::vector<std::span<const uint8_t>> in(packets.begin(), packets.end());
  ASSERT_EQ(co.Coalesce(in).size(), 1u);
  // The same first two packets again: anything left from the four-segment merge would show up as
  // extra segments or a wrong length.
  auto out = co.Coalesce(std::span(in).first(2));
  ASSERT_EQ(out.size(), 1u);
  auto segs = SegmentGso(out[0].vnet, out[0].bytes);
  ASSERT_TRUE(segs.has_value());
  EXPECT_EQ(*segs, (std::vector<std::vector<uint8_t>>{packets[0], packets[1]}));
  EXPECT_TRUE(co.Coalesce({}).empty());
}

TEST(TcpCoalescerTest, InternetSumMatchesTheBytewiseSum) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(3000);
  for (auto& b : data) b = uint8_t(rng());
  for (size_t off : {0, 1, 3, 8}) {
    // Odd lengths leave a last byte that counts as the high half of a word, and the offsets vary
    // the alignment. The furthest read ends at 8 + 2991 = 2999 of the 3000 bytes.
    for (size_t len : {0, 1, 2, 7, 8, 9, 63, 1499, 2991}) {
      auto d = std::span(data).subspan(off, len);
      // The last start value is wider than 16 bits and has to be folded: 0x3fffc becomes 0xfffc +
      // 3 = 0xffff.
      for (uint32_t start : {0u, 0xffffu, 0x3fffcu}) {
        EXPECT_EQ(InternetSum(d, start), SlowSum(d, start)) << off << " " << len << " " << start;
      }
    }
  }
}

}  // namespace
}  // namespace tavelo::dataplane
