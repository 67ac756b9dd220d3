/*
 * Checks how the host's primary route is chosen and how addresses become host prefixes. The
 * parsers and normalisers run on literal text and address lists. The last test then asks the
 * kernel, inside a network namespace, and afterwards removes the default route so that
 * primaryRoute has to turn to the file it was given. That order matters, because the file is
 * consulted only after the kernel has no answer.
 */
#include "routing/host_route_discovery.h"

#include <gtest/gtest.h>

#include "routing/router_netns.h"

namespace tavelo::routing {
namespace {

// Column names with the kernel's padding. The parser gets this line along with the routes and must
// not take it for one.
const std::string kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one row of eleven columns, with zeros where the tests need no variation. Addresses are
// hex with the lowest byte first. Flags are hex bits: 0001 is up and 0002 is gateway, so 0003 is a
// usable gateway route.
std::string Line(std::string_view iface, std::string_view dst, std::string_view gw,
                 std::string_view flags, std::string_view metric, std::string_view mask) {
  return fmt::format("{}\t{}\t{}\t{}\t0\t0\t{}\t{}\t0\t0\t0\n", iface, dst, gw, flags, metric,
                     mask);
}

TEST(ProcNetRouteTest, PicksTheDefaultRouteWithTheLowestMetric) {
  // An empty iface means that no route may be found.
  struct Case {
    std::string name, text, iface, gateway;
  };
  const Case cases[] = {
      {"lower metric wins",
       kHeader + Line("wlan0", "00000000", "0101A8C0", "0003", "600", "00000000") +
           Line("eth0", "00000000", "0100000A", "0003", "100", "00000000"),
       "eth0", "10.0.0.1"},
      {"equal metrics: first line",
       kHeader + Line("wlan0", "00000000", "0101A8C0", "0003", "100", "00000000") +
           Line("eth0", "00000000", "0100000A", "0003", "100", "00000000"),
       "wlan0", "192.168.1.1"},
      {"up without gateway bit is ignored",
       kHeader + Line("eth0", "00000000", "0100000A", "0001", "0", "00000000") +
           Line("eth1", "00000000", "0101A8C0", "0003", "900", "00000000"),
       "eth1", "192.168.1.1"},
      {"zero gateway is ignored",
       kHeader + Line("eth0", "00000000", "00000000", "0003", "0", "00000000") +
           Line("eth1", "00000000", "0101A8C0", "0003", "900", "00000000"),
       "eth1", "192.168.1.1"},
      {"malformed metric counts as 0",
       kHeader + Line("eth0", "00000000", "0100000A", "0003", "100", "00000000") +
           Line("eth1", "00000000", "0101A8C0", "0003", "x", "00000000"),
       "eth1", "192.168.1.1"},
      {"non-default lines are no candidates",
       kHeader + Line("eth0", "0001A8C0", "0100000A", "0003", "0", "00FFFFFF"), "", ""},
      {"short lines are skipped", "eth0 00000000 0100000A 0003\n", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parsePrimaryRouteFromProcNetRoute(c.text);
    if (c.iface.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // Has to be fatal, since the next lines dereference the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Interface, c.iface) << c.name;
    EXPECT_EQ(got->Gateway, c.gateway) << c.name;
  }
}

TEST(ProcNetRouteTest, ParsesLittleEndianAddresses) {
  // The bytes are read from the end: C0, A8, 01, 01 gives 192.168.1.1.
  EXPECT_EQ(parseProcRouteIPv4("0101A8C0"), "192.168.1.1");
  EXPECT_EQ(parseProcRouteIPv4("0100000a"), "10.0.0.1");
  // Exactly eight hex digits are accepted. "+101A8C0" has the right length, so a length check and
  // a lenient number parser would let it through.
  for (std::string_view bad : {"0101A8C", "0101A8C00", "0101A8CG", "+101A8C0", ""}) {
    EXPECT_FALSE(parseProcRouteIPv4(bad)) << bad;
  }
}

TEST(AddressNormalisationTest, HostPrefixes) {
  EXPECT_EQ(routePrefixForIP(" 10.0.0.1 "), "10.0.0.1/32");
  EXPECT_EQ(routePrefixForIP("::ffff:10.0.0.1"), "10.0.0.1/32");
  // Input that is not a single IPv4 address gives an empty string rather than an error.
  for (std::string_view none : {"10.0.0.0/24", "host.example", "2001:db8::1", ""}) {
    EXPECT_EQ(routePrefixForIP(none), "") << none;
  }
  EXPECT_EQ(normalizedRoutePrefixes(
                {"10.0.0.9", "10.0.0.10", " 10.0.0.9", "::ffff:10.0.0.9", "2001:db8::1", "name"}),
            (std::vector<std::string>{"10.0.0.10/32", "10.0.0.9/32"}));
  // IPv4, mapped IPv4 and the mesh address are left out, and the two spellings of 2001:db8::1
  // become one entry.
  EXPECT_EQ(normalizedIPv6HostPrefixes({"10.0.0.1", "fd74:6176:656c::5", "2001:db8::1",
                                        "2001:0db8:0:0::1", "::ffff:10.0.0.1", "2001:db8::a"}),
            (std::vector<std::string>{"2001:db8::1/128", "2001:db8::a/128"}));
}

base::InterfaceAddress Addr(std::string_view ip, int len) {
  return {*base::IPAddr::Parse(ip), len};
}

TEST(AddressNormalisationTest, InterfaceAddresses) {
  const std::vector<base::InterfaceAddress> addrs = {
      Addr("192.168.1.10", 24), Addr("100.64.0.5", 10), Addr("169.254.3.4", 16),
      Addr("2001:db8::5", 64), Addr("127.0.0.1", 8)};
  // Mesh, link-local, loopback and IPv6 addresses are no physical sources. The one left becomes a
  // /32 of the address itself, not its /24.
  EXPECT_EQ(physicalSourcePrefixesFromAddrs(addrs), std::vector<std::string>{"192.168.1.10/32"});
  EXPECT_TRUE(ipInAddrs("192.168.1.77", addrs));
  EXPECT_FALSE(ipInAddrs("192.168.2.77", addrs));
  // False although 2001:db8::5/64 is in the list and covers it: IPv6 does not match here.
  EXPECT_FALSE(ipInAddrs("2001:db8::9", addrs));
  const std::vector<base::InterfaceAddress> other = {Addr("192.168.2.10", 24)};
  EXPECT_FALSE(ipInAddrs("192.168.1.77", other));
}

// The kernel's own routes and addresses, in a namespace of the router fixture.
TEST(HostRouteDiscoveryTest, ReadsTheKernelsPrimaryRouteAndLinkAddresses) {
  testing::RouterNet net;
  testing::RunIn(net.client(), [&] {
    // With no file at this path, the answer can only come from the kernel.
    auto p = primaryRoute("/nonexistent");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Interface, net.uplink());
    EXPECT_EQ(p->Gateway, "192.0.2.1");
    EXPECT_EQ(physicalSourcePrefixes(net.uplink()), std::vector<std::string>{"192.0.2.2/32"});
    EXPECT_TRUE(ipInInterfaceSubnets("192.0.2.200", net.uplink()));
    EXPECT_FALSE(ipInInterfaceSubnets("198.51.100.7", net.uplink()));
    EXPECT_FALSE(ipInInterfaceSubnets("192.0.2.200", "rtnone"));
  });
  // Without a default route the fallback file answers.
  net.Ip({"route", "del", "default"});
  testing::TempDir tmp;
  // The interface eth9 comes from the file's text alone.
  testing::WriteFile(tmp / "route",
                     kHeader + Line("eth9", "00000000", "0100000A", "0003", "5", "00000000"));
  testing::RunIn(net.client(), [&] {
    auto p = primaryRoute(tmp / "route");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Interface, "eth9");
    EXPECT_EQ(p->Gateway, "10.0.0.1");
    // With neither a default route nor a file there is no primary route.
    EXPECT_FALSE(primaryRoute("/nonexistent"));
  });
}

}  // namespace
}  // namespace tavelo::routing
