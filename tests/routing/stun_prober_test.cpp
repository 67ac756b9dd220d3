// The prober against real STUN servers (coturn in STUN-only mode) on loopback and behind an
// nft masquerade router in network namespaces, plus a scripted server on loopback for what
// coturn never does (a rewritten port, a reply from a foreign source, silence).
#include "routing/stun_prober.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "routing/stun_fixtures.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::routing {
namespace {

using tavelo::testing::LogCapture;
using ::testing::ElementsAre;
using testing::StunNatNamespaces;
using testing::Turnserver;

constexpr auto kShort = std::chrono::milliseconds(500);

// A UDP socket bound to 127.0.0.1 on a free port.
struct UdpSocket {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  UdpSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Whether a datagram is waiting.
  bool Pending() const {
    uint8_t b;
    return ::recv(fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }
};

// A Binding success for `request` mapping to `ip`:`port`.
std::vector<uint8_t> Success(std::span<const uint8_t> request, std::array<uint8_t, 4> ip,
                             uint16_t port) {
  std::vector<uint8_t> r = {0x01, 0x01, 0x00, 0x0c};
  r.insert(r.end(), request.begin() + 4, request.begin() + 20);
  const uint16_t xport = port ^ 0x2112;
  r.insert(r.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xport >> 8), uint8_t(xport),
                     uint8_t(ip[0] ^ 0x21), uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xA4),
                     uint8_t(ip[3] ^ 0x42)});
  return r;
}

class FailingRandom : public base::RandomSource {
 public:
  Result<void> Fill(std::span<uint8_t>) override { return fail("entropy source closed"); }
};

TEST(StunProberCoturn, LoopbackMapsTo127001) {
  const int port = tavelo::testing::FreePort();
  Turnserver server("127.0.0.1", port);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  LogCapture log;
  stunProber prober({"127.0.0.1:" + std::to_string(port)}, std::chrono::seconds(5), &log);
  EXPECT_EQ(prober.PublicIP(), "");
  prober.probeOnce({});
  EXPECT_EQ(prober.PublicIP(), "127.0.0.1") << server.Output();
  EXPECT_THAT(log.Messages(), ElementsAre("stun_probe_success"));
  auto line = log.Find("stun_probe_success");
  EXPECT_EQ(line["server"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(line["public_ip"], "127.0.0.1");
}

TEST(StunProberCoturn, FirstFailingSecondAnsweringThirdNotAsked) {
  const int port = tavelo::testing::FreePort();
  Turnserver server("127.0.0.1", port);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  std::string closed;
  {
    UdpSocket gone;  // a port nothing listens on once it is closed: refused at once
    closed = gone.Addr();
  }
  UdpSocket third;
  LogCapture log;
  stunProber prober({closed, "127.0.0.1:" + std::to_string(port), third.Addr()},
                    std::chrono::seconds(5), &log);
  prober.probeOnce({});
  EXPECT_THAT(log.Messages(), ElementsAre("stun_probe_failed", "stun_probe_success"));
  EXPECT_EQ(log.Find("stun_probe_failed")["server"], closed);
  EXPECT_EQ(log.Find("stun_probe_failed")["error"], "read: Connection refused");
  EXPECT_EQ(prober.PublicIP(), "127.0.0.1");
  EXPECT_FALSE(third.Pending());
}

TEST(StunProberCoturn, AllFailingKeepsTheLastAddress) {
  const int port = tavelo::testing::FreePort();
  Turnserver server("127.0.0.1", port);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  LogCapture log;
  stunProber prober({"127.0.0.1:" + std::to_string(port)}, kShort, &log);
  prober.probeOnce({});
  ASSERT_EQ(prober.PublicIP(), "127.0.0.1");
  server.Stop();
  prober.probeOnce({});
  EXPECT_THAT(log.Messages(), ElementsAre("stun_probe_success", "stun_probe_failed"));
  EXPECT_EQ(prober.PublicIP(), "127.0.0.1");
}

TEST(StunProberCoturn, RunProbesAtOnceAndOnEveryTickUntilStopped) {
  const int port = tavelo::testing::FreePort();
  Turnserver server("127.0.0.1", port);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  LogCapture log;
  stunProber prober({"127.0.0.1:" + std::to_string(port)}, std::chrono::seconds(5), &log);
  std::atomic<bool> returned{false};
  std::jthread task([&](std::stop_token st) {
    prober.Run(st, std::chrono::milliseconds(20));
    returned = true;
  });
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return log.Count("stun_probe_success") >= 3; }));
  task.request_stop();
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return returned.load(); }));
}

TEST(StunProber, RunWithoutServersReturnsAtOnce) {
  LogCapture log;
  stunProber prober(splitSTUNList(" , "), std::chrono::seconds(5), &log);
  std::atomic<bool> returned{false};
  std::jthread task([&](std::stop_token st) {
    prober.Run(st, std::chrono::minutes(5));
    returned = true;
  });
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(prober.PublicIP(), "");
}

TEST(StunProberNamespaces, BehindMasqueradeTheRoutersAddressIsLearned) {
  StunNatNamespaces ns;
  Turnserver server(StunNatNamespaces::kServerIP, 3478, ns.server());
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  LogCapture log;
  stunProber prober({std::string(StunNatNamespaces::kServerIP) + ":"}, std::chrono::seconds(5),
                    &log);
  ns.RunInClient([&] { prober.probeOnce({}); });
  EXPECT_EQ(prober.PublicIP(), StunNatNamespaces::kRouterOutsideIP) << server.Output();
  EXPECT_EQ(log.Count("stun_probe_success"), 1u);
}

TEST(StunProberNamespaces, DroppedRequestTimesOut) {
  StunNatNamespaces ns;
  Turnserver server(StunNatNamespaces::kServerIP, 3478, ns.server());
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  ns.DropToServer(3478);
  LogCapture log;
  const std::string addr = std::string(StunNatNamespaces::kServerIP) + ":3478";
  stunProber prober({addr}, kShort, &log);
  ns.RunInClient([&] { prober.probeOnce({}); });
  EXPECT_THAT(log.Messages(), ElementsAre("stun_probe_failed"));
  auto line = log.Find("stun_probe_failed");
  EXPECT_EQ(line["server"], addr);
  EXPECT_EQ(line["error"], "read: i/o timeout");
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(prober.PublicIP(), "");
}

// What coturn never does, from a scripted server: the reply's source and mapped port.
TEST(StunProberScripted, ForeignSourceIsIgnoredAndRewrittenPortIsLogged) {
  UdpSocket server, intruder;
  LogCapture log;
  stunProber prober({server.Addr()}, std::chrono::seconds(5), &log);
  std::atomic<int> client_port{-1};
  std::jthread answer([&] {
    std::array<uint8_t, 1500> buf;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(server.fd.get(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 20) return;
    std::span<const uint8_t> req(buf.data(), size_t(n));
    client_port = ntohs(from.sin_port);
    // A valid answer for this very transaction, but from another socket: must be dropped.
    auto forged = Success(req, {203, 0, 113, 66}, uint16_t(client_port));
    ::sendto(intruder.fd.get(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from),
             len);
    auto real = Success(req, {198, 51, 100, 7}, uint16_t(client_port + 1));
    ::sendto(server.fd.get(), real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  auto ip = prober.probeOne({}, server.Addr());
  answer.join();
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "198.51.100.7");
  auto line = log.Find("stun_reflexive_port_mismatch");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["local_port"], client_port.load());
  EXPECT_EQ(line["reported_port"], uint16_t(client_port + 1));
}

TEST(StunProberScripted, ProbeFailures) {
  UdpSocket silent;
  LogCapture log;
  FailingRandom no_entropy;
  struct Case {
    std::string server;
    base::RandomSource* random;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.1", &base::SystemRandom(),
       "invalid STUN server address \"192.0.2.1\": address 192.0.2.1: missing port in address"},
      {"[::1]:3478", &base::SystemRandom(), "dial [::1]:3478: no suitable address found"},
      {silent.Addr(), &no_entropy, "random: entropy source closed"},
      {silent.Addr(), &base::SystemRandom(), "read: i/o timeout"},
  };
  for (const auto& c : cases) {
    stunProber prober({c.server}, std::chrono::milliseconds(200), &log, *c.random);
    auto r = prober.probeOne({}, c.server);
    ASSERT_FALSE(r) << c.server;
    EXPECT_EQ(r.error().message(), c.want) << c.server;
  }
}

TEST(StunProberScripted, StopEndsAWaitingProbe) {
  UdpSocket silent;
  LogCapture log;
  stunProber prober({silent.Addr()}, std::chrono::minutes(5), &log);
  std::stop_source stop;
  std::atomic<bool> done{false};
  Result<std::string> r;
  std::jthread probe([&] {
    r = prober.probeOne(stop.get_token(), silent.Addr());
    done = true;
  });
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return silent.Pending(); }));
  stop.request_stop();
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return done.load(); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: operation canceled");
}

TEST(StunProberScripted, ShutdownDuringAProbeEndsTheTaskWithoutAFailureLine) {
  UdpSocket silent;
  LogCapture log;
  stunProber prober({silent.Addr()}, std::chrono::minutes(5), &log);
  std::atomic<bool> returned{false};
  std::jthread task([&](std::stop_token st) {
    prober.Run(st, std::chrono::minutes(5));
    returned = true;
  });
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return silent.Pending(); }));
  task.request_stop();
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace tavelo::routing
