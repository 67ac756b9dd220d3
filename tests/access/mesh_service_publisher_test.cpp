/*
 * Drives a service publisher over real loopback sockets, where it listens on the given mesh
 * addresses and relays connections to a service's target. The fixture builds the publisher with a
 * captured log and a stop token; a test then hands Update a list of services and checks listeners,
 * replies and logged events. Update takes the whole wanted state, so an empty list closes the
 * listeners. Relaying runs in the background, so a test waits for the counts and events that
 * follow from a connection.
 */
#include "access/mesh_service_publisher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/net/tcp_dial.h"
#include "testutil/log_capture.h"
#include "testutil/tcp_target.h"
#include "testutil/testutil.h"

namespace tavelo::access {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::Accepting;
using tavelo::testing::FreePort;
using tavelo::testing::LogCapture;
using tavelo::testing::TcpTarget;
using tavelo::testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Connects, sends `request`, half-closes and reads the reply to its end.
std::string Exchange(const std::string& hostport, const std::string& request) {
  auto fd = base::DialTCP(hostport, 5s, {});
  // A failed dial comes back as text, so the caller's comparison fails and prints the reason.
  if (!fd) return "dial failed: " + fd.error().message();
  int s = fd->get();
  // Zero clears non-blocking mode, so the send and recv below wait instead of returning at once.
  int flags = 0;
  ::ioctl(s, FIONBIO, &flags);
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(s, SHUT_WR);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof(buf), 0);
    // Zero is the end of the reply, a negative value an error or the 5 s receive timeout; either
    // way the text read so far is returned.
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

struct PublisherTest : ::testing::Test {
  LogCapture log;
  std::stop_source ctx;
  // Built with a pointer to log and therefore declared after it: members go away in reverse order.
  std::unique_ptr<meshServicePublishManager> pub;

  void Make(std::vector<std::string> ips, publishLimits limits = {}) {
    pub = meshServicePublishManager::newMeshServicePublisherForIPs(ctx.get_token(), ips, &log,
                                                                   limits);
    ASSERT_TRUE(pub);
  }
  // Stop is requested before the publisher is destroyed, so relays still open are told to end
  // first. A test may have stopped ctx already; a second request_stop has no effect.
  ~PublisherTest() override {
    ctx.request_stop();
    pub.reset();
  }
};

TEST_F(PublisherTest, AddressesAreCanonicalAndCountedOnce) {
  // The second entry is the first in IPv4-mapped form with blanks around it, so four inputs leave
  // two addresses.
  Make({"127.0.0.1", " ::ffff:127.0.0.1 ", "::1", "not-an-ip"});
  EXPECT_THAT(pub->listenIPs(), ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ(log.Find("mesh_service_publish_address_skipped").value("mesh_ip", ""), "not-an-ip");
  LogCapture none_log;
  EXPECT_FALSE(meshServicePublishManager::newMeshServicePublisherForIPs({}, {" ", "x"}, &none_log));
  EXPECT_EQ(none_log.Find("mesh_service_publish_disabled").value("reason", ""),
            "no_valid_mesh_ips");
}

TEST_F(PublisherTest, WhichServicesArePublished) {
  Make({"127.0.0.1", "::1"});
  const int port = FreePort();
  const std::string p = std::to_string(port);
  struct Case {
    std::string name;
    publishedService s;
    bool published;
    std::string warn;  // the skip warning, when one is due
  };
  const std::vector<Case> cases = {
      {"plain", {.ID = "a", .ListenPort = port, .Target = "127.0.0.1:9"}, true, ""},
      {"DNS port 53", {.ID = "a", .ListenPort = 53, .Target = "127.0.0.1:53"}, false, ""},
      {"mesh DNS port 8853", {.ID = "a", .ListenPort = 8853, .Target = "10.0.0.1:53"}, false, ""},
      {"port 0", {.ID = "a", .ListenPort = 0, .Target = "10.0.0.1:53"}, false, ""},
      {"blank id", {.ID = " ", .ListenPort = port, .Target = "10.0.0.1:80"}, false, ""},
      {"target without port", {.ID = "a", .ListenPort = port, .Target = "10.0.0.1"}, false, ""},
      {"udp",
       {.ID = "a", .Protocol = "udp", .ListenPort = port, .Target = "10.0.0.1:80"},
       false,
       ""},
      {"own address, same port",
       {.ID = "a", .ListenPort = port, .Target = "127.0.0.1:" + p},
       false,
       "target_matches_listener"},
      {"own address, port with a leading zero",
       {.ID = "a", .ListenPort = port, .Target = "127.0.0.1:0" + p},
       false,
       "target_matches_listener"},
      {"own address mapped",
       {.ID = "a", .ListenPort = port, .Target = "[::ffff:127.0.0.1]:" + p},
       false,
       "target_matches_listener"},
      {"own IPv6 address",
       {.ID = "a", .ListenPort = port, .Target = "[::1]:" + p},
       false,
       "target_matches_listener"},
      {"own address, other port",
       {.ID = "a", .ListenPort = port, .Target = "127.0.0.1:1"},
       true,
       ""},
      {"host name, same port",
       {.ID = "a", .ListenPort = port, .Target = "localhost:" + p},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases, so only the increase counts.
    size_t warns = log.Count("mesh_service_publish_skipped");
    pub->Update({c.s});
    if (c.published) {
      EXPECT_THAT(pub->activeListeners(), ElementsAre("a|127.0.0.1", "a|::1"));
      EXPECT_TRUE(Accepting("127.0.0.1", port));
      EXPECT_TRUE(Accepting("::1", port));
    } else {
      EXPECT_THAT(pub->activeListeners(), IsEmpty());
    }
    EXPECT_EQ(log.Count("mesh_service_publish_skipped"), warns + (c.warn.empty() ? 0 : 1));
    if (!c.warn.empty()) {
      // The last skip warning (a relayed test connection may log after it).
      auto events = log.Events();
      auto skip = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
        return e.msg == "mesh_service_publish_skipped";
      });
      ASSERT_NE(skip, events.rend());
      EXPECT_EQ(skip->line.value("reason", ""), c.warn);
    }
    // Frees the port, which the next case uses again.
    pub->Update({});
    EXPECT_THAT(pub->activeListeners(), IsEmpty());
  }
  EXPECT_FALSE(Accepting("127.0.0.1", port)) << "an empty list closed every listener";
}

TEST_F(PublisherTest, ListenersFollowChangesOfPortTargetAndProtocolOnly) {
  Make({"127.0.0.1", "::1"});
  // Two targets with different replies, so the text shows which one the relay dialled.
  TcpTarget one(TcpTarget::ReplyAfterEnd("one"));
  TcpTarget two(TcpTarget::ReplyAfterEnd("two"));
  const int port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  publishedService s{
      .ID = "svc", .Name = "Web", .Protocol = "http", .ListenPort = port, .Target = one.address()};
  pub->Update({s});
  EXPECT_EQ(Exchange(listen, "GET /"), "one");
  EXPECT_EQ(Exchange("[::1]:" + std::to_string(port), "GET /"), "one");
  EXPECT_EQ(log.Count("mesh_service_published"), 2u);

  // Renamed, newer, protocol in other case: the same listeners.
  s.Name = "Renamed";
  s.UpdatedAt = std::chrono::system_clock::now();
  s.Protocol = "HTTP";
  pub->Update({s});
  EXPECT_EQ(log.Count("mesh_service_unpublished"), 0u);

  // Another target: closed and opened again.
  s.Target = two.address();
  pub->Update({s});
  EXPECT_EQ(log.Count("mesh_service_unpublished"), 2u);
  // Both listeners were closed and opened again, so the running total is 2 + 2 = 4.
  EXPECT_EQ(log.Count("mesh_service_published"), 4u);
  EXPECT_EQ(Exchange(listen, "GET /"), "two");
  auto e = log.Find("mesh_service_published");
  EXPECT_EQ(e.value("listen", ""), listen);
  EXPECT_EQ(e.value("service_id", ""), "svc");

  // A port another program holds: logged, the other services still published.
  TcpTarget squatter(TcpTarget::Echo, "127.0.0.1");
  publishedService taken{.ID = "taken", .ListenPort = squatter.port(), .Target = one.address()};
  pub->Update({s, taken});
  EXPECT_EQ(log.Find("mesh_service_publish_error").value("listen", ""),
            "127.0.0.1:" + std::to_string(squatter.port()));
  EXPECT_THAT(pub->activeListeners(), ElementsAre("svc|127.0.0.1", "svc|::1", "taken|::1"));
  ASSERT_TRUE(pub->Close().has_value());
  EXPECT_THAT(pub->activeListeners(), IsEmpty());
}

TEST_F(PublisherTest, RelayedConnectionsAreCappedAndEndWithTheAgent) {
  Make({"127.0.0.1"}, {.max_connections = 2});
  TcpTarget echo(TcpTarget::Echo);
  const int port = FreePort();
  pub->Update({{.ID = "svc", .ListenPort = port, .Target = echo.address()}});
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<base::UniqueFd> held;
  for (int i = 0; i < 2; ++i) {
    auto fd = base::DialTCP(listen, 5s, {});
    ASSERT_TRUE(fd.has_value());
    // Kept open, or the connection would end with the loop body and free its slot under the cap of
    // 2.
    held.push_back(std::move(*fd));
  }
  // Once the target has seen both connections, the cap is known to be reached.
  ASSERT_TRUE(WaitFor([&] { return echo.accepted() == 2; }));
  // The third is closed at once: its read sees the end without a byte.
  auto third = base::DialTCP(listen, 5s, {});
  ASSERT_TRUE(third.has_value());
  // Polling first bounds the wait to 5 s and makes recv report the end, not a lack of data.
  pollfd p{third->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char b;
  EXPECT_EQ(::recv(third->get(), &b, 1, 0), 0);
  EXPECT_EQ(pub->refusedConnections(), 1u);
  EXPECT_EQ(echo.accepted(), 2);

  // The agent stops: the held connections end although their clients stay.
  ctx.request_stop();
  for (auto& fd : held) {
    pollfd q{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 5000), 1);
    // Zero and an error such as a reset both count as ended; a positive result would mean relayed
    // data.
    EXPECT_LE(::recv(fd.get(), &b, 1, 0), 0);
  }
}

TEST_F(PublisherTest, AnUnreachableTargetIsLoggedAndClosed) {
  Make({"127.0.0.1"});
  const int port = FreePort();
  const int dead = FreePort();
  pub->Update({{.ID = "svc", .ListenPort = port, .Target = "127.0.0.1:" + std::to_string(dead)}});
  // The publisher accepts before it knows that the target fails, so the dial succeeds and the
  // reply is just empty.
  EXPECT_EQ(Exchange("127.0.0.1:" + std::to_string(port), "x"), "");
  // The client may see the close before the event is logged.
  ASSERT_TRUE(WaitFor([&] { return log.Count("mesh_service_dial_error") == 1; }));
  EXPECT_THAT(log.Find("mesh_service_dial_error").value("error", ""),
              ::testing::HasSubstr("connection refused"));
}

}  // namespace
}  // namespace tavelo::access
