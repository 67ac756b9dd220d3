// Closing a listener while handshakes are in flight: the case the ThreadSanitizer run of
// scripts/tsan watches for the close paths, through the public API only.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "dataplane/conn/quic_endpoint.h"
#include "testutil/test_pki.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;

TEST(QuicListenerCloseTest, CloseDuringHandshakesEndsAcceptAndEveryDial) {
  QuicLoop loop;
  tavelo::testing::TestPki pki;
  auto ca = pki.MakeCA("close");
  auto server = pki.MakeLeaf("server", ca, tavelo::testing::MeshNode("/CN=node-server"));
  auto client = pki.MakeLeaf("client", ca, tavelo::testing::MeshNode("/CN=node-client"));
  auto stls = serverTLSConfig({ca.cert, server.cert, server.key});
  auto ctls = clientTLSConfig({ca.cert, client.cert, client.key});
  ASSERT_TRUE(stls && ctls);
  QuicConfig q;
  q.handshake_idle_timeout = 3s;
  auto listener = (*NewEndpoint(loop, &*stls, q))->Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string addr = (*listener)->Address();
  auto dialler = NewEndpoint(loop, &*ctls, q);

  constexpr int kDials = 8;
  std::atomic<int> started{0};
  std::vector<std::future<bool>> dials;
  for (int i = 0; i < kDials; ++i)
    dials.push_back(std::async(std::launch::async, [&] {
      ++started;
      return (*dialler)->Dial({}, addr).has_value();
    }));
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return started == kDials; }, 5s));
  (*listener)->Close();

  EXPECT_FALSE((*listener)->Accept().has_value());
  // Every dial ends, connected or refused, within the handshake timeout and a margin.
  for (auto& d : dials) EXPECT_EQ(d.wait_for(10s), std::future_status::ready);
}

TEST(QuicListenerCloseTest, ServerSideClosesWhileTheListenerCarriesOtherTraffic) {
  QuicLoop loop;
  tavelo::testing::TestPki pki;
  auto ca = pki.MakeCA("close2");
  auto server = pki.MakeLeaf("server", ca, tavelo::testing::MeshNode("/CN=node-server"));
  auto client = pki.MakeLeaf("client", ca, tavelo::testing::MeshNode("/CN=node-client"));
  auto stls = serverTLSConfig({ca.cert, server.cert, server.key});
  auto ctls = clientTLSConfig({ca.cert, client.cert, client.key});
  ASSERT_TRUE(stls && ctls);
  auto listener = (*NewEndpoint(loop, &*stls, QuicConfig{}))->Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto dialler = NewEndpoint(loop, &*ctls, QuicConfig{});

  constexpr int kConns = 6;
  std::vector<std::shared_ptr<QuicConnection>> clients, servers;
  for (int i = 0; i < kConns; ++i) {
    auto c = (*dialler)->Dial({}, (*listener)->Address());
    ASSERT_TRUE(c) << c.error().message();
    auto s = (*listener)->Accept();
    ASSERT_TRUE(s);
    clients.push_back(*c);
    servers.push_back(*s);
  }
  // Half the server sides close from their own threads while the other half keep the
  // listener's socket busy, and the listener itself closes meanwhile.
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kConns; ++i)
    tasks.emplace_back([&, i] {
      if (i % 2 == 0) {
        servers[i]->CloseWithError(9, "closing");
      } else {
        const std::vector<uint8_t> d(200, uint8_t(i));
        for (int k = 0; k < 50; ++k) (void)clients[i]->SendDatagram(d);
      }
    });
  (*listener)->Close();
  tasks.clear();
  for (int i = 0; i < kConns; i += 2) {
    ASSERT_TRUE(clients[i]->WaitClosed(5000ms)) << i;
    auto info = clients[i]->Closed();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 9u);
  }
}

}  // namespace
}  // namespace tavelo::dataplane
