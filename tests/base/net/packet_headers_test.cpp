#include "base/net/packet_headers.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo::base {
namespace {

using Bytes = std::vector<uint8_t>;

// An IPv4 packet 100.64.0.2 -> 100.64.0.3 with header length `ihl` words and `payload`.
Bytes V4(uint8_t proto, Bytes payload, int ihl = 5) {
  Bytes p(std::max<size_t>(size_t(ihl) * 4, 20), 0);
  p[0] = uint8_t(0x40 | ihl);
  p[9] = proto;
  Bytes src = {100, 64, 0, 2}, dst = {100, 64, 0, 3};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// An IPv6 packet fd74:6176:656c::2 -> fd74:6176:656c::3 whose chain starts with `next`.
Bytes V6(uint8_t next, Bytes rest) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  Bytes prefix = {0xfd, 0x74, 0x61, 0x76, 0x65, 0x6c};
  std::copy(prefix.begin(), prefix.end(), p.begin() + 8);
  p[23] = 2;
  std::copy(prefix.begin(), prefix.end(), p.begin() + 24);
  p[39] = 3;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

Bytes Ports(uint16_t src, uint16_t dst) {
  return {uint8_t(src >> 8), uint8_t(src), uint8_t(dst >> 8), uint8_t(dst)};
}

// An extension header of 8 bytes: next header, length 0 (hop-by-hop, routing, options).
Bytes Ext(uint8_t next) { return {next, 0, 0, 0, 0, 0, 0, 0}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PacketHeadersTest, AddressHelpers) {
  auto v4 = V4(6, Ports(1000, 443));
  auto dst = destinationIP(v4);
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->ToString(), "100.64.0.3");
  EXPECT_EQ(*dst, *base::IPAddr::Parse("100.64.0.3"));
  EXPECT_EQ(extractSourceIP(v4)->ToString(), "100.64.0.2");

  auto v6 = V6(58, {128, 0, 0, 0});
  EXPECT_EQ(destinationIP(v6)->ToString(), "fd74:6176:656c::3");
  EXPECT_EQ(extractSourceIP(v6)->ToString(), "fd74:6176:656c::2");

  struct Case {
    Bytes packet;
    const char* error;
  } cases[] = {
      {{}, "packet too small"},
      {Bytes(v4.begin(), v4.begin() + 19), "ipv4 header too small"},
      {Bytes(v6.begin(), v6.begin() + 39), "ipv6 header too small"},
      {Bytes{0x50, 0, 0, 0}, "unknown ip version"},
  };
  for (const auto& c : cases) {
    auto r = destinationIP(c.packet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(extractSourceIP(c.packet));
  }
}

TEST(PacketHeadersTest, ObservationSummaryTable) {
  Bytes frag_v4 = V4(6, Ports(7, 8080));
  frag_v4[6] = 0x00;
  frag_v4[7] = 0x10;  // fragment offset 16: not a first fragment, still read
  Bytes ihl_lie = V4(1, {});
  ihl_lie[0] = 0x4f;  // a 60-byte header in a 20-byte packet
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
    uint8_t proto;
    uint16_t port;
  } cases[] = {
      {"empty", {}, false, 0, 0},
      {"version 5", Bytes(40, 0x50), false, 0, 0},
      {"ipv4 tcp", V4(6, Ports(1000, 443)), true, 6, 443},
      {"ipv4 udp with options", V4(17, Ports(1, 53), 6), true, 17, 53},
      {"ipv4 icmp of 20 bytes", V4(1, {}), true, 1, 0},
      {"ipv4 tcp of 3 payload bytes", V4(6, {0, 1, 2}), false, 0, 0},
      {"ipv4 ihl below 5", V4(6, Ports(1, 2), 4), false, 0, 0},
      {"ipv4 ihl beyond packet", ihl_lie, false, 0, 0},
      {"ipv4 non-first fragment", frag_v4, true, 6, 8080},
      {"ipv4 19 bytes", Bytes(19, 0x45), false, 0, 0},
      {"ipv6 udp", V6(17, Ports(5, 5353)), true, 17, 5353},
      {"ipv6 icmpv6", V6(58, {128, 0}), true, 58, 0},
      {"ipv6 no next header", V6(59, {}), true, 59, 0},
      {"ipv6 tcp short", V6(6, {0, 1, 2}), false, 0, 0},
      {"ipv6 hop-by-hop then tcp", V6(0, Cat({Ext(6), Ports(1, 22)})), true, 6, 22},
      {"ipv6 auth header then udp",
       V6(51, Cat({{17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Ports(1, 500)})), true, 17, 500},
      {"ipv6 first fragment", V6(44, Cat({{6, 0, 0, 0, 0, 0, 0, 1}, Ports(1, 80)})), true, 6, 80},
      {"ipv6 non-first fragment", V6(44, Cat({{6, 0, 0, 8, 0, 0, 0, 1}, Ports(1, 80)})), false, 0,
       0},
      {"ipv6 truncated extension", V6(60, {6, 1, 0, 0, 0, 0, 0, 0}), false, 0, 0},
      {"ipv6 7 extensions then tcp",
       V6(0, Cat({Ext(43), Ext(60), Ext(60), Ext(60), Ext(60), Ext(60), Ext(6), Ports(1, 443)})),
       true, 6, 443},
      {"ipv6 8 extensions then tcp",
       V6(0, Cat({Ext(43), Ext(60), Ext(60), Ext(60), Ext(60), Ext(60), Ext(60), Ext(6),
                  Ports(1, 443)})),
       false, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = parseObservationPacket(c.packet);
    ASSERT_EQ(s.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(s->proto, c.proto) << c.name;
    EXPECT_EQ(s->dstPort, c.port) << c.name;
    const bool v6 = (c.packet[0] >> 4) == 6;
    EXPECT_EQ(s->src.ToString(), v6 ? "fd74:6176:656c::2" : "100.64.0.2") << c.name;
    EXPECT_EQ(s->dst.ToString(), v6 ? "fd74:6176:656c::3" : "100.64.0.3") << c.name;
    EXPECT_EQ(s->src.BitLen(), v6 ? 128 : 32) << c.name;
  }
}

TEST(PacketHeadersTest, ProtocolNames) {
  EXPECT_EQ(protocolName(1), "icmp");
  EXPECT_EQ(protocolName(6), "tcp");
  EXPECT_EQ(protocolName(17), "udp");
  EXPECT_EQ(protocolName(58), "icmpv6");
  EXPECT_EQ(protocolName(0), "");
  EXPECT_EQ(protocolName(2), "");
  EXPECT_EQ(protocolName(255), "");
}

}  // namespace
}  // namespace tavelo::base
