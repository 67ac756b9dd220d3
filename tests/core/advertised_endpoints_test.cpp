/*
 * Feeds resolveEndpoints a configuration and a set of replaceable sources, then compares the
 * ordered endpoint list it returns. The table cases use a made-up interface list, so their results
 * do not depend on the machine. The last test sets no interface source and calls the resolver
 * inside a temporary network namespace, checking it against the output of the ip tool; it needs
 * the right to create namespaces. The result type is optional because no answer and an empty list
 * are different outcomes here.
 */
#include "core/advertised_endpoints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

using List = std::optional<std::vector<std::string>>;

base::NetInterface Nic(int index, std::string name, std::vector<std::string> cidrs) {
  base::NetInterface n{.index = index, .name = std::move(name)};
  for (const auto& c : cidrs) {
    auto slash = c.find('/');
    n.addresses.push_back(
        {*base::IPAddr::Parse(c.substr(0, slash)), std::stoi(c.substr(slash + 1))});
  }
  return n;
}

// The host of the examples: eth0 with a private and a link-local address, docker0, the TUN
// device with its mesh addresses.
std::vector<base::NetInterface> ExampleHost(bool global_v6) {
  std::vector<std::string> eth0 = {"192.168.1.10/24", "fe80::1/64"};
  // The position matters: expected lists follow the address order within an interface, so this one
  // comes out after 192.168.1.10.
  if (global_v6) eth0.insert(eth0.begin() + 1, "2001:db8::5/64");
  return {Nic(1, "lo", {"127.0.0.1/8", "::1/128"}),
          Nic(2, "eth0", eth0),
          Nic(3, "Docker0", {"172.17.0.1/16"}),
          Nic(4, "br-1a2b", {"172.18.0.1/16"}),
          Nic(5, "bridge0", {"10.9.0.1/24"}),
          Nic(6, "tavelo0", {"100.64.0.7/32", "fd74:6176:656c::7/128"})};
}

TEST(AdvertisedEndpointsTest, Rules) {
  struct Case {
    const char* name;
    std::string public_addr, listen, stun;
    bool global_v6;
    // nullopt means no endpoints could be determined; a list with no entries is a separate result,
    // which the blank public address produces.
    List want;
  };
  const Case cases[] = {
      {"public address alone", " 198.51.100.4:4242 ", "0.0.0.0:4242", "203.0.113.9", false,
       List{{"198.51.100.4:4242"}}},
      {"unspecified listen", "", "0.0.0.0:4242", "203.0.113.9", false,
       List{{"192.168.1.10:4242", "10.9.0.1:4242", "203.0.113.9:4242"}}},
      {"global ipv6", "", "[::]:4242", "", true,
       List{{"192.168.1.10:4242", "[2001:db8::5]:4242", "10.9.0.1:4242"}}},
      {"loopback without stun", "", "127.0.0.1:4242", "", false, std::nullopt},
      {"loopback with stun", "", "127.0.0.1:4242", "203.0.113.9", false,
       List{{"203.0.113.9:4242"}}},
      {"ipv6 loopback", "", "[::1]:5000", "203.0.113.9", false, List{{"203.0.113.9:5000"}}},
      {"host name", "", "localhost:4242", "203.0.113.9", false,
       List{{"localhost:4242", "203.0.113.9:4242"}}},
      {"specific address", "", "192.0.2.1:7000", "", false, List{{"192.0.2.1:7000"}}},
      {"no listen, no stun", "", "", "", false, std::nullopt},
      {"no listen, stun", "", "", "203.0.113.9", false, List{{"203.0.113.9:4242"}}},
      {"listen that does not split", "", "2001:db8::1", "203.0.113.9", false, std::nullopt},
      {"blank public address", "   ", "0.0.0.0:4242", "203.0.113.9", false,
       List{std::vector<std::string>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.QUICPublicAddr = c.public_addr;
    cfg.QUICListenAddr = c.listen;
    EndpointSources src;
    src.public_ip = [stun = c.stun] { return stun; };
    src.interfaces = [v6 = c.global_v6] {
      return Result<std::vector<base::NetInterface>>(ExampleHost(v6));
    };
    EXPECT_EQ(resolveEndpoints(cfg, src), c.want);
  }
}

TEST(AdvertisedEndpointsTest, PublicIPEqualToInterfaceIsListedTwice) {
  Config cfg;
  // A listen address with nothing before the colon counts as unspecified, so the interfaces are
  // expanded just as for 0.0.0.0.
  cfg.QUICListenAddr = ":4242";
  EndpointSources src;
  src.public_ip = [] { return "198.51.100.7"; };
  src.interfaces = [] {
    return Result<std::vector<base::NetInterface>>(
        std::vector{Nic(2, "eth0", {"198.51.100.7/24"})});
  };
  EXPECT_EQ(resolveEndpoints(cfg, src), List({{"198.51.100.7:4242", "198.51.100.7:4242"}}));
  // A replaced address source: taken as it comes, filtered by kind, not by interface name.
  src.interfaces = nullptr;
  src.interface_addrs = [] {
    return Result<std::vector<base::IPAddr>>(
        std::vector{*base::IPAddr::Parse("172.17.0.1"), *base::IPAddr::Parse("fe80::2"),
                    *base::IPAddr::Parse("100.64.0.9"), *base::IPAddr::Parse("::ffff:10.1.2.3"),
                    *base::IPAddr::Parse("224.0.0.1"), *base::IPAddr::Parse("0.0.0.0")});
  };
  // Without a public IP source the list simply ends after the interface addresses.
  src.public_ip = nullptr;
  EXPECT_EQ(resolveEndpoints(cfg, src), List({{"172.17.0.1:4242", "10.1.2.3:4242"}}));
}

TEST(AdvertisedEndpointsTest, HostPredicates) {
  for (auto h : {"", "  ", "0.0.0.0", "::", " :: "}) EXPECT_TRUE(isUnspecifiedListenHost(h)) << h;
  for (auto h : {"127.0.0.1", "localhost", "10.0.0.1"}) EXPECT_FALSE(isUnspecifiedListenHost(h));
  for (auto h : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackListenHost(h)) << h;
  // The name localhost is not resolved or treated as loopback, which is why the host name case
  // above lists localhost:4242 as given.
  for (auto h : {"localhost", "", "10.0.0.1"}) EXPECT_FALSE(isLoopbackListenHost(h)) << h;
  for (auto n : {"docker0", " Docker0 ", "br-x", "veth1", "cali9", "flannel.1", "cni0",
                 "kube-bridge", "virbr0"})
    EXPECT_TRUE(isVirtualInterface(n)) << n;
  for (auto n : {"bridge0", "eth0", "tavelo0", "wlan0"}) EXPECT_FALSE(isVirtualInterface(n)) << n;
}

// A namespace whose links are veth ends named like a real host's: eth-like uplinks, a
// docker0 and a br- bridge stand-in, and the mesh device. The kernel's own listing must give
// what "ip -o addr" shows, less the skipped links and address kinds.
TEST(AdvertisedEndpointsTest, NamespaceMatchesIpAddr) {
  // The process id makes a name clash between concurrent runs unlikely.
  const std::string id = std::to_string(getpid() % 100000);
  const std::string ns = "tvl-ep-" + id;
  // A failed assertion in here leaves only the lambda; the test body carries on with the failure
  // recorded.
  auto ip = [&](const std::string& args) {
    auto r = testing::Run({"sh", "-c", "ip -n " + ns + " " + args});
    ASSERT_EQ(r.exit_code, 0) << args << ": " << r.err;
  };
  // Set up before the namespace exists, so that it is deleted on every way out of the test, failed
  // assertions included. The veth links go with it.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { testing::Run({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_EQ(testing::Run({"ip", "netns", "add", ns}).exit_code, 0);
  ip("link set lo up");
  ip("link add up0 type veth peer name up0p");
  ip("link add docker0 type veth peer name dk0p");
  ip("link add br-x type veth peer name brxp");
  ip("link add tavelo0 type veth peer name tvp");
  ip("addr add 192.168.77.10/24 dev up0");
  // nodad skips duplicate address detection, so the address is not tentative when it is listed.
  ip("addr add 2001:db8:77::5/64 dev up0 nodad");
  ip("addr add fe80::77/64 dev up0 nodad");
  ip("addr add 10.88.0.2/24 dev up0p");
  ip("addr add 172.17.0.1/16 dev docker0");
  ip("addr add 172.18.0.1/16 dev br-x");
  ip("addr add 100.64.0.7/32 dev tavelo0");
  ip("addr add fd74:6176:656c::7/128 dev tavelo0 nodad");
  ip("link set up0 up");  // the state of a link is not looked at; only this one is up

  Config cfg;
  cfg.QUICListenAddr = "0.0.0.0:4242";
  // Both interface sources stay unset, which makes the resolver ask the kernel.
  EndpointSources src;
  src.public_ip = [] { return "203.0.113.9"; };
  List got;
  // setns moves only the calling thread, so a separate thread keeps the rest of the test in its
  // own namespace. got may be read only after the join; if an assertion fails in the thread it
  // stays nullopt and the comparisons fail.
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    got = resolveEndpoints(cfg, src);
  });
  t.join();

  // What "ip -o addr" lists, less loopback, link-local, mesh and skipped links.
  auto listing = testing::Run({"ip", "-n", ns, "-o", "addr"});
  ASSERT_EQ(listing.exit_code, 0);
  std::vector<std::string> want;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string index, name, family, cidr;
    f >> index >> name >> family >> cidr;
    const std::string addr = cidr.substr(0, cidr.find('/'));
    if (name == "lo" || name == "docker0" || name == "br-x" || name == "tavelo0") continue;
    if (addr.starts_with("fe80:")) continue;
    want.push_back(family == "inet6" ? "[" + addr + "]:4242" : addr + ":4242");
  }
  want.push_back("203.0.113.9:4242");
  EXPECT_EQ(got, List(want));
  // A veth peer is made before its partner, so it comes first in index order.
  EXPECT_EQ(got, List({{"10.88.0.2:4242", "192.168.77.10:4242", "[2001:db8:77::5]:4242",
                        "203.0.113.9:4242"}}));
}

}  // namespace
}  // namespace tavelo::core
