/*
 * Runs a TUN device against the real kernel and checks both sides of it: what the device object
 * reports, and what `ip`, ping and TCP sockets see. The fixture gives its tests a private network
 * namespace. The device is opened on a thread inside that namespace, configured by name, and then
 * read and written from ordinary test threads through `dev_`. Configuring needs the interface to
 * exist, so opening comes first. In the TCP tests the kernel's stack is one end of the connection
 * and hand-built segments written to the device are the other.
 */
#include "dataplane/tun/tun_device.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "dataplane/netns_pair.h"
#include "dataplane/tun/tcp_segments.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::dataplane::testing::NetnsPair;
using tavelo::testing::WaitFor;
using ::testing::HasSubstr;
using testing::SlowSum;

// Valid rows stop at the two validators, so no device is created for them. Invalid rows go through
// tun::Open, which shows that Open applies the same checks and passes their message on unchanged.
TEST(TunValidationTest, NamesAndMTUs) {
  struct Case {
    std::string name;
    int mtu;
    std::string error;  // empty: valid
  };
  const std::string bad =
      " (only alphanumeric, hyphens, and underscores allowed, must start "
      "with letter or number)";
  // The limits are tested from both sides: a 15-byte name passes and a 16-byte one fails, and MTUs
  // 68 and 65535 pass while 67 and 65536 fail.
  const std::vector<Case> cases = {
      {"tavelo0", 1280, ""},
      {"a23456789_12-45", 68, ""},
      {"9", 65535, ""},
      {"", 1280, "tun name is empty"},
      {"a234567890123456", 1280, "tun name too long: 16 bytes (max 15 bytes)"},
      {"-tavelo", 1280, "tun name contains invalid characters: \"-tavelo\"" + bad},
      {"tav.elo", 1280, "tun name contains invalid characters: \"tav.elo\"" + bad},
      {"tav elo", 1280, "tun name contains invalid characters: \"tav elo\"" + bad},
      {"tavelo0", 67, "mtu too small: 67 (minimum 68)"},
      {"tavelo0", 65536, "mtu too large: 65536 (maximum 65535)"},
      // The name is checked first, before anything is opened.
      {"bad/name", 10, "tun name contains invalid characters: \"bad/name\"" + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mtu));
    auto name_ok = tun::ValidateTUNName(c.name);
    auto mtu_ok = tun::ValidateMTU(c.mtu);
    if (c.error.empty()) {
      EXPECT_TRUE(name_ok.has_value() && mtu_ok.has_value());
      continue;
    }
    // This test has no namespace of its own, so a bad row that got past validation would be tried
    // in the namespace the test process runs in.
    auto opened = tun::Open(c.name, c.mtu);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

// The test's end of a TCP connection through the device, and the host's address.
struct Family {
  bool v6;
  std::string peer, local;
};
const Family kFamilies[] = {{false, "100.64.0.9", "100.64.0.5"},
                            {true, "fd74:6176:656c::9", "fd74:6176:656c::5"}};

// The returned length is that of the family's own struct, not of sockaddr_storage, and goes to
// bind or connect as it is. `ip` must be a numeric address of the family chosen by `v6`, because
// the inet_pton result is not checked.
std::pair<sockaddr_storage, socklen_t> TcpAddr(bool v6, const std::string& ip, uint16_t port) {
  sockaddr_storage addr{};
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
    return {addr, socklen_t(sizeof(*a6))};
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
  return {addr, socklen_t(sizeof(*a4))};
}

// A network namespace of the test's own, with a TUN device opened and configured inside it.
class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Within one process the name
    // repeats from test to test, so TearDown has to delete the namespace before the next SetUp can
    // add it.
    ns_ = "ttun" + std::to_string(::getpid());
    auto r = tavelo::testing::Run({"ip", "netns", "add", ns_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void TearDown() override {
    // A test may have closed the device already, and a second Close reports an error, so the
    // result is dropped here.
    if (dev_) (void)dev_->Close();
    tavelo::testing::Run({"ip", "netns", "del", ns_});
  }

  // Open and configure run on a thread inside the namespace.
  Result<std::unique_ptr<tun::Device>> OpenIn(const std::string& name, int mtu) {
    // The placeholder error stays in place if the lambda does not run, so the caller sees a
    // failure and not an empty success. A TUN interface is created in the namespace of the thread
    // that opens it, hence RunIn; the resulting descriptor can then be used from threads outside.
    Result<std::unique_ptr<tun::Device>> out = fail("not run");
    NetnsPair::RunIn(ns_, [&] { out = tun::Open(name, mtu); });
    return out;
  }
  // Works like OpenIn: interface lookup, addresses and routes depend on the calling thread's
  // namespace, so configureTUN has to run inside it.
  Result<void> ConfigureIn(const std::string& name, const std::string& ip, const std::string& ipv6,
                           int mtu) {
    Result<void> out = fail("not run");
    NetnsPair::RunIn(ns_, [&] { out = configureTUN(name, ip, ipv6, mtu); });
    return out;
  }
  // Runs `ip -n <namespace>` with the given arguments, taken by value because the prefix is
  // inserted in front. A non-zero exit marks the test failed but does not stop it, and the output
  // is still returned.
  std::string Ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns_});
    auto r = tavelo::testing::Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  nlohmann::json IpJson(std::vector<std::string> args) {
    // Inserted before Ip adds its own prefix, so the final command reads `ip -n <namespace> -j
    // ...`. Output that is not JSON makes the parse throw, which gtest reports as a failure.
    args.insert(args.begin(), "-j");
    return nlohmann::json::parse(Ip(args));
  }
  // Everything `ip` shows of the namespace's links, addresses and routes.
  std::string Snapshot() {
    // Without `-s` the output has no packet counters, so two snapshots can be compared as plain
    // strings even if the interface sent something in between.
    return Ip({"-j", "link"}) + Ip({"-j", "addr"}) + Ip({"-j", "route", "show", "table", "all"}) +
           Ip({"-j", "-6", "route", "show", "table", "all"});
  }
  // Main-table routes to `dst` as device names.
  std::vector<std::string> RouteDevs(const std::string& family, const std::string& dst) {
    std::vector<std::string> devs;
    // `exact` leaves out wider routes that merely cover `dst`, such as a default route. A route
    // without a "dev" field gives an empty string, which shows up as a mismatch and does not
    // throw.
    auto routes = IpJson({family, "route", "show", "exact", dst});
    for (const auto& r : routes) {
      devs.push_back(r.value("dev", ""));
    }
    return devs;
  }

  // Packets the interface took in from the device (one per write), or gave it (one per
  // read of the kernel's).
  uint64_t LinkPackets(const std::string& direction) {
    // `-s` is what adds stats64 to the output. The counters run from the interface's creation, so
    // tests compare two readings and not absolute values.
    auto links = IpJson({"-s", "link", "show", "tvl0"});
    return links.at(0).at("stats64").at(direction).at("packets").get<uint64_t>();
  }
  uint64_t RxPackets() { return LinkPackets("rx"); }
  // A TCP socket in the namespace.
  base::UniqueFd TcpSocketIn(bool v6) {
    // A socket stays in the namespace it was created in, so the test thread can later bind,
    // connect or accept on it from outside. On failure the descriptor is invalid, which callers
    // check.
    base::UniqueFd fd;
    NetnsPair::RunIn(ns_, [&] {
      fd = base::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    });
    return fd;
  }

  std::string ns_;
  std::unique_ptr<tun::Device> dev_;
};

TEST_F(TunDeviceTest, ConfigureSetsUpTheInterfaceAndASecondRunChangesNothing) {
  auto dev = OpenIn("tvl0", 1280);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  // Moving the device into the fixture lets TearDown close it even when a later assertion ends the
  // test early.
  dev_ = std::move(*dev);
  EXPECT_EQ(dev_->Name(), "tvl0");
  EXPECT_EQ(dev_->MTU(), 1280);

  auto ok = ConfigureIn("tvl0", "100.64.0.5", "fd74:6176:656c::5", 1280);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto link = IpJson({"link", "show", "tvl0"}).at(0);
  EXPECT_EQ(link.at("mtu"), 1280);
  EXPECT_THAT(link.at("flags").dump(), HasSubstr("\"UP\""));
  std::vector<std::string> addrs;
  auto shown = IpJson({"addr", "show", "tvl0"});
  for (const auto& a : shown.at(0).at("addr_info")) {
    addrs.push_back(a.at("local").get<std::string>() + "/" +
                    std::to_string(a.at("prefixlen").get<int>()));
  }
  // A superset match, because the kernel may give the interface a link-local IPv6 address of its
  // own beside the two configured ones.
  EXPECT_THAT(addrs, ::testing::IsSupersetOf({"100.64.0.5/32", "fd74:6176:656c::5/128"}));
  EXPECT_EQ(RouteDevs("-4", "100.64.0.0/10"), std::vector<std::string>{"tvl0"});
  EXPECT_EQ(RouteDevs("-6", "fd74:6176:656c::/48"), std::vector<std::string>{"tvl0"});

  // Taken after the first run, so the comparison covers links, addresses and routes in all tables:
  // a repeated configure must neither fail nor add, drop or reorder anything.
  std::string before = Snapshot();
  ok = ConfigureIn("tvl0", "100.64.0.5", "fd74:6176:656c::5", 1280);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(TunDeviceTest, ConfigureFailures) {
  auto dev = OpenIn("tvl0", 1400);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);

  auto missing = ConfigureIn("nosuch0", "100.64.0.5", "", 1400);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "find tun device: Link not found");

  // The quoted address ends in /32 because the host prefix length is appended before parsing; the
  // message therefore shows more than the caller passed in.
  auto bad_ip = ConfigureIn("tvl0", "100.64.0", "", 1400);
  ASSERT_FALSE(bad_ip.has_value());
  EXPECT_EQ(bad_ip.error().message(), "parse mesh ip: invalid CIDR address: 100.64.0/32");

  // A blank IPv6 configures IPv4 only.
  auto v4 = ConfigureIn("tvl0", "100.64.0.5", "  ", 1400);
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_TRUE(RouteDevs("-6", "fd74:6176:656c::/48").empty());
  EXPECT_EQ(IpJson({"link", "show", "tvl0"}).at(0).at("mtu"), 1400);

  // Outside the mesh prefix: refused after IPv4 is in place.
  auto outside = ConfigureIn("tvl0", "100.64.0.6", "2001:db8::1", 1400);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "invalid mesh ipv6: \"2001:db8::1\"");
  EXPECT_THAT(Ip({"-4", "addr", "show", "tvl0"}), HasSubstr("100.64.0.6/32"));
}

TEST_F(TunDeviceTest, MeshPrefixRoutedThroughAnotherInterfaceIsNotSuccess) {
  Ip({"link", "add", "tvother", "type", "veth", "peer", "name", "tvpeer"});
  Ip({"link", "set", "tvother", "up"});
  // Both ends of the veth pair are brought up before the routes are added, since the kernel
  // refuses a route through an interface that is down.
  Ip({"link", "set", "tvpeer", "up"});
  Ip({"route", "add", "100.64.0.0/10", "dev", "tvother"});
  // 1024 is the kernel's default metric for IPv6 routes added by users, so this route has the same
  // priority as one added without a metric.
  Ip({"-6", "route", "add", "fd74:6176:656c::/48", "dev", "tvother", "metric", "1024"});
  auto dev = OpenIn("tvl0", 1280);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);

  auto ok = ConfigureIn("tvl0", "100.64.0.5", "fd74:6176:656c::5", 1280);
  ASSERT_FALSE(ok.has_value());
  // Callers tell this case apart by the error's identity, not by its text. The text joins both
  // conflicts, so a conflict on IPv4 must not end the run before IPv6 is tried.
  EXPECT_TRUE(ok.error().is(kTunRouteConflict));
  EXPECT_EQ(ok.error().message(),
            "mesh route conflict: 100.64.0.0/10 already goes through tvother, not tvl0; "
            "fd74:6176:656c::/48 already goes through tvother, not tvl0");
  // Every other step still ran.
  EXPECT_THAT(Ip({"addr", "show", "tvl0"}), HasSubstr("fd74:6176:656c::5/128"));

  // Once the other route is gone the set-up succeeds.
  Ip({"route", "del", "100.64.0.0/10", "dev", "tvother"});
  Ip({"-6", "route", "del", "fd74:6176:656c::/48", "dev", "tvother"});
  // This run starts from what the refused one left behind, with addresses already on tvl0, so it
  // also shows that a partly finished set-up can be completed by repeating it.
  ok = ConfigureIn("tvl0", "100.64.0.5", "fd74:6176:656c::5", 1280);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(RouteDevs("-4", "100.64.0.0/10"), std::vector<std::string>{"tvl0"});
}

TEST_F(TunDeviceTest, CloseWakesABlockedReadAndRemovesTheInterface) {
  auto dev = OpenIn("tvl0", 1280);  // left down: nothing arrives to read
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);
  std::atomic<bool> reading{false};
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(65535);
    // Set just before the blocking call, so seeing it true does not yet prove that Read is
    // waiting. The 100 ms wait further down gives the thread time to get there and checks that it
    // stays there.
    reading = true;
    return dev_->Read(buf);
  });
  ASSERT_TRUE(WaitFor([&] { return reading.load(); }));
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "Read must wait";
  std::vector<uint8_t> idle(65535);
  // Called while the other thread is blocked in Read. An empty queue is a success with a count of
  // 0, not an error, so callers must check both.
  auto none = dev_->ReadWaiting(idle);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0u) << "ReadWaiting returns at once when nothing is queued";
  ASSERT_TRUE(dev_->Close().has_value());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "Close must wake the Read";
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read tvl0: file already closed");

  // Once closed, the device answers further calls with an error, a second Close included.
  std::vector<uint8_t> buf(64);
  EXPECT_FALSE(dev_->Read(buf).has_value());
  EXPECT_FALSE(dev_->ReadWaiting(buf).has_value());
  EXPECT_FALSE(dev_->Write(buf).has_value());
  EXPECT_FALSE(dev_->Close().has_value());
  // Polled, because the interface may vanish a moment after Close returns; `ip link show` exits
  // non-zero once the name is unknown.
  EXPECT_TRUE(WaitFor([&] {
    return tavelo::testing::Run({"ip", "-n", ns_, "link", "show", "tvl0"}).exit_code != 0;
  })) << "the kernel removes the interface once the device is closed";
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in and the
// result is inverted. Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402, inverted 0xfbfd. The checksum
// field inside the data must be zero beforehand. Packets of up to 65535 bytes cannot overflow the
// 32-bit sum.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The kernel's ping goes out through the device; the test answers it by writing the echo
// reply back, and ping sees it.
TEST_F(TunDeviceTest, PacketsCrossTheDeviceBothWays) {
  auto dev = OpenIn("tvl0", 1280);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);
  auto ok = ConfigureIn("tvl0", "100.64.0.5", "", 1280);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  std::atomic<bool> answered{false};
  // Nothing between here and the join may leave the test early: destroying a std::thread that is
  // still joinable terminates the process. That is why the checks on the results come after the
  // join.
  std::thread responder([&] {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto n = dev_->Read(buf);
      if (!n) return;  // closed
      uint8_t* p = buf.data();
      // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 *
      // 4 = 20 bytes, which is where the ICMP message starts.
      size_t ihl = (p[0] & 0x0f) * 4;
      // IPv4, ICMP, echo request to the peer address; anything else (IPv6 chatter) is skipped.
      if (*n < ihl + 8 || (p[0] >> 4) != 4 || p[9] != 1 || p[ihl] != 8) continue;
      // Bytes 16 to 19 are the IPv4 destination address, compared here with 100.64.0.9.
      if (!(p[16] == 100 && p[17] == 64 && p[18] == 0 && p[19] == 9)) continue;
      for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);  // header sum unchanged
      p[ihl] = 0;                                                   // echo reply
      // The ICMP checksum covers its own field, so the field is cleared before summing. It has to
      // be computed afresh because the type changed from 8 to 0.
      p[ihl + 2] = p[ihl + 3] = 0;
      uint16_t c = Checksum(p + ihl, *n - ihl);
      p[ihl + 2] = c >> 8;
      p[ihl + 3] = c & 0xff;
      auto w = dev_->Write(std::span<const uint8_t>(p, *n));
      if (w && *w == *n) answered = true;
    }
  });
  auto ping = tavelo::testing::Run(
      {"ip", "netns", "exec", ns_, "ping", "-c", "1", "-W", "5", "100.64.0.9"});
  (void)dev_->Close();
  // The Close above makes the responder's Read fail, which ends its loop. Joining before closing
  // would wait forever.
  responder.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  EXPECT_THAT(ping.out, HasSubstr("1 received"));
}

// A packet queued in the device is taken without a wait.
TEST_F(TunDeviceTest, ReadWaitingTakesAQueuedPacket) {
  auto dev = OpenIn("tvl0", 1280);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);
  auto ok = ConfigureIn("tvl0", "100.64.0.5", "", 1280);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Runs in the background so that this thread can poll the device meanwhile. Nobody answers these
  // requests, so ping reports loss and its exit code is not checked.
  auto ping = std::async(std::launch::async, [&] {
    return tavelo::testing::Run(
        {"ip", "netns", "exec", ns_, "ping", "-c", "3", "-i", "0.2", "-W", "1", "100.64.0.9"});
  });
  std::vector<uint8_t> buf(65535);
  bool echo_request = false;
  // A poll may take some other packet first; it is consumed and the next poll tries again. The
  // length check comes before `buf[ihl]` so that the type byte is read from this packet and not
  // from an earlier one left in the buffer.
  EXPECT_TRUE(WaitFor([&] {
    auto n = dev_->ReadWaiting(buf);
    if (!n || *n == 0) return false;
    size_t ihl = (buf[0] & 0x0f) * 4;
    echo_request = (buf[0] >> 4) == 4 && buf[9] == 1 && *n > ihl && buf[ihl] == 8;
    return echo_request;
  }));
  EXPECT_TRUE(echo_request);
  ping.wait();
}

// A burst of TCP segments written with WriteBatch goes to the kernel as one merged packet,
// and the socket at the end of the connection receives every byte. The test plays the
// peer: it answers the listener's SYN-ACK by hand through the device.
TEST_F(TunDeviceTest, AMergedTCPBurstReachesTheSocketWhole) {
  auto dev = OpenIn("tvl0", 1280);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);
  auto ok = ConfigureIn("tvl0", "100.64.0.5", "fd74:6176:656c::5", 1280);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.local);
    base::UniqueFd listener = TcpSocketIn(f.v6);
    ASSERT_TRUE(listener.valid());
    // Bounds accept and recv at 10 seconds, so a lost handshake or lost data fails the test and
    // does not hang it.
    timeval limit{10, 0};
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    auto [addr, addr_len] = TcpAddr(f.v6, f.local, 5201);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), addr_len), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    testing::Seg seg;
    seg.v6 = f.v6;
    seg.src = f.peer;
    seg.dst = f.local;
    seg.sport = 40000;
    seg.dport = 5201;
    seg.options = {};
    seg.seq = 1000;
    seg.ack = 0;
    seg.flags = 0x02;  // SYN
    seg.payload = 0;
    ASSERT_TRUE(dev_->Write(testing::Build(seg)).has_value());
    // The listener's SYN-ACK comes out of the device among the interface's own chatter.
    std::vector<uint8_t> buf(65535);
    // Fixed header sizes, as no IPv4 options or IPv6 extension headers are expected on this
    // connection's packets.
    const size_t ip_len = f.v6 ? 40 : 20;
    uint32_t server_seq = 0;
    ASSERT_TRUE(WaitFor([&] {
      auto n = dev_->ReadWaiting(buf);
      if (!n || *n < ip_len + 20 || (buf[0] >> 4) != (f.v6 ? 6 : 4)) return false;
      // The protocol number is at byte 9 in IPv4 and byte 6 in IPv6, and 6 means TCP. Byte 13 of
      // the TCP header holds the flags; 0x12 is SYN plus ACK.
      if (buf[f.v6 ? 6 : 9] != 6 || buf[ip_len + 13] != 0x12) return false;
      server_seq = uint32_t(buf[ip_len + 4]) << 24 | uint32_t(buf[ip_len + 5]) << 16 |
                   uint32_t(buf[ip_len + 6]) << 8 | buf[ip_len + 7];
      return true;
    })) << "no SYN-ACK";
    // A SYN uses up one sequence number on each side, so the test goes on at 1001 and acknowledges
    // server_seq + 1. This ACK completes the handshake, and the accept below can then return.
    seg.seq = 1001;
    seg.ack = server_seq + 1;
    seg.flags = 0x10;
    ASSERT_TRUE(dev_->Write(testing::Build(seg)).has_value());
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid()) << std::strerror(errno);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    // Sixteen full segments and a short one with PSH.
    std::vector<std::vector<uint8_t>> packets;
    std::string want;
    for (int i = 0; i < 17; ++i) {
      // 16 * 1000 + 300 = 16300 payload bytes. Sequence numbers follow on without gaps and the ids
      // rise by one, so the segments form one continuous run that can be merged.
      seg.payload = i < 16 ? 1000 : 300;
      seg.flags = i < 16 ? 0x10 : 0x18;
      seg.id = uint16_t(i);
      packets.push_back(testing::Build(seg));
      const auto& p = packets.back();
      // The expected stream is copied from the tail of the built packet, so it holds whatever
      // payload Build put there.
      want.append(p.end() - seg.payload, p.end());
      seg.seq += uint32_t(seg.payload);
    }
    // The spans point into `packets`, which must stay unchanged until WriteBatch returns.
    std::vector<std::span<const uint8_t>> batch(packets.begin(), packets.end());
    // Read after the handshake, so the two packets written for it are not counted with the burst.
    const uint64_t before = RxPackets();
    auto done = dev_->WriteBatch(batch);
    EXPECT_EQ(done.failed, 0u) << (done.error ? done.error->message() : "");
    size_t total = 0;
    for (const auto& p : packets) total += p.size();
    // The byte count covers whole packets as the caller passed them, headers included, and not the
    // size of the merged packet.
    EXPECT_EQ(done.bytes, total);
    EXPECT_EQ(RxPackets() - before, 1u) << "the burst goes in as one packet";

    std::string got;
    char chunk[65536];
    // TCP keeps no packet boundaries, so the data may arrive in any number of pieces.
    while (got.size() < want.size()) {
      ssize_t n = ::recv(conn.get(), chunk, sizeof(chunk), 0);
      ASSERT_GT(n, 0) << "after " << got.size() << " bytes: " << std::strerror(errno);
      got.append(chunk, size_t(n));
    }
    EXPECT_TRUE(got == want) << "the stream differs from what was sent";
  }
}

// The host's TCP hands the device bursts of many segments (offloads), and reads give them
// back as segments within the MTU, checksums done, carrying the sent bytes in order. The
// test plays the far end of the connection through the device, acknowledging what it read.
TEST_F(TunDeviceTest, AHostTCPBurstIsReadAsSegmentsWithinTheMTU) {
  constexpr int kMTU = 1280;
  auto dev = OpenIn("tvl0", kMTU);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  dev_ = std::move(*dev);
  auto ok = ConfigureIn("tvl0", "100.64.0.5", "fd74:6176:656c::5", kMTU);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.local);
    const size_t ip_len = f.v6 ? 40 : 20;
    base::UniqueFd sock = TcpSocketIn(f.v6);
    ASSERT_TRUE(sock.valid());
    auto [addr, addr_len] = TcpAddr(f.v6, f.peer, 5201);
    // connect blocks until the SYN-ACK written further down arrives, so it needs a thread of its
    // own while this one plays the peer.
    auto connected = std::async(std::launch::async, [&] {
      return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), addr_len);
    });

    std::vector<uint8_t> buf(65535);
    auto load32 = [](const uint8_t* p) {
      return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    // A TCP packet of the connection, read from the device (the interface's own chatter
    // is skipped).
    auto read_tcp = [&](bool wait) -> size_t {
      for (;;) {
        auto n = wait ? dev_->Read(buf) : dev_->ReadWaiting(buf);
        if (!n || *n == 0) return 0;
        if (*n >= ip_len + 20 && (buf[0] >> 4) == (f.v6 ? 6 : 4) && buf[f.v6 ? 6 : 9] == 6) {
          return *n;
        }
      }
    };
    ASSERT_TRUE(WaitFor([&] { return read_tcp(false) > 0 && buf[ip_len + 13] == 0x02; }))
        << "no SYN";
    const uint32_t client_seq = load32(&buf[ip_len + 4]);
    // The kernel picked the client's port, so it is taken from the SYN and used as the destination
    // of the peer's segments.
    const uint16_t client_port = uint16_t(buf[ip_len] << 8 | buf[ip_len + 1]);

    testing::Seg seg;
    seg.v6 = f.v6;
    seg.src = f.peer;
    seg.dst = f.local;
    seg.sport = 5201;
    seg.dport = client_port;
    seg.seq = 5000;
    seg.ack = client_seq + 1;
    seg.flags = 0x12;  // SYN-ACK
    seg.payload = 0;
    seg.window = 0xffff;
    // The large MSS leaves the MTU as the limit on segment size. With scale 7 a window of 0xffff
    // stands for 65535 * 128 = 8388480 bytes, far more than the 409600 sent, so the window does
    // not break up the bursts.
    seg.options = {2, 4, 0xff, 0xff, 1, 3, 3, 7};  // MSS 65535, window scale 7
    ASSERT_TRUE(dev_->Write(testing::Build(seg)).has_value());
    ASSERT_EQ(connected.get(), 0) << std::strerror(errno);

    std::string sent(400 * 1024, '\0');
    // `i * 131` alone repeats every 256 bytes. The `i / 977` term shifts the pattern as it goes
    // on, so data misplaced by a multiple of 256 is noticed: byte 0 is 0 and byte 1024 is 1.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 131 + i / 977);
    // send blocks when the socket buffer is full and goes on as acknowledgements free space, so it
    // must run beside the loop that reads and acknowledges.
    auto writer = std::async(std::launch::async, [&] {
      size_t at = 0;
      while (at < sent.size()) {
        ssize_t n = ::send(sock.get(), sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
      }
      return true;
    });

    const uint64_t tx_before = LinkPackets("tx");
    std::string got;
    size_t segments = 0;
    // The SYN-ACK used 5000. The peer sends no data, so its sequence number stays at 5001 for the
    // rest of the transfer.
    seg.seq = 5001;
    seg.flags = 0x10;
    seg.options = {};
    while (got.size() < sent.size()) {
      // Everything waiting, then one cumulative acknowledgement.
      bool waited = false;
      for (size_t n = read_tcp(true); n > 0; n = read_tcp(false)) {
        waited = true;
        ASSERT_LE(n, size_t(kMTU));
        auto p = std::span<const uint8_t>(buf).first(n);
        if (!f.v6) {
          ASSERT_EQ(SlowSum(p.first(20)), 0xffff) << "IPv4 header checksum";
        }
        // Data summed together with a correct checksum folds to 0xffff. For TCP the sum also takes
        // in the pseudo-header, which contains the addresses and the TCP length, n - ip_len.
        ASSERT_EQ(SlowSum(p.subspan(ip_len), testing::SlowPseudoSum(p, n - ip_len)), 0xffff)
            << "TCP checksum";
        const size_t payload_at = ip_len + size_t(buf[ip_len + 12] >> 4) * 4;
        // Position in the stream, counted from the first byte after the SYN. Unsigned arithmetic
        // keeps it right across a wrap: with client_seq 0xffffffff the first byte has sequence
        // number 0, and 0 - 0xffffffff - 1 is 0.
        const uint32_t offset = load32(&buf[ip_len + 4]) - client_seq - 1;
        if (payload_at == n || offset != got.size()) continue;  // an ACK or a resend
        got.append(buf.begin() + payload_at, buf.begin() + n);
        ++segments;
      }
      ASSERT_TRUE(waited) << "the device closed";
      // Acknowledges just the bytes taken in order. A segment that arrived beyond a gap was
      // skipped above, so the host has to send it again.
      seg.ack = client_seq + 1 + uint32_t(got.size());
      ASSERT_TRUE(dev_->Write(testing::Build(seg)).has_value());
    }
    ASSERT_TRUE(writer.get());
    EXPECT_TRUE(got == sent) << "the stream read differs from what was sent";
    const uint64_t handed = LinkPackets("tx") - tx_before;
    // An IPv4 segment carries at most 1280 - 40 = 1240 bytes, so 409600 bytes need at least 331
    // segments. With exactly that many, the kernel may hand over 165 packets at most for the check
    // to pass.
    EXPECT_LT(handed * 2, segments) << "the kernel handed over " << handed << " packets for "
                                    << segments << " segments: no bursts";
  }
}

}  // namespace
}  // namespace tavelo::dataplane
