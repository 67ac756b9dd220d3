// Upstream lists, the self-forwarding filter and the listen-address rules.
#include "dns/dns_upstreams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/magic_dns_server.h"
#include "testutil/testutil.h"

namespace tavelo::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Upstreams, ExplicitListIsNormalisedAndDeduplicated) {
  EXPECT_THAT(parseExplicitDNSUpstreams(
                  "  192.0.2.1:53 , 192.0.2.1:53,[2001:db8::1]:5353, , x, 192.0.2.1 ,  "),
              ElementsAre("192.0.2.1:53", "[2001:db8::1]:5353"));
  EXPECT_THAT(parseExplicitDNSUpstreams("   "), IsEmpty());
  // The port and the IPv6 brackets are taken off; "nope" has no port to split from and is left
  // out.
  EXPECT_THAT(upstreamHostsForExclusion({"192.0.2.1:53", "[2001:db8::1]:53", "nope"}),
              ElementsAre("192.0.2.1", "2001:db8::1"));
}

// The forwarders a running mesh DNS publishes.
class Forwarders : public access::dnsForwarderSource {
 public:
  std::vector<std::string> dnsForwarderTargetHosts() const override { return {"10.9.9.9"}; }
};

TEST(Upstreams, ExposureHostsAreTheExplicitUpstreamsThenTheSyncedForwarders) {
  access::meshDNSView view;
  EXPECT_THAT(dnsExposureForwarderHosts(" 192.0.2.1:53, [2001:db8::1]:5353 ", view),
              ElementsAre("192.0.2.1", "2001:db8::1"))
      << "before the mesh DNS has started";
  view.publish(std::make_shared<Forwarders>());
  EXPECT_THAT(dnsExposureForwarderHosts("192.0.2.1:53", view),
              ElementsAre("192.0.2.1", "10.9.9.9"));
  // With no explicit upstreams the forwarders still come through, so neither source depends on the
  // other.
  EXPECT_THAT(dnsExposureForwarderHosts("", view), ElementsAre("10.9.9.9"));
}

TEST(Upstreams, ResolvConfIsReadForNameServersOnly) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> hosts;
    std::vector<std::string> upstreams;
  } cases[] = {
      {"nameserver 127.0.0.53\nnameserver ::1\n", {"127.0.0.53", "::1"}, {}},
      {"search x\nnameserver 2001:db8::53\n  nameserver   192.0.2.53  \nnameserver 127.1.2.3\n",
       {"127.1.2.3", "192.0.2.53", "2001:db8::53"},
       {"192.0.2.53:53", "[2001:db8::53]:53"}},
      {"nameserver 127.0.0.53\n# nameserver 10.0.0.1\n; x\nnameserver fe80::1%eth0\n"
       "nameserver [192.0.2.9]\nNameserver 192.0.2.8\nnameserver\n",
       {"127.0.0.53", "192.0.2.9"},
       {"192.0.2.9:53"}},
  };
  for (const auto& c : cases) {
    testing::WriteFile(dir / "resolv.conf", c.content);
    EXPECT_EQ(resolverHostsFromResolvConf(dir / "resolv.conf"), c.hosts) << c.content;
    EXPECT_EQ(getUpstreamDNSServers("", dir / "resolv.conf"), c.upstreams) << c.content;
  }
  EXPECT_THAT(getUpstreamDNSServers("192.0.2.1:53", dir / "resolv.conf"),
              ElementsAre("192.0.2.1:53"));
  // A file that cannot be found gives an empty list, not an error.
  EXPECT_THAT(resolverHostsFromResolvConf(dir / "missing"), IsEmpty());
}

TEST(Upstreams, ExclusionHostsAreEveryResolverFileThenTheExplicitUpstreams) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a", "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
  testing::WriteFile(dir / "b", "nameserver 192.0.2.53\n");
  EXPECT_THAT(
      dnsServerHostsForExclusion("198.51.100.1:53, [2001:db8::9]:5353",
                                 {dir / "a", dir / "missing", dir / "b"}),
      ElementsAre("192.0.2.53", "2001:db8::53", "192.0.2.53", "198.51.100.1", "2001:db8::9"));
  EXPECT_THAT(dnsServerHostsForExclusion("", {dir / "missing"}), IsEmpty());
}

TEST(Upstreams, TheServerNeverForwardsToItself) {
  SelfAddressFilter self("100.64.0.7:53", {*base::IPAddr::Parse("100.64.0.7")});
  EXPECT_THAT(
      self.Filter({"100.64.0.7:53", "100.64.0.7:5353", "0.0.0.0:53", "[::]:53", "127.0.0.1:53",
                   "[::1]:53", "127.0.0.1:5353", "192.0.2.1:53", "resolver.example:53"}),
      ElementsAre("127.0.0.1:5353", "192.0.2.1:53", "resolver.example:53"));
}

TEST(ListenAddress, MeshAddressReplacesLoopbackAndWildcard) {
  struct Case {
    std::string configured, mesh, want;
  } cases[] = {
      {"127.0.0.1:53", "100.64.0.7", "100.64.0.7:53"},
      {"0.0.0.0:5353", "100.64.0.7", "100.64.0.7:5353"},
      {"[::]:53", "fd74:6176:656c::7", "[fd74:6176:656c::7]:53"},
      {":53", " 100.64.0.7 ", "100.64.0.7:53"},
      {"192.0.2.10:53", "100.64.0.7", "192.0.2.10:53"},
      {"localhost:53", "100.64.0.7", "localhost:53"},
      {"127.0.0.1:53", "", "127.0.0.1:53"},
      {"127.0.0.1:53", "not-an-ip", "127.0.0.1:53"},
      {"garbage", "100.64.0.7", "garbage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveMagicDNSListenAddr(c.configured, c.mesh), c.want) << c.configured;
  }
  EXPECT_TRUE(queryAllowedFrom(*base::IPAddr::Parse("100.127.255.1")));
  EXPECT_TRUE(queryAllowedFrom(*base::IPAddr::Parse("fd74:6176:656c:1::1")));
  // An IPv4 client on a dual-stack socket shows up in this mapped form and must be judged by the
  // IPv4 address inside it.
  EXPECT_TRUE(queryAllowedFrom(*base::IPAddr::Parse("::ffff:127.0.0.1")));
  EXPECT_FALSE(queryAllowedFrom(*base::IPAddr::Parse("192.168.1.10")));
  EXPECT_FALSE(queryAllowedFrom(*base::IPAddr::Parse("100.128.0.1")));
}

}  // namespace
}  // namespace tavelo::dns
