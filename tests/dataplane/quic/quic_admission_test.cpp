// A listener under a flood of client Initials (tests/support/initial_flood, real ClientHellos
// that never go further): how many connections it lets into their handshake, what it tells
// its owner about the rest, that clients who answer its Retry (ours and quic-go) still get
// in, and that an established connection keeps being served meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/quic/quic_connection.h"
#include "testutil/line_process.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::MeshNode;
using tavelo::testing::WaitFor;

// The bounds the listener keeps (listener_core.h): unproven addresses get half of each.
constexpr size_t kBound = 256;
constexpr size_t kPerAddressBound = 8;

// The Initials a listener turned away, by reason.
class DropCount {
 public:
  ListenHooks Hooks() {
    ListenHooks h;
    h.initial_dropped = [this](std::string_view reason, const std::string&) {
      std::lock_guard lock(mu_);
      ++by_reason_[std::string(reason)];
    };
    return h;
  }
  size_t Of(const std::string& reason) const {
    std::lock_guard lock(mu_);
    auto it = by_reason_.find(reason);
    return it == by_reason_.end() ? 0 : it->second;
  }
  size_t Total() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [r, c] : by_reason_) n += c;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, size_t> by_reason_;
};

class QuicAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = pki_.MakeCA("admission");
    server_ = pki_.MakeLeaf("server", ca_, MeshNode("/CN=node-server"));
    client_ = pki_.MakeLeaf("client", ca_, MeshNode("/CN=node-client"));
    auto stls = serverTLSConfig({ca_.cert, server_.cert, server_.key});
    ASSERT_TRUE(stls);
    // Flooded handshakes stay in flight for the whole test.
    quic_.handshake_idle_timeout = 60s;
    auto l = ListenQuic(loop_, "127.0.0.1:0", *stls, quic_, drops_.Hooks());
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    port_ = listener_->Address().substr(listener_->Address().rfind(':') + 1);
  }

  // Runs the flood to its end: `count` Initials from `ports` sockets spread over `addrs`
  // loopback addresses from 127.0.0.1.
  void Flood(long count, long ports, long addrs) {
    auto r = tavelo::testing::Run(
        {TAVELO_INITIAL_FLOOD, "--target=127.0.0.1:" + port_, "--count=" + std::to_string(count),
         "--ports=" + std::to_string(ports), "--bind=127.0.0.1",
         "--bind-count=" + std::to_string(addrs), "--max-seconds=60"},
        {.timeout = 90s});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.rfind("sent " + std::to_string(count) + " ", 0), 0u) << r.out;
  }

  // Waits until every one of `count` Initials has either begun a handshake or been counted.
  void ExpectAllAccountedFor(size_t count) {
    EXPECT_TRUE(
        WaitFor([&] { return listener_->HandshakesInFlight() + drops_.Total() == count; }, 30s))
        << "in flight " << listener_->HandshakesInFlight() << ", counted " << drops_.Total();
  }

  std::shared_ptr<QuicConnection> DialOurs() {
    auto tls = clientTLSConfig({ca_.cert, client_.cert, client_.key});
    EXPECT_TRUE(tls);
    auto ep = NewEndpoint(loop_, &*tls, QuicConfig{});
    auto c = (*ep)->Dial({}, listener_->Address());
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  QuicLoop loop_;
  tavelo::testing::TestPki pki_;
  tavelo::testing::CertFiles ca_, server_, client_;
  QuicConfig quic_;
  DropCount drops_;
  std::unique_ptr<QuicListener> listener_;
  std::string port_;
};

struct FloodCase {
  const char* name;
  long count, ports, addrs;
  size_t most_in_flight;  // what an unproven flood may hold at once
};

class QuicAdmissionFloodTest : public QuicAdmissionTest,
                               public ::testing::WithParamInterface<FloodCase> {};

TEST_P(QuicAdmissionFloodTest, HoldsAtMostTheBoundInHandshakeAndCountsTheRest) {
  const FloodCase& c = GetParam();
  Flood(c.count, c.ports, c.addrs);
  ExpectAllAccountedFor(static_cast<size_t>(c.count));
  EXPECT_GT(listener_->HandshakesInFlight(), 0u);
  EXPECT_LE(listener_->HandshakesInFlight(), c.most_in_flight);
  // Below the bound nothing is dropped: the rest were answered with a Retry, which a
  // flood that never follows up does not return.
  EXPECT_EQ(drops_.Of("retry"), drops_.Total());
  EXPECT_GE(drops_.Total(), static_cast<size_t>(c.count) - c.most_in_flight);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, QuicAdmissionFloodTest,
    ::testing::Values(FloodCase{"OneAddress", 300, 300, 1, kPerAddressBound / 2},
                      // 64 addresses could hold 256 between them: the overall bound holds.
                      FloodCase{"ManyAddresses", 640, 640, 64, kBound / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicAdmissionTest, ClientsAnsweringTheRetryCompleteTheirHandshake) {
  // The flood takes every slot an unproven 127.0.0.1 may hold.
  Flood(20, 20, 1);
  ExpectAllAccountedFor(20);
  ASSERT_EQ(listener_->HandshakesInFlight(), kPerAddressBound / 2);
  const size_t retries = drops_.Of("retry");

  // Our dialler: answered with a Retry, it returns the token and gets in.
  auto ours = DialOurs();
  ASSERT_TRUE(ours);
  auto accepted = listener_->Accept();
  ASSERT_TRUE(accepted);
  const size_t after_ours = drops_.Of("retry");
  EXPECT_GT(after_ours, retries);
  std::vector<uint8_t> ping{1, 2, 3};
  ASSERT_TRUE(ours->SendDatagram(ping));
  auto got = (*accepted)->ReceiveDatagram();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);

  // quic-go, an implementation sharing none of our code, does the same.
  auto go = pki_.MakeLeaf("go", ca_, MeshNode("/CN=node-go"));
  tavelo::testing::LineProcess peer({TAVELO_QUIC_PEER, "-ca", ca_.cert.string(), "-cert",
                                     go.cert.string(), "-key", go.key.string()},
                                    pki_.Path("peer.log"));
  auto dialled =
      std::async(std::launch::async, [&] { return peer.Ask("dial " + listener_->Address()); });
  auto from_go = listener_->Accept();
  ASSERT_TRUE(from_go);
  EXPECT_EQ(dialled.get().rfind("ok", 0), 0u) << peer.Log();
  EXPECT_GT(drops_.Of("retry"), after_ours);
  EXPECT_EQ(peer.Ask("dgram-send 0a0b"), "ok");
  auto go_dgram = (*from_go)->ReceiveDatagram();
  ASSERT_TRUE(go_dgram);
  EXPECT_EQ(*go_dgram, (std::vector<uint8_t>{0x0a, 0x0b}));
  // Completed handshakes give their slots back.
  EXPECT_TRUE(WaitFor([&] { return listener_->HandshakesInFlight() == kPerAddressBound / 2; }));
}

TEST_F(QuicAdmissionTest, EstablishedConnectionIsServedThroughAFlood) {
  auto client = DialOurs();
  ASSERT_TRUE(client);
  auto server = listener_->Accept();
  ASSERT_TRUE(server);
  // The server side echoes every datagram.
  std::jthread echo([&, s = *server](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto d = s->ReceiveDatagram(stop);
      if (!d) return;
      (void)s->SendDatagram(*d);
    }
  });

  std::atomic<bool> flooding{true};
  auto flood = std::async(std::launch::async, [&] {
    Flood(4000, 1000, 64);
    flooding = false;
  });
  // One datagram in flight at a time, numbered; an echo that comes late still counts when it
  // comes. Datagrams are unreliable, so a lost one shows as a number that never comes back;
  // each has far longer than a round trip.
  uint32_t sent = 0;
  std::set<uint32_t> echoed;
  size_t during = 0;
  auto receive = [&](std::chrono::milliseconds limit) {
    std::stop_source stop;
    std::jthread timer([&](std::stop_token st) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any().wait_for(lock, st, limit, [] { return false; });
      stop.request_stop();
    });
    auto back = client->ReceiveDatagram(stop.get_token());
    if (!back || back->size() != 64) return UINT32_MAX;
    uint32_t n;
    std::memcpy(&n, back->data(), sizeof n);
    echoed.insert(n);
    if (flooding) ++during;
    return n;
  };
  while (flooding || sent < 20) {
    std::vector<uint8_t> d(64, 0);
    std::memcpy(d.data(), &sent, sizeof sent);
    if (!client->SendDatagram(d)) continue;
    const uint32_t mine = sent++;
    uint32_t n;
    do {
      n = receive(3s);
    } while (n != mine && n != UINT32_MAX);
  }
  while (echoed.size() < sent && receive(3s) != UINT32_MAX) {
  }
  flood.get();
  EXPECT_EQ(echoed.size(), sent);
  EXPECT_GT(during, 0u);
  EXPECT_LE(listener_->HandshakesInFlight(), kBound / 2);
  echo.request_stop();
}

}  // namespace
}  // namespace tavelo::dataplane
