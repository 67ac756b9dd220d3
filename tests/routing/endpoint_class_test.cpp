/*
 * Checks how an endpoint string is sorted against the prefixes of the local interfaces, and where
 * that prefix list comes from. Interface addresses are masked into prefixes, a cache holds the
 * list for a while, and the classifier then takes the endpoint text together with the list. Each
 * stage is tested alone with literal input; the loopback test joins them on the real host. The
 * cache gets its reader and its clock as functions, so time moves by assignment and nothing
 * sleeps. The last test covers a bounded set of keys that decides whether a skip is logged.
 */
#include "routing/endpoint_class.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavelo::routing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// A bad literal is reported with its text but does not stop the test; the default prefix stands in
// for it.
base::IPPrefix P(std::string_view text) {
  auto p = base::IPPrefix::Parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(base::IPPrefix{});
}

// The length goes in unchecked, so that -1 and 120 on an IPv4-mapped address can reach
// localInterfacePrefixes.
base::InterfaceAddress A(std::string_view ip, int len) {
  return {.ip = base::IPAddr::Parse(ip).value(), .prefix_len = len};
}

TEST(EndpointClassTest, ClassifiesAgainstTheLocalPrefixes) {
  struct Case {
    const char* endpoint;
    std::vector<const char*> local;
    EndpointClass want;
  } cases[] = {
      {"[2001:db8::1]:4242", {}, EndpointClassPublic},
      {"198.51.100.7:4242", {"10.0.0.0/8"}, EndpointClassPublic},
      {"100.128.0.1:4242", {}, EndpointClassPublic},  // just past the mesh range
      {"172.32.0.1:4242", {}, EndpointClassPublic},
      {"[fd00::1]", {}, EndpointClassPrivateOffLink},
      {"[fd00::1]", {"fd00::/64"}, EndpointClassPrivateOnLink},
      {"100.64.3.7:4242", {"100.64.0.0/10"}, EndpointClassMeshAddress},
      {"[fd74:6176:656c::5]:4242", {"fd74:6176:656c::/48"}, EndpointClassMeshAddress},
      {"[::ffff:100.64.3.7]:4242", {}, EndpointClassMeshAddress},
      {"10.1.2.3:4242", {"10.1.0.0/16"}, EndpointClassPrivateOnLink},
      {"10.1.2.3:4242", {}, EndpointClassPrivateOffLink},
      {"  10.1.2.3:4242\t", {"10.1.0.0/16"}, EndpointClassPrivateOnLink},
      {"[::ffff:10.1.2.3]:4242", {"10.1.0.0/16"}, EndpointClassPrivateOnLink},
      {"127.0.0.1:4242", {"127.0.0.0/8"}, EndpointClassPrivateOnLink},
      {"fe80::1", {"fe80::/64"}, EndpointClassPrivateOnLink},
      {"fe80::1%eth0", {"fe80::/64"}, EndpointClassPrivateOffLink},
      {"[fe80::1%eth0]:4242", {"fe80::/64"}, EndpointClassPrivateOffLink},
      {"172.31.0.1:4242", {}, EndpointClassPrivateOffLink},
      {"169.254.1.1:4242", {}, EndpointClassPrivateOffLink},
      {"224.0.0.1:4242", {}, EndpointClassPrivateOffLink},
      {"0.0.0.0:4242", {}, EndpointClassPrivateOffLink},
      {"[::]:4242", {}, EndpointClassPrivateOffLink},
      {"[::1]:4242", {"::1/128"}, EndpointClassPrivateOnLink},
      {"peer.example.net:4242", {}, EndpointClassUnknown},
      {"1.2.3.4%eth0", {}, EndpointClassUnknown},  // no zone on IPv4
      {"fe80::1%", {}, EndpointClassUnknown},
      {"", {}, EndpointClassUnknown},
      {"   ", {}, EndpointClassUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::vector<base::IPPrefix> local;
    for (const char* p : c.local) local.push_back(P(p));
    // An invalid prefix in the list is passed over.
    local.insert(local.begin(), base::IPPrefix{});
    EXPECT_EQ(ClassifyEndpointAddress(c.endpoint, local), c.want);
  }
}

TEST(EndpointClassTest, TextAndReachability) {
  struct Case {
    int value;
    const char* text;
    bool reachable;
  } cases[] = {{0, "unknown", true},         {1, "public", true},
               {2, "private_on_link", true}, {3, "private_off_link", false},
               {4, "mesh_address", false},   {5, "unknown", false},
               {99, "unknown", false}};
  for (const auto& c : cases) {
    // The cast lets 5 and 99 through. They share the text of 0 but are not reachable, so the text
    // alone cannot tell the two apart.
    const auto cls = static_cast<EndpointClass>(c.value);
    EXPECT_EQ(EndpointClassString(cls), c.text) << c.value;
    EXPECT_EQ(EndpointClassReachable(cls), c.reachable) << c.value;
    EXPECT_EQ(EndpointClassSkippable(cls), !c.reachable) << c.value;
  }
}

TEST(EndpointClassTest, InterfacePrefixes) {
  const std::vector<base::InterfaceAddress> addrs = {
      A("192.168.1.5", 24),      A("fe80::1", 64), A("::ffff:10.0.0.1", 8),
      A("::ffff:10.9.9.9", 120),  // longer than IPv4 once unmapped: dropped
      A("203.0.113.9", -1),       // no mask: the single address
  };
  EXPECT_EQ(localInterfacePrefixes(addrs),
            (std::vector<base::IPPrefix>{P("192.168.1.0/24"), P("fe80::/64"), P("10.0.0.0/8"),
                                         P("203.0.113.9/32")}));
}

TEST(EndpointClassTest, SubnetCacheRereadsAfterFiveMinutesAndKeepsAFailure) {
  // An hour past the epoch is longer than the five minutes, so a default time_point would count as
  // expired.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  int calls = 0;
  bool failing = true;
  localSubnetCache cache(
      [&]() -> Result<std::vector<base::InterfaceAddress>> {
        ++calls;
        if (failing) return fail("list interfaces: boom");
        return std::vector<base::InterfaceAddress>{A("10.1.2.3", 16)};
      },
      [&] { return now; });
  EXPECT_TRUE(cache.get().empty());
  failing = false;
  now += 5min;  // the empty answer stands for the whole TTL
  EXPECT_TRUE(cache.get().empty());
  EXPECT_EQ(calls, 1);
  // At exactly five minutes the old answer still held; one second more makes the cache read again.
  now += 1s;
  EXPECT_EQ(cache.get(), std::vector<base::IPPrefix>{P("10.1.0.0/16")});
  EXPECT_EQ(calls, 2);
  // Age counts from the second read, so one minute later there is no third.
  now += 1min;
  EXPECT_EQ(cache.get(), std::vector<base::IPPrefix>{P("10.1.0.0/16")});
  EXPECT_EQ(calls, 2);
}

TEST(EndpointClassTest, HostLoopbackIsOnLink) {
  const auto subnets = DefaultLocalSubnets();
  EXPECT_THAT(subnets, Contains(P("127.0.0.0/8")));
  EXPECT_EQ(ClassifyEndpointAddress("127.0.0.1:4242", subnets), EndpointClassPrivateOnLink);
}

TEST(EndpointSkipLoggerTest, OncePerKeyAndBounded) {
  EndpointSkipLogger once;
  EXPECT_TRUE(once.ShouldLog("n2|10.9.0.1:4242"));
  EXPECT_FALSE(once.ShouldLog("n2|10.9.0.1:4242"));
  EXPECT_FALSE(once.ShouldLog("n2|10.9.0.1:4242"));
  // The whole string is the key, so the same endpoint behind another prefix is logged once more.
  EXPECT_TRUE(once.ShouldLog("n3|10.9.0.1:4242"));

  EndpointSkipLogger small(2);
  EXPECT_TRUE(small.ShouldLog("a"));
  EXPECT_TRUE(small.ShouldLog("b"));
  EXPECT_FALSE(small.ShouldLog("c")) << "full: a new key is not logged";
  // Nothing was evicted to make room for "c": "a" is still known and the size stays at the limit
  // of 2.
  EXPECT_FALSE(small.ShouldLog("a"));
  EXPECT_EQ(small.Size(), 2u);
}

}  // namespace
}  // namespace tavelo::routing
