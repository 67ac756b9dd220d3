#include "base/net/ip_addr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tavelo::base {
namespace {

struct ParseCase {
  const char* text;
  const char* canonical;  // nullptr: must not parse
};

TEST(IPAddrTest, ParseAndFormat) {
  const ParseCase cases[] = {
      {"100.64.0.1", "100.64.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd74:6176:656c::1", "fd74:6176:656c::1"},
      {"FD74:6176:656C:0:0:0:0:1", "fd74:6176:656c::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},                 // the longer run wins
      {"::ffff:100.64.0.9", "::ffff:100.64.0.9"},
      {"::ffff:6440:9", "::ffff:100.64.0.9"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fd74:6176:656c::1:203", "fd74:6176:656c::1:203"},
      {"", nullptr},
      {" 100.64.0.1", nullptr},
      {"100.64.0.1 ", nullptr},
      {"100.64.0", nullptr},
      {"100.64.0.1.2", nullptr},
      {"100.64.0.01", nullptr},  // leading zero
      {"100.64.0.256", nullptr},
      {"100..0.1", nullptr},
      {"fe80::1%eth0", nullptr},  // zones are not addresses here
      {"[::1]", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::1", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},  // "::" standing for nothing
      {"1:2:3:4:5:1.2.3.4", nullptr},  // IPv4 part in the wrong place
      {"1:", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.text;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.text;
      EXPECT_EQ(ip->ToString(), c.canonical) << c.text;
    }
  }
}

TEST(IPAddrTest, FamiliesMappingAndLoopback) {
  auto mapped = *IPAddr::Parse("::ffff:127.0.0.5");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), *IPAddr::Parse("127.0.0.5"));
  EXPECT_TRUE(mapped.IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("127.255.0.1")->IsLoopback());
  EXPECT_FALSE(IPAddr::Parse("128.0.0.1")->IsLoopback());
  EXPECT_FALSE(IPAddr::Parse("::2")->IsLoopback());
  EXPECT_FALSE(IPAddr().valid());
  EXPECT_EQ(IPAddr().ToString(), "invalid IP");
}

TEST(IPPrefixTest, ParseMasksAndContains) {
  auto p = IPPrefix::Parse("100.70.1.2/10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToString(), "100.64.0.0/10");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("100.127.255.255")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("100.128.0.0")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:100.64.0.1")));  // callers unmap first
  auto v6 = IPPrefix::Parse("fd74:6176:656c:ff::/48");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ToString(), "fd74:6176:656c::/48");
  EXPECT_TRUE(v6->Contains(*IPAddr::Parse("fd74:6176:656c:1::5")));
  EXPECT_FALSE(v6->Contains(*IPAddr::Parse("fd74:6176:656d::1")));
  EXPECT_TRUE(IPPrefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("9.9.9.9")));

  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/+8",
                          "::/129", "x/8", "10.0.0.0/8/8"})
    EXPECT_FALSE(IPPrefix::Parse(bad).has_value()) << bad;
}

// Contains agrees with comparing the leading bits one by one, for every prefix length of
// both families and addresses near the prefix (differing in one bit) and far from it; the
// IPv4 text agrees with printing each byte.
TEST(IPPrefixTest, ContainsAndTextAgreeWithBitByBitReferences) {
  std::mt19937_64 rng(5);
  auto bit = [](const IPAddr& a, int i) { return (a.bytes()[size_t(i / 8)] >> (7 - i % 8)) & 1; };
  for (int round = 0; round < 400; ++round) {
    const bool v4 = round % 2 == 0;
    std::array<uint8_t, 16> raw{};
    for (auto& b : raw) b = uint8_t(rng());
    const IPAddr base = v4 ? IPAddr::V4({raw[0], raw[1], raw[2], raw[3]}) : IPAddr::V6(raw);
    for (int bits = 0; bits <= base.BitLen(); ++bits) {
      const IPPrefix prefix(base, bits);
      for (int probe = 0; probe < 4; ++probe) {
        std::array<uint8_t, 16> other = base.bytes();
        if (probe < 3) {
          const int flip = int(rng() % uint64_t(base.BitLen()));
          other[size_t(flip / 8)] ^= uint8_t(0x80 >> (flip % 8));
        } else {
          for (auto& b : other) b = uint8_t(rng());
        }
        const IPAddr ip =
            v4 ? IPAddr::V4({other[0], other[1], other[2], other[3]}) : IPAddr::V6(other);
        bool want = true;
        for (int i = 0; i < bits; ++i) want = want && bit(ip, i) == bit(base, i);
        ASSERT_EQ(prefix.Contains(ip), want) << prefix.ToString() << " " << ip.ToString();
      }
    }
    if (v4) {
      const auto b = base.As4();
      EXPECT_EQ(base.ToString(), std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                     std::to_string(b[2]) + "." + std::to_string(b[3]));
    }
  }
  EXPECT_EQ(IPAddr::V4({0, 0, 0, 0}).ToString(), "0.0.0.0");
  EXPECT_EQ(IPAddr::V4({255, 255, 255, 255}).ToString(), "255.255.255.255");
}

}  // namespace
}  // namespace tavelo::base
