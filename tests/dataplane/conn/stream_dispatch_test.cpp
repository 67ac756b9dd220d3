/*
 * Drives startStreamDispatch over a connected QUIC pair, with the test playing the peer on the
 * client end. Start puts the server end into the hub and launches the dispatch; Send then opens a
 * stream, writes raw bytes and collects the reply. Each test compares that reply with the events
 * in the captured log, the redirect signal, the counters and whether the connection lives on. The
 * events are recorded by the agent's tasks, so most checks wait for them with WaitFor before
 * reading the log.
 */
#include "dataplane/conn/stream_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "metrics/shared_metrics.h"
#include "testutil/log_capture.h"
#include "testutil/quic_pairs.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::ConnPair;
using tavelo::testing::LogCapture;
using tavelo::testing::QuicPairs;
using tavelo::testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using tavelo::testing::Bytes;

// A logger whose Warn fails, as a fault inside a stream task.
class FaultyLog : public LogCapture {
 public:
  void Warn(std::string_view msg, const base::LogFields& fields = {}) override {
    // Recorded before the throw, so Count and Find still see the message that caused the fault.
    LogCapture::Warn(msg, fields);
    throw std::runtime_error("log sink broken");
  }
};

// The peer side of one stream: what the agent answered before ending its side.
struct Answer {
  std::vector<uint8_t> bytes;
  // Stays false when reading stopped on an error, such as a reset or the reader's deadline, so it
  // tells an orderly end from a broken one.
  bool ended = false;  // the agent closed its sending side
};

class StreamDispatchTest : public ::testing::Test {
 protected:
  StreamDispatchTest()
      : metrics_("agent", metrics::NewMetricsRegistry("agent")),
        hub_(&metrics_, &log_, defaultQuicConnAlive) {}

  // Call it before Send, which needs pair_ filled. `log` serves the dispatch alone: the hub keeps
  // reporting to log_ even when a test passes another logger.
  void Start(base::StructuredLogger* log, std::chrono::nanoseconds timeout = 2s,
             int max_tasks = kMaxPeerStreamTasks, base::logLimiter* limit = nullptr) {
    pair_ = pairs_.Pair();
    hub_.Add(pair_.server, true, false);
    StreamDispatchHandles h{hub_, tasks_, log, &metrics_, &signal_, timeout, max_tasks};
    h.log_limit = limit;
    startStreamDispatch(ctx_.get_token(), pair_.server, h);
  }
  // The destructor body runs while every member still exists; they are destroyed only afterwards,
  // in reverse order of declaration.
  ~StreamDispatchTest() override {
    ctx_.request_stop();
    tasks_.Stop();
  }

  // Opens a stream from the peer, sends `data` (then its FIN when `finish`) and reads the
  // agent's answer until the agent ends its side or 5 s pass.
  Answer Send(std::string_view data, bool finish) {
    auto s = pair_.client->OpenStreamSync();
    // EXPECT with a return by hand, because gtest's ASSERT macros can't be used in a function that
    // returns a value. The empty Answer has ended == false, so a caller checking it fails too.
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    auto stream = *s;
    // Empty data with `finish` makes a stream that carries nothing but its end.
    if (!data.empty()) {
      EXPECT_TRUE(stream->Write(Bytes(data)).has_value());
    }
    if (finish) stream->Close();
    return ReadAnswer(*stream);
  }
  static Answer ReadAnswer(QuicStream& stream) {
    Answer a;
    // Set once, so the 5 s cover the whole answer and not each read. It must stay longer than the
    // header timeouts the tests pass to Start (2 s at most), or the reader would give up before
    // the agent does.
    stream.SetDeadline(std::chrono::steady_clock::now() + 5s);
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto n = stream.Read(buf);
      if (!n) return a;
      // A read of zero bytes is the end of the stream; a failed read has already returned above.
      if (*n == 0) {
        a.ended = true;
        return a;
      }
      a.bytes.insert(a.bytes.end(), buf.begin(), buf.begin() + *n);
    }
  }

  QuicPairs pairs_;
  LogCapture log_;
  metrics::Metrics metrics_;
  quicHub hub_;
  RebalanceSignal signal_;
  ConnPair pair_;
  std::stop_source ctx_;
  base::TaskGroup tasks_;  // last: its tasks use everything above
};

TEST_F(StreamDispatchTest, ControlMessages) {
  Start(&log_);
  struct Case {
    std::string name;
    std::string data;
    bool finish;
    std::string event;
    std::string field;
    std::string value;  // the field's value as text
  };
  // "cut off" ends inside a string, so the stream's end arrives before the value is whole. In the
  // last case the target alone has 5000 characters, which passes the 4096-byte limit before its
  // closing quote.
  const std::vector<Case> cases = {
      // A relay need not end its side: one whole JSON value is the message.
      {"redirect", R"({"type":"REDIRECT","target":"relay-2:4433","extra":1})", false,
       "push_redirect_received", "target", "relay-2:4433"},
      {"lower case is unknown", R"({"type":"redirect","target":"x"})", true,
       "control_stream_unknown_type", "type", "redirect"},
      {"keys in other case match", R"({"TYPE":"PING"})", true, "control_stream_unknown_type",
       "type", "PING"},
      {"missing type", R"({"target":"x"})", true, "control_stream_unknown_type", "type", ""},
      {"cut off", R"({"type":"REDI)", true, "control_stream_decode_error", "error",
       "unexpected EOF"},
      {"wrong type", R"({"type":5})", true, "control_stream_decode_error", "error",
       "json: cannot unmarshal number 5 into Go struct field type of type string"},
      {"bad json", R"({"type" "x"})", true, "control_stream_decode_error", "error",
       "invalid character '\"' at offset 10"},
      {"larger than 4 KiB", R"({"type":"REDIRECT","target":")" + std::string(5000, 'a') + "\"}",
       true, "control_stream_decode_error", "error", "control message larger than 4096 bytes"},
  };
  // All cases share one connection, so each one also shows that the bad messages before it left
  // the dispatch running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before sending: the peer may see the stream end before the event is recorded, and
    // back() would then return the previous case's event.
    size_t before = log_.Events().size();
    auto a = Send(c.data, c.finish);
    EXPECT_TRUE(a.ended);
    EXPECT_THAT(a.bytes, IsEmpty());
    ASSERT_TRUE(WaitFor([&] { return log_.Events().size() > before; }));
    auto e = log_.Events().back();
    EXPECT_EQ(e.msg, c.event);
    // The "<absent>" default separates a missing field from an empty one: "missing type" must log
    // a type field holding "".
    EXPECT_EQ(e.line.value(c.field, "<absent>"), c.value);
  }
  EXPECT_TRUE(pair_.server->Alive());
  EXPECT_TRUE(signal_.Take()) << "the redirect raised the relay manager's signal";
  EXPECT_FALSE(signal_.Take());
}

// Requests don't queue: two redirects leave one pending, so the first Take is true and the second
// false.
TEST_F(StreamDispatchTest, TwoRedirectsLeaveOneRequest) {
  Start(&log_);
  Send(R"({"type":"REDIRECT","target":"a"})", true);
  Send(R"({"type":"REDIRECT","target":"b"})", true);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("push_redirect_received") == 2; }));
  EXPECT_TRUE(signal_.Take());
  EXPECT_FALSE(signal_.Take());
}

TEST_F(StreamDispatchTest, RedirectWithoutTargetDrainsTheConnection) {
  Start(&log_);
  Send(R"({"type":"REDIRECT","target":""})", true);
  ASSERT_TRUE(pair_.client->WaitClosed(5000ms));
  auto closed = pair_.client->Closed();
  ASSERT_TRUE(closed.has_value());
  // Seen from the client, remote means that the agent's end closed the connection.
  EXPECT_TRUE(closed->remote);
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, "relay_drain");
  // Looked up without waiting, so the dispatch has to log the drain before its close reaches the
  // peer.
  auto e = log_.Find("relay_graceful_drain");
  EXPECT_EQ(e.value("quic_conn_id", ""), "quic-1");
  EXPECT_EQ(e.value("peer_id", ""), pair_.server->RemoteAddress());
  EXPECT_FALSE(signal_.Take());
}

TEST_F(StreamDispatchTest, WithoutABridgeBridgeStreamsAreAnsweredUnavailable) {
  Start(&log_);
  // A whole header is 17 bytes, one version byte and a 16-byte hash, so the cut case sends 1 + 9 =
  // 10 of them. The log shows the hash in hex, "5a" sixteen times.
  std::string hash(16, '\x5a');
  std::string hex_hash;
  for (int i = 0; i < 16; ++i) hex_hash += "5a";
  struct Case {
    std::string name;
    std::string data;
    std::vector<uint8_t> status;
    std::string event;
    std::string field;
    // Held as JSON so that types count too: version must be the number 2, not the text "2". A
    // missing field reads as null and fails.
    nlohmann::json value;
  };
  const std::vector<Case> cases = {
      {"version 1", "\x01" + hash, {0x01}, "bridge_unavailable", "service_id", hex_hash},
      {"version 2", "\x02" + hash, {0x02}, "bridge_version_mismatch", "version", 2},
      {"header cut after 10 bytes",
       "\x01" + hash.substr(0, 9),
       {},
       "bridge_handshake_error",
       "error",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = log_.Events().size();
    auto a = Send(c.data, true);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.bytes, c.status);
    ASSERT_TRUE(WaitFor([&] { return log_.Events().size() > before; }));
    auto e = log_.Events().back();
    EXPECT_EQ(e.msg, c.event);
    EXPECT_EQ(e.line.value(c.field, nlohmann::json()), c.value);
  }
  EXPECT_EQ(metrics_.MeshIngressStreamsTotal->Get(), 3u);
  EXPECT_EQ(metrics_.MeshIngressHandshakeFailuresTotal->Get(), 2u);
}

TEST_F(StreamDispatchTest, QuietStreams) {
  Start(&log_, 300ms);
  // Ended before its first byte: closed without an event.
  auto empty = Send("", true);
  EXPECT_TRUE(empty.ended);
  // A control message that never completes is cut off by the deadline.
  auto slow = Send(R"({"type":"REDIRECT")", false);
  EXPECT_TRUE(slow.ended);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("control_stream_decode_error") == 1; }));
  EXPECT_THAT(log_.Messages(), ElementsAre("control_stream_decode_error"));
}

// Undecodable control messages name their peer, and a peer sending many is logged once a
// second per peer, the next line saying how many were held back.
TEST_F(StreamDispatchTest, DecodeErrorsNameThePeerAndAreRateLimited) {
  // Stands in for the limiter's clock, so the test moves time by hand. Atomic because the stream
  // tasks may read it while the test writes.
  std::atomic<int64_t> now_ms{0};
  base::logLimiter limit(1s, base::logLimiter::kDefaultMaxKeys, [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  });
  Start(&log_, 2s, kMaxPeerStreamTasks, &limit);
  // Ten errors at time 0 give one line and hold back nine. The error at 1000 ms, one interval
  // later, is logged with suppressed = 10 - 1 = 9.
  constexpr int kBad = 10;
  for (int i = 0; i < kBad; ++i) EXPECT_TRUE(Send(R"({"type" "x"})", true).ended);
  now_ms = 1000;
  EXPECT_TRUE(Send(R"({"type":5})", true).ended);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("control_stream_decode_error") == 2; }));
  std::vector<nlohmann::json> lines;
  for (auto& e : log_.Events())
    if (e.msg == "control_stream_decode_error") lines.push_back(e.line);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.value("peer_id", ""), pair_.server->RemoteAddress());
    EXPECT_EQ(l.value("quic_conn_id", ""), "quic-1");
  }
  EXPECT_FALSE(lines[0].contains("suppressed"));
  EXPECT_EQ(lines[1].value("suppressed", 0), kBad - 1);
}

TEST_F(StreamDispatchTest, StreamTasksAreCappedPerConnection) {
  Start(&log_, 500ms, 2);
  // Two streams whose control message never completes hold both task slots until their
  // deadline, which cannot come before `start` plus the header time.
  auto start = std::chrono::steady_clock::now();
  // Keeps the handles, so the two streams stay open while the third waits.
  std::vector<std::shared_ptr<QuicStream>> idle;
  for (int i = 0; i < 2; ++i) {
    auto s = pair_.client->OpenStreamSync();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Write(Bytes("{")).has_value());
    idle.push_back(*s);
  }
  auto a = Send(R"({"type":"REDIRECT","target":"c"})", true);
  EXPECT_TRUE(a.ended);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("push_redirect_received") == 1; }));
  // Measured from before the streams were opened, so each slot is held until at least 500 ms after
  // `start`, and the third stream can't be served sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms)
      << "the third stream waits for a free slot";
  EXPECT_TRUE(WaitFor([&] { return log_.Count("control_stream_decode_error") == 2; }));
}

TEST_F(StreamDispatchTest, AFaultClosesOnlyItsStream) {
  FaultyLog faulty;
  Start(&faulty);
  // The unknown type is logged through Warn, which throws inside the stream's task; the
  // exception's text then comes back as the error of quic_stream_panic.
  auto a = Send(R"({"type":"unknown"})", true);
  EXPECT_TRUE(a.ended) << "the faulting stream is closed";
  ASSERT_TRUE(WaitFor([&] { return faulty.Count("quic_stream_panic") == 1; }));
  auto e = faulty.Find("quic_stream_panic");
  EXPECT_EQ(e.value("error", ""), "log sink broken");
  EXPECT_EQ(e.value("quic_conn_id", ""), "quic-1");
  // The connection and its dispatch go on.
  Send(R"({"type":"REDIRECT","target":"d"})", true);
  ASSERT_TRUE(WaitFor([&] { return faulty.Count("push_redirect_received") == 1; }));
  EXPECT_TRUE(pair_.server->Alive());
}

TEST_F(StreamDispatchTest, DispatchEndsWithItsConnection) {
  Start(&log_);
  pair_.client->CloseWithError(0, "bye");
  // ctx_ has not been asked to stop yet, so waiting for the close here makes the closed connection
  // what ends the accept task. The fixture's destructor calls Stop again, which therefore has to
  // accept a second call.
  ASSERT_TRUE(pair_.server->WaitClosed(5000ms));
  // Accepting fails on the closed connection: the accept task ends without an event.
  tasks_.Stop();
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

}  // namespace
}  // namespace tavelo::dataplane
