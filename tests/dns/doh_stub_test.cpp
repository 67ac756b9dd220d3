// The DNS-over-HTTP stub's start rules and its hand-written query decoding.
#include "dns/doh_stub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/log_capture.h"

namespace tavelo::dns {
namespace {

using ::testing::ElementsAre;

TEST(DoHStub, OnlyLoopbackAddressesStart) {
  for (std::string host : {"127.0.0.1", "127.0.0.2", "[::1]", "::1", " localhost ", "LOCALHOST"})
    EXPECT_TRUE(isLoopbackDoHHost(host)) << host;
  // An empty host is refused as well, and the mapped form is judged by its inner IPv4 address,
  // 192.0.2.1.
  for (std::string host : {"0.0.0.0", "::", "192.0.2.1", "", "example.com", "::ffff:192.0.2.1"})
    EXPECT_FALSE(isLoopbackDoHHost(host)) << host;
  // "8853" has no host part, and it is refused with the same reason as a public address.
  for (std::string addr : {"0.0.0.0:8853", "192.0.2.1:8853", "[::]:8853", "8853"}) {
    testing::LogCapture log;
    std::stop_source stop;
    startDoHStubLoopback(stop.get_token(), addr, DoHContext{}, &log);
    EXPECT_THAT(log.Messages(), ElementsAre("magic_dns_doh_refused")) << addr;
    EXPECT_EQ(log.Find("magic_dns_doh_refused")["reason"], "non-loopback bind refused");
    EXPECT_EQ(log.Find("magic_dns_doh_refused")["addr"], addr);
  }
  testing::LogCapture log;
  std::stop_source stop;
  // A blank address means the stub is not wanted, so the call returns without logging a refusal.
  startDoHStubLoopback(stop.get_token(), "   ", DoHContext{}, &log);
  EXPECT_TRUE(log.Messages().empty());
}

TEST(DoHStub, QueryDecoding) {
  // %4E decodes to "N", giving "YWNj", and the first of two dns parameters wins. A parameter
  // without a value gives an empty string, an absent one nullopt.
  EXPECT_EQ(QueryParam("/dns-query?x=1&dns=YW%4Ej&dns=second", "dns"), "YWNj");
  EXPECT_EQ(QueryParam("/dns-query?dns", "dns"), "");
  EXPECT_EQ(QueryParam("/dns-query", "dns"), std::nullopt);
  // Names are percent-decoded before they are compared: "d%6es" is "dns".
  EXPECT_EQ(QueryParam("/dns-query?d%6es=abc", "dns"), "abc");
}

}  // namespace
}  // namespace tavelo::dns
