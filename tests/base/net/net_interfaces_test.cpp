#include "base/net/net_interfaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

// A namespace with a veth pair (one end down), addresses of both families and a custom MTU:
// the listing must say what "ip -j addr" says, interfaces in index order.
TEST(NetInterfacesTest, MatchesIpAddrInNamespace) {
  const std::string ns = "tvl-if-" + std::to_string(getpid() % 100000);
  auto ip = [&](const std::string& args) {
    auto r = testing::Run({"sh", "-c", "ip -n " + ns + " " + args});
    ASSERT_EQ(r.exit_code, 0) << args << ": " << r.err;
  };
  struct Cleanup {
    std::string ns;
    ~Cleanup() { testing::Run({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_EQ(testing::Run({"ip", "netns", "add", ns}).exit_code, 0);
  ip("link set lo up");
  ip("link add a0 mtu 1400 type veth peer name b0");
  ip("link set a0 address 02:00:5e:10:00:01");
  ip("addr add 192.0.2.10/24 dev a0");
  ip("addr add 198.51.100.1/25 dev a0");
  ip("addr add 2001:db8::5/64 dev a0 nodad");
  ip("link set a0 up");

  Result<std::vector<NetInterface>> got = fail("not run");
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    got = ListNetInterfaces();
  });
  t.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();

  auto listing = testing::Run({"ip", "-n", ns, "-j", "addr"});
  ASSERT_EQ(listing.exit_code, 0);
  const auto want = nlohmann::json::parse(listing.out);
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const auto& g = (*got)[i];
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.index, w["ifindex"].get<int>());
    EXPECT_EQ(g.name, w["ifname"].get<std::string>());
    EXPECT_EQ(g.mtu, w["mtu"].get<int>());
    const auto flags = w["flags"].dump();
    EXPECT_EQ(g.up, flags.find("\"UP\"") != std::string::npos);
    EXPECT_EQ(g.loopback, g.name == "lo");
    if (g.name != "lo") EXPECT_EQ(g.HardwareAddrText(), w["address"].get<std::string>());
    std::vector<std::string> want_addrs, got_addrs;
    for (const auto& a : w["addr_info"]) {
      want_addrs.push_back(a["local"].get<std::string>() + "/" +
                           std::to_string(a["prefixlen"].get<int>()));
    }
    for (const auto& a : g.addresses) got_addrs.push_back(a.CIDR());
    EXPECT_EQ(got_addrs, want_addrs);
  }
  EXPECT_EQ((*got)[0].HardwareAddrText(), "");  // loopback: none
}

TEST(CapTextTest, CutsOnCharacterBoundaries) {
  EXPECT_EQ(CapText("abcdef", 3), "abc");
  EXPECT_EQ(CapText("abc", 10), "abc");
  EXPECT_EQ(CapText("a\xC3\xA9z", 2), "a");  // é would be cut in half
  EXPECT_EQ(CapText("a\xC3\xA9z", 3), "a\xC3\xA9");
  EXPECT_EQ(CapText("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");  // €€
  EXPECT_EQ(CapText("", 0), "");
}

}  // namespace
}  // namespace tavelo::base
