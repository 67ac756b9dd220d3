/*
 * Drives the agent's end of bridge streams over a pair of QUIC connections, playing both the
 * remote peer and the TCP service behind the agent. A test registers a target in the bridge table,
 * calls Start to run the stream dispatcher on the server connection, then opens client streams
 * whose first bytes are a header. An accepted stream answers with status 0x00 and then carries raw
 * bytes both ways. Results show up in three places: the bytes that come back, the captured log
 * events and the metrics counters. The agent's own tasks write the log and the counters, so
 * several checks wait for them after the stream has ended.
 */
#include "dataplane/bridge/bridge_stream.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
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
using ::testing::HasSubstr;

using tavelo::testing::Bytes;

// Builds the 17 bytes a peer sends first: one version byte, then the 16-byte hash of the service
// id. The id itself never goes over the stream, so the agent can log only the hash of an id it
// does not know.
std::vector<uint8_t> Header(uint8_t version, std::string_view id) {
  std::vector<uint8_t> h{version};
  auto hash = bridgeHashForID(id);
  h.insert(h.end(), hash.begin(), hash.end());
  return h;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it means
// something only when compared with another call's result.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// A peer's stream: what came back until the agent ended its side (or 5 s passed).
struct Reply {
  std::vector<uint8_t> bytes;
  bool ended = false;
};

class BridgeStreamTest : public ::testing::Test {
 protected:
  BridgeStreamTest()
      : metrics_("agent", metrics::NewMetricsRegistry("agent")),
        hub_(&metrics_, &log_, defaultQuicConnAlive) {}
  // This body runs before any member is destroyed. The stop request comes first so that tasks
  // still serving a stream can wind up while the hub, bridge and log they use are alive.
  ~BridgeStreamTest() override {
    ctx_.request_stop();
    tasks_.Stop();
  }

  // The 30 minute default keeps the idle limit out of tests that are not about it; those that are
  // pass 300 ms.
  void Start(std::chrono::milliseconds idle = 30min) {
    pair_ = pairs_.Pair();
    hub_.Add(pair_.server, true, false);
    StreamDispatchHandles h{.hub = hub_, .tasks = tasks_, .log = &log_, .metrics = &metrics_};
    h.bridge = &bridge_;
    h.bridge_idle_limit = idle;
    startStreamDispatch(ctx_.get_token(), pair_.server, h);
  }

  // The 15 s deadline turns an agent that never answers into a read error instead of a hung test.
  // Failures use EXPECT and a null return because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  std::shared_ptr<QuicStream> Open(std::span<const uint8_t> first) {
    auto s = pair_.client->OpenStreamSync();
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    EXPECT_TRUE((*s)->Write(first).has_value());
    (*s)->SetDeadline(std::chrono::steady_clock::now() + 15s);
    return *s;
  }
  static Reply ReadAll(QuicStream& s) {
    Reply r;
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto n = s.Read(buf);
      // An error, the deadline included, returns what has arrived with ended still false, so
      // callers can tell a cut from the zero-length read that marks a proper end.
      if (!n) return r;
      if (*n == 0) {
        r.ended = true;
        return r;
      }
      r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + *n);
    }
  }
  static uint8_t Status(QuicStream& s) {
    // Starts at a value no test here expects, so a failed read cannot pass for the 0x00 of an
    // accepted stream.
    uint8_t b = 0xff;
    EXPECT_TRUE(s.ReadFull(std::span(&b, 1)).has_value());
    return b;
  }

  QuicPairs pairs_;
  LogCapture log_;
  metrics::Metrics metrics_;
  quicHub hub_;
  serviceBridge bridge_;
  ConnPair pair_;
  std::stop_source ctx_;
  base::TaskGroup tasks_;  // last: its tasks use everything above
};

TEST_F(BridgeStreamTest, RefusedHeadersGetTheirStatusEventAndCounter) {
  TcpTarget target(TcpTarget::Echo);
  ASSERT_TRUE(target.ok());
  // A port nothing listens on: the dial fails at once.
  const int closed_port = tavelo::testing::FreePort();
  ASSERT_TRUE(bridge_.SetStaticService("svc-down", "127.0.0.1:" + std::to_string(closed_port)));
  Start();
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<uint8_t> answer;  // everything the agent sent before ending its side
    std::string event;
    std::string field;
    nlohmann::json value;
  };
  const auto unknown = bridgeHashForID("nobody");
  const std::string unknown_hex = base::HexEncode(unknown);
  auto cut = Header(0x01, "svc-down");
  // Ten of the 17 header bytes: the version and nine bytes of the hash. The agent meets the end of
  // the stream inside the header and sends no status at all, hence the empty answer for this case.
  cut.resize(10);
  const std::vector<Case> cases = {
      {"unknown service",
       Header(0x01, "nobody"),
       {0x01},
       "bridge_unauthorized_target_hash",
       "id_hash",
       unknown_hex},
      {"unreachable target",
       Header(0x01, "svc-down"),
       {0x01},
       "bridge_dial_error",
       "target",
       "127.0.0.1:" + std::to_string(closed_port)},
      {"version 2", Header(0x02, "svc-down"), {0x02}, "bridge_version_mismatch", "version", 2},
      {"cut after 10 bytes", cut, {}, "bridge_handshake_error", "error", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembers how many events exist, so that the first new one, at index before, belongs to this
    // case. Waiting for it is needed because the answer can reach the peer before the event is
    // logged.
    size_t before = log_.Events().size();
    auto s = Open(c.data);
    ASSERT_TRUE(s);
    // Ends only the peer's sending side; the answer is still read afterwards. For the cut header
    // this end is what makes it incomplete rather than merely slow.
    s->Close();
    auto r = ReadAll(*s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, c.answer);
    ASSERT_TRUE(WaitFor([&] { return log_.Events().size() > before; }));
    auto e = log_.Events()[before];
    EXPECT_EQ(e.msg, c.event);
    // A missing field yields a JSON null, which equals none of the expected values, so an event
    // without the field fails here too.
    EXPECT_EQ(e.line.value(c.field, nlohmann::json()), c.value);
  }
  // The unknown hash is a security event naming the peer's address.
  auto lines = log_.Messages();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("security_event event=peer_unauthorized")));
  auto sec = std::find_if(lines.begin(), lines.end(),
                          [](const auto& m) { return m.find("peer_unauthorized") != m.npos; });
  EXPECT_THAT(*sec, HasSubstr("service_id_hash=" + unknown_hex));
  EXPECT_THAT(*sec, HasSubstr("reason=bridge_unauthorized"));
  // The trailing space proves that the address is logged without a port.
  EXPECT_THAT(*sec, HasSubstr("ip=127.0.0.1 "));
  EXPECT_EQ(target.accepted(), 0) << "the version 2 header dialled nothing";
  // Each of the four streams is counted, but only two of the four refusals count as handshake
  // failures.
  EXPECT_EQ(metrics_.MeshIngressStreamsTotal->Get(), 4u);
  EXPECT_EQ(metrics_.MeshIngressHandshakeFailuresTotal->Get(), 2u);
}

TEST_F(BridgeStreamTest, AcceptedStreamsCarryTheConnectionBothWays) {
  TcpTarget echo(TcpTarget::Echo);
  // This target replies only after its input has ended, so the 200000 bytes arrive only if the
  // bridge passes the peer's end on to the TCP side and keeps the other direction open.
  TcpTarget http(TcpTarget::ReplyAfterEnd(std::string(200000, 'r')));
  ASSERT_TRUE(bridge_.SetStaticService("tavelo.remote-ssh:node-1", echo.address()));
  control::IngressConfigResponse reply;
  reply.services.emplace();
  reply.services->push_back({.id = "res-1",
                             .bridge_service_id = "bridge-1",
                             .public_host = "app.example",
                             .target_port = http.port()});
  ASSERT_TRUE(bridge_.Update(reply));
  Start();

  // Echo by the static id: bytes go both ways; the peer's end is passed on.
  auto s = Open(Header(0x01, " tavelo.remote-ssh:node-1 "));
  ASSERT_EQ(Status(*s), 0x00);
  std::string payload(100000, 'x');
  ASSERT_TRUE(s->Write(Bytes(payload)).has_value());
  s->Close();
  auto r = ReadAll(*s);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes.size(), payload.size());

  // A half-closed request still gets the whole reply, by either id of the resource.
  for (std::string id : {"bridge-1", "res-1"}) {
    SCOPED_TRACE(id);
    auto h = Open(Header(0x01, id));
    ASSERT_EQ(Status(*h), 0x00);
    ASSERT_TRUE(h->Write(Bytes("GET / HTTP/1.0\r\n\r\n")).has_value());
    h->Close();
    auto got = ReadAll(*h);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes.size(), 200000u);
  }
  EXPECT_EQ(log_.Count("bridge_proxy_error"), 0u);
  EXPECT_EQ(metrics_.MeshIngressHandshakeFailuresTotal->Get(), 0u);
}

TEST_F(BridgeStreamTest, ASilentTargetEndsAtTheIdleLimit) {
  // The target neither sends nor ends until the client does.
  TcpTarget silent([](int fd) {
    char b[64];
    while (::recv(fd, b, sizeof(b), 0) > 0) {
    }
  });
  // After the status byte neither side sends anything and the client does not close, so only the
  // 300 ms idle limit can end this stream. The target's recv loop then returns and its thread can
  // finish.
  ASSERT_TRUE(bridge_.SetStaticService("quiet", silent.address()));
  Start(300ms);
  auto s = Open(Header(0x01, "quiet"));
  ASSERT_EQ(Status(*s), 0x00);
  auto r = ReadAll(*s);
  EXPECT_TRUE(r.ended) << "the agent ended its side after the idle limit";
  ASSERT_TRUE(WaitFor([&] { return log_.Count("bridge_proxy_error") == 1; }));
  EXPECT_EQ(log_.Find("bridge_proxy_error").value("error", ""), "i/o timeout");
  EXPECT_EQ(metrics_.MeshIngressProxyErrorsTotal->Get(), 1u);
}

TEST_F(BridgeStreamTest, APeerThatNeverEndsIsCutOffAfterTheTargetEnded) {
  // The target answers and ends at once; the peer reads the answer but never ends its side.
  TcpTarget brief([](int fd) { ::send(fd, "bye", 3, MSG_NOSIGNAL); });
  ASSERT_TRUE(bridge_.SetStaticService("brief", brief.address()));
  Start(300ms);
  // The stream is never closed by this test. The agent's side ends as soon as the target is done,
  // yet the handler still waits for the peer, and that wait running out is what counts as the
  // proxy error.
  auto s = Open(Header(0x01, "brief"));
  ASSERT_EQ(Status(*s), 0x00);
  auto r = ReadAll(*s);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, Bytes("bye"));
  // The handler gives the peer the idle limit to end its side, then ends.
  ASSERT_TRUE(WaitFor([&] { return log_.Count("bridge_proxy_error") == 1; }));
  EXPECT_EQ(metrics_.MeshIngressProxyErrorsTotal->Get(), 1u);
}

TEST_F(BridgeStreamTest, APeerThatOnlyListensIsNotCutOffWhileTheTargetSends) {
  // The target sends for longer than the idle limit, a piece every 100 ms; the peer sends
  // nothing until the answer has ended.
  TcpTarget talker([](int fd) {
    for (int i = 0; i < 10; ++i) {
      ::send(fd, "0123456789", 10, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(bridge_.SetStaticService("talker", talker.address()));
  // Ten pieces at 100 ms make about 1 s of sending against a 300 ms limit. Traffic from the target
  // must therefore keep the silent direction alive as well, or the answer would stop short of 100
  // bytes.
  Start(300ms);
  auto s = Open(Header(0x01, "talker"));
  ASSERT_EQ(Status(*s), 0x00);
  auto r = ReadAll(*s);
  s->Close();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes.size(), 100u);
  ASSERT_TRUE(WaitFor([&] { return metrics_.MeshIngressStreamsTotal->Get() == 1u; }));
  EXPECT_EQ(log_.Count("bridge_proxy_error"), 0u);
}

TEST_F(BridgeStreamTest, StreamsEndWithTheAgentAndLeaveNoDescriptor) {
  TcpTarget echo(TcpTarget::Echo);
  ASSERT_TRUE(bridge_.SetStaticService("echo", echo.address()));
  Start();
  // Warm up once so lazily opened descriptors are counted in the baseline.
  {
    auto s = Open(Header(0x01, "echo"));
    ASSERT_EQ(Status(*s), 0x00);
    s->Close();
    ReadAll(*s);
  }
  ASSERT_TRUE(WaitFor([&] { return echo.accepted() == 1; }));
  const int before = OpenFds();
  // Target and agent share this process, so a leak at either end of the 200 TCP connections would
  // show in the count. Sockets close after the peer has seen its end, which is why the check below
  // polls, and the baseline may include leftovers of the warm-up, which is why it accepts fewer.
  for (int i = 0; i < 200; ++i) {
    auto s = Open(Header(0x01, "echo"));
    ASSERT_EQ(Status(*s), 0x00);
    ASSERT_TRUE(s->Write(Bytes("ping")).has_value());
    s->Close();
    auto r = ReadAll(*s);
    ASSERT_EQ(r.bytes, Bytes("ping"));
  }
  EXPECT_TRUE(WaitFor([&] { return OpenFds() <= before; })) << OpenFds() << " > " << before;

  // Held open streams end when the agent stops.
  std::vector<std::shared_ptr<QuicStream>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(Open(Header(0x01, "echo")));
    ASSERT_EQ(Status(*held.back()), 0x00);
  }
  // Stops the agent's tasks while five streams are still open. The fixture's destructor repeats
  // both calls, so they have to tolerate being made twice.
  ctx_.request_stop();
  tasks_.Stop();
  for (auto& s : held) EXPECT_TRUE(ReadAll(*s).ended);
  EXPECT_TRUE(WaitFor([&] { return OpenFds() <= before; }));
}

}  // namespace
}  // namespace tavelo::dataplane
