#include "dataplane/conn/stream_limits.h"

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "dataplane/conn/stream_dispatch.h"
#include "metrics/shared_metrics.h"
#include "testutil/log_capture.h"
#include "testutil/quic_pairs.h"
#include "testutil/tcp_target.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::ConnPair;
using tavelo::testing::LogCapture;
using tavelo::testing::QuicPairs;
using tavelo::testing::TcpTarget;
using tavelo::testing::WaitFor;

using tavelo::testing::Bytes;
int Threads() { return static_cast<int>(tavelo::testing::ThreadCount()); }

TEST(StreamLimits, AdmitsUpToEachCapAndTakesBackWhatGoes) {
  StreamLimits limits(3, 2);
  std::list<StreamLimits::Slot> held;
  struct Step {
    std::string peer;
    std::optional<streamRefusal> refused;
  };
  const std::vector<Step> steps = {
      {"a", {}},
      {"a", {}},
      {"a", streamRefusal::kPeer},  // a at its own cap
      {"b", {}},                    // the process is full now
      {"c", streamRefusal::kProcess},
      {"b", streamRefusal::kProcess},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto slot = limits.Admit(steps[i].peer);
    if (steps[i].refused) {
      ASSERT_FALSE(slot.has_value());
      EXPECT_EQ(slot.error(), *steps[i].refused);
    } else {
      ASSERT_TRUE(slot.has_value());
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_EQ(limits.Live(), 3);
  EXPECT_EQ(limits.LiveOf("a"), 2);
  held.erase(held.begin());  // one of a's ends
  EXPECT_EQ(limits.Live(), 2);
  EXPECT_EQ(limits.LiveOf("a"), 1);
  EXPECT_TRUE(limits.Admit("c").has_value()) << "a place freed by one peer serves another";
  held.clear();
  EXPECT_EQ(limits.Live(), 0);
  EXPECT_EQ(limits.LiveOf("a"), 0);
}

TEST(StreamLimits, AWaitForRoomEndsWhenAStreamEnds) {
  StreamLimits limits(10, 1);
  std::optional<StreamLimits::Slot> held;
  held.emplace(*limits.Admit("a"));
  std::jthread ender([&] { held.reset(); });
  limits.WaitForRoom("a", 1h, {});  // would hold the test for an hour without the release
  EXPECT_TRUE(limits.Admit("a").has_value());
}

// Many connections under one certificate name open streams that never finish their header:
// the peer gets its cap of stream tasks (and threads), every stream beyond is reset and
// counted, and another peer's bridged stream still carries its bytes.
class StreamFloodTest : public ::testing::Test {
 protected:
  static constexpr int kProcessCap = 12;
  static constexpr int kPeerCap = 8;
  static constexpr int kConns = 10;
  static constexpr int kStreamsPerConn = 6;

  StreamFloodTest()
      : metrics_("agent", metrics::NewMetricsRegistry("agent")),
        hub_(&metrics_, &log_, defaultQuicConnAlive),
        limits_(kProcessCap, kPeerCap) {}
  ~StreamFloodTest() override {
    ctx_.request_stop();
    tasks_.Stop();
  }

  ConnPair Connect(const std::string& cn) {
    auto pair = pairs_.Pair(cn);
    hub_.Add(pair.server, true, false);
    StreamDispatchHandles h{.hub = hub_, .tasks = tasks_, .log = &log_, .metrics = &metrics_};
    h.header_timeout = 60s;  // the flood's streams hold their tasks for the whole test
    h.bridge = &bridge_;
    h.log_limit = &log_limit_;
    h.limits = &limits_;
    h.refusal_pause = 1h;
    startStreamDispatch(ctx_.get_token(), pair.server, h);
    return pair;
  }
  // Opens `n` streams that send one byte of a control message and then nothing.
  static void OpenSilent(QuicConnection& conn, int n,
                         std::vector<std::shared_ptr<QuicStream>>& out) {
    for (int i = 0; i < n; ++i) {
      auto s = conn.OpenStreamSync();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE((*s)->Write(Bytes("{")).has_value());
      out.push_back(*s);
    }
  }
  uint64_t Refused(std::string_view limit) {
    return metrics_.QuicStreamsRefusedTotal->Get({{"limit", std::string(limit)}});
  }
  // The streams whose read fails other than by its deadline: those the agent reset.
  static int ResetCount(const std::vector<std::shared_ptr<QuicStream>>& streams) {
    int n = 0;
    for (const auto& s : streams) {
      s->SetDeadline(std::chrono::steady_clock::now() + 1ms);
      std::array<uint8_t, 16> buf;
      auto r = s->Read(buf);
      if (!r && r.error().message() != "deadline exceeded") ++n;
    }
    return n;
  }

  QuicPairs pairs_;
  LogCapture log_;
  metrics::Metrics metrics_;
  quicHub hub_;
  serviceBridge bridge_;
  base::logLimiter log_limit_{1h};
  StreamLimits limits_;
  std::stop_source ctx_;
  base::TaskGroup tasks_;  // last: its tasks use everything above
};

TEST_F(StreamFloodTest, APeerOnManyConnectionsIsHeldToItsCap) {
  TcpTarget echo(TcpTarget::Echo);
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(bridge_.SetStaticService("svc-echo", echo.address()));
  std::vector<ConnPair> flood;
  for (int i = 0; i < kConns; ++i) flood.push_back(Connect("platform-flood"));
  auto good = Connect("node-good");
  const int before = Threads();

  std::vector<std::shared_ptr<QuicStream>> streams;
  for (auto& p : flood) OpenSilent(*p.client, kStreamsPerConn, streams);
  // The peer gets its cap; each connection resets one stream beyond it and then accepts
  // nothing more while the peer stays at its cap, so the rest wait unaccepted.
  ASSERT_TRUE(WaitFor([&] {
    return limits_.LiveOf("cn:platform-flood") == kPeerCap && Refused("peer") >= kConns - 1;
  })) << Refused("peer");
  EXPECT_LE(Refused("peer"), static_cast<uint64_t>(kConns));
  EXPECT_EQ(limits_.Live(), kPeerCap);
  EXPECT_LE(Threads() - before, kPeerCap) << "one task per admitted stream, none for the rest";
  EXPECT_TRUE(WaitFor([&] { return ResetCount(streams) == static_cast<int>(Refused("peer")); }));
  // One line for the whole flood (the limiter's interval is an hour), naming the peer.
  EXPECT_EQ(log_.Count("quic_stream_refused"), 1u);
  auto line = log_.Find("quic_stream_refused");
  EXPECT_EQ(line.value("limit", ""), "peer");
  EXPECT_EQ(line.value("peer_name", ""), "cn:platform-flood");
  for (auto& p : flood) EXPECT_TRUE(p.server->Alive()) << "a refused stream leaves its connection";

  // Another peer's bridged stream is served and carries bytes both ways.
  {
    auto s = good.client->OpenStreamSync();
    ASSERT_TRUE(s.has_value());
    auto& stream = **s;
    std::vector<uint8_t> header{0x01};
    auto hash = bridgeHashForID("svc-echo");
    header.insert(header.end(), hash.begin(), hash.end());
    ASSERT_TRUE(stream.Write(header).has_value());
    stream.SetDeadline(std::chrono::steady_clock::now() + 10s);
    uint8_t status = 0xff;
    ASSERT_TRUE(stream.ReadFull(std::span(&status, 1)).has_value());
    ASSERT_EQ(status, 0x00);
    std::string payload(300000, 'p');
    ASSERT_TRUE(stream.Write(Bytes(payload)).has_value());
    stream.Close();
    size_t got = 0;
    bool ended = false;
    std::array<uint8_t, 8192> buf;
    while (auto n = stream.Read(buf)) {
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, payload.size());
  }
  // Once it is gone, the process cap is what a third peer meets.
  ASSERT_TRUE(WaitFor([&] { return limits_.Live() == kPeerCap; }));
  auto other = Connect("node-other");
  std::vector<std::shared_ptr<QuicStream>> others;
  OpenSilent(*other.client, kProcessCap - kPeerCap + 1, others);
  ASSERT_TRUE(WaitFor([&] { return Refused("process") == 1; }));
  EXPECT_EQ(limits_.Live(), kProcessCap);
  EXPECT_TRUE(WaitFor([&] { return ResetCount(others) == 1; }));
}

}  // namespace
}  // namespace tavelo::dataplane
