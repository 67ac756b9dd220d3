/*
 * Runs a QUIC server and diallers against each other inside one process, with a Node holding the
 * hub, log, metrics and tasks of each side. The server and the client start-up register a
 * connection and hand it to a connection task, which does the hybrid set-up, receives until the
 * connection or its stop token ends, and then removes it from the hub. That work happens on other
 * threads, so the tests wait for hub entries, frames or log lines before they check them. Other
 * cases cover refused dials, peers without a hybrid handshake, the connection limiter and the QUIC
 * settings.
 */
#include "dataplane/conn/quic_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/json/json_writer.h"
#include "core/mesh_activity.h"
#include "dataplane/conn/quic_conn_setup.h"
#include "dataplane/netns_pair.h"
#include "metrics/shared_metrics.h"
#include "testutil/log_capture.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::LogCapture;
using tavelo::testing::MeshNode;
using tavelo::testing::TestPki;
using tavelo::testing::ThreadCount;
using tavelo::testing::WaitFor;
using ::testing::HasSubstr;

using tavelo::testing::Bytes;

// The fields of a log line as JSON texts by key.
std::map<std::string, std::string> Fields(const LogCapture::Event& line) {
  std::map<std::string, std::string> out;
  for (const auto& f : line.fields) {
    // A fresh writer for each field keeps the texts apart. Strings keep their JSON quotes, so a
    // value reads "\"quic-1\"", while numbers and booleans come out bare.
    base::JsonWriter w;
    f.value.Write(w);
    out[f.key] = w.Take();
  }
  return out;
}

// Returns a copy of the first line with this message, or nullopt if there is none. Wait for or
// assert the line before dereferencing.
std::optional<LogCapture::Event> FindLine(const LogCapture& log, std::string_view msg) {
  for (const auto& l : log.Events()) {
    if (l.msg == msg) return l;
  }
  return std::nullopt;
}

// One agent's side: hub, logger, metrics, tasks, and a connection task that runs the set-up
// and then records every datagram it opens.
struct Node {
  explicit Node(MeshTLSFiles files)
      : metrics("agent", metrics::NewMetricsRegistry("agent")),
        hub(&metrics, &log, defaultQuicConnAlive) {
    settings.tls_files = std::move(files);
    // Lies between the limits of 1200 and 1452, so the initial packet size comes out as 1433
    // unchanged.
    settings.mtu = 1433;
  }

  // The returned task captures this, so the Node must outlive every run of it. The timeout is a
  // parameter that falls back to the normal handshake bound.
  QuicConnTask Task(std::chrono::nanoseconds handshake_timeout = hybrid::kHandshakeTimeout) {
    return [this, handshake_timeout](std::stop_token ctx, QuicConnPtr conn, bool use_hybrid,
                                     bool is_server) {
      // Stores the session in the hub when hybrid is used. If it fails, the loop is skipped and
      // only the removal below runs.
      if (setUpQuicConn(ctx, hub, &log, conn, use_hybrid, is_server, handshake_timeout)) {
        for (;;) {
          auto d = conn->ReceiveDatagram(ctx);
          // A stopped token and a closed connection both end the loop here, which is how shutdown
          // reaches the task.
          if (!d) break;
          std::lock_guard lock(mu);
          // The size is taken before decryption, so a test can see what was on the wire. A
          // datagram that fails to open leaves a size but no frame, so the two lists share indexes
          // only while every datagram opens.
          raw_sizes.push_back(d->size());
          auto session = hub.Session(conn);
          if (use_hybrid && session) {
            auto frame = session->Decrypt(*d);
            if (frame) frames.push_back(*frame);
          } else {
            frames.push_back(*d);
          }
        }
      }
      // Runs after a failed set-up as well as after the loop. Tests that wait for an empty
      // isRelayMap depend on it.
      hub.Remove(conn);
    };
  }

  std::vector<std::vector<uint8_t>> Frames() {
    // Copies under the lock, because the connection task may be appending at the same moment.
    std::lock_guard lock(mu);
    return frames;
  }
  size_t RawSize(size_t i) {
    std::lock_guard lock(mu);
    return raw_sizes.at(i);
  }

  QuicLoop loop;  // first: outlives the hub's connections and the tasks
  QuicNodeHandles Handles() { return {hub, mesh_activity, &log, &metrics}; }

  QuicNodeSettings settings;
  LogCapture log;
  metrics::Metrics metrics;
  quicHub hub;
  core::MeshActivityGate mesh_activity;
  // This side's shutdown signal, passed to the server or client start-up; stopping one node leaves
  // the other running.
  std::stop_source ctx;
  std::mutex mu;  // guards frames and raw_sizes
  std::vector<std::vector<uint8_t>> frames;
  std::vector<size_t> raw_sizes;
  base::TaskGroup tasks;  // last: its tasks use everything above
};

class QuicServerTest : public ::testing::Test {
 protected:
  // Both leaves come from one CA, so the nodes accept each other, and their common names become
  // the peer ids seen in the hubs.
  void SetUp() override {
    ca_ = pki_.MakeCA("mesh");
    auto a = pki_.MakeLeaf("node_a", ca_, MeshNode("/CN=node-a"));
    auto b = pki_.MakeLeaf("node_b", ca_, MeshNode("/CN=node-b"));
    a_ = std::make_unique<Node>(MeshTLSFiles{ca_.cert, a.cert, a.key});
    b_ = std::make_unique<Node>(MeshTLSFiles{ca_.cert, b.cert, b.key});
  }

  // The tokens are stopped first so that blocked receives return. The server and the dialler's
  // tasks then end while both nodes, which they use, still exist. Repeating these steps after a
  // test has done them itself is harmless.
  void TearDown() override {
    a_->ctx.request_stop();
    b_->ctx.request_stop();
    server_.reset();
    b_->tasks.Stop();
  }

  void StartServer(QuicConnTask task) {
    // Port 0 lets the system pick a free port, so diallers must ask server_->Address() for the
    // real one.
    auto s = startQuicServer(a_->ctx.get_token(), a_->loop, a_->settings, "127.0.0.1:0",
                             a_->Handles(), std::move(task));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }

  // A plain mesh connection to the server, as a node that runs no hybrid handshake.
  Result<std::shared_ptr<QuicConnection>> RawDial(const std::string& cn) {
    // Indexing creates an empty entry for a new name, and the empty cert path marks it as not yet
    // issued. Repeated dials under one name, as in the flood test, reuse a single certificate.
    auto& leaf = raw_leaves_[cn];
    if (leaf.cert.empty()) leaf = pki_.MakeLeaf("raw_" + cn, ca_, MeshNode("/CN=" + cn));
    auto tls = clientTLSConfig({ca_.cert, leaf.cert, leaf.key});
    // Uses only the loop of b_, not its hub or tasks, so nothing on this side answers a hybrid
    // handshake.
    auto ep = NewEndpoint(b_->loop, &*tls, MeshQuicConfig(1433));
    return (*ep)->Dial({}, server_->Address());
  }

  TestPki pki_;
  tavelo::testing::CertFiles ca_;
  std::unique_ptr<Node> a_, b_;
  std::unique_ptr<QuicServer> server_;
  std::map<std::string, tavelo::testing::CertFiles> raw_leaves_;
};

TEST_F(QuicServerTest, HybridSealedDatagramsFlowThroughTheHubs) {
  StartServer(a_->Task());
  auto conn = startQuicClient(b_->ctx.get_token(), b_->loop, b_->settings, server_->Address(),
                              b_->Handles(), true, "node-a", b_->tasks, b_->Task());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Checked without waiting: the identity is already stored when the client start-up returns.
  EXPECT_EQ(b_->hub.PeerID(*conn), "node-a");
  EXPECT_FALSE(b_->hub.IsRelay(*conn));

  // Both sides become direct routes once their sessions are stored.
  ASSERT_TRUE(WaitFor([&] { return b_->hub.DirectByPeerID().contains("node-a"); }));
  // Each side stores its session at its own moment, so both are awaited. A send before that would
  // fail for want of a session.
  ASSERT_TRUE(WaitFor([&] { return a_->hub.DirectByPeerID().contains("node-b"); }));

  auto frame = Bytes("a frame with an end-to-end envelope inside");
  ASSERT_TRUE(b_->hub.SendToConn(*conn, frame, "").has_value());
  ASSERT_TRUE(WaitFor([&] { return a_->Frames().size() == 1; }));
  EXPECT_EQ(a_->Frames()[0], frame);
  EXPECT_EQ(a_->RawSize(0), frame.size() + hybrid::hybridOverheadBytes) << "sealed on the wire";

  auto back = a_->hub.DirectByPeerID().at("node-b");
  ASSERT_TRUE(a_->hub.SendToConn(back, Bytes("reply"), "").has_value());
  ASSERT_TRUE(a_->hub.Broadcast(Bytes("to everyone")).has_value());
  ASSERT_TRUE(WaitFor([&] { return b_->Frames().size() == 2; }));
  EXPECT_EQ(b_->Frames()[0], Bytes("reply"));
  EXPECT_EQ(b_->Frames()[1], Bytes("to everyone"));
  // The reply and the broadcast. The frame that came from b_ is counted in that node's own
  // metrics.
  EXPECT_EQ(a_->metrics.QuicDatagramsOutTotal->Get(), 2u);

  auto accepted = FindLine(a_->log, "quic_connection_accepted");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(a_->mesh_activity.meshOpsQuietFor(60s)) << "an admitted connection is activity";
  EXPECT_TRUE(b_->mesh_activity.meshOpsIdleNow()) << "the dial is over";
  EXPECT_EQ(Fields(*accepted)["quic_conn_id"], "\"quic-1\"");
  auto verified = FindLine(a_->log, "quic_peer_certificate_verified");
  ASSERT_TRUE(verified.has_value());
  auto f = Fields(*verified);
  EXPECT_EQ(f["peer_cert_cn"], "\"node-b\"");
  EXPECT_EQ(f["peer_issuer"], "\"mesh\"");
  // 772 is 0x0304, that is 3 * 256 + 4, the protocol number of TLS 1.3.
  EXPECT_EQ(f["tls_version"], "772");
  EXPECT_EQ(f["use_hybrid"], "true");
  EXPECT_EQ(f["peer_id"], "\"" + (*conn)->LocalAddress().replace(0, 7, "127.0.0.1") + "\"");
  EXPECT_TRUE(FindLine(b_->log, "quic_connection_dialed").has_value());
  EXPECT_EQ(a_->log.Count("hybrid_handshake_error") + b_->log.Count("hybrid_handshake_error"), 0u);

  // Shutdown of the server's process: listener closed, every hub connection closed with
  // "shutdown", one accept error, and the far side's task ends and forgets the connection.
  a_->ctx.request_stop();
  ASSERT_TRUE((*conn)->WaitClosed(5s));
  EXPECT_EQ((*conn)->Closed()->reason, "shutdown");
  // Seen from the dialler, the close came from the other end.
  EXPECT_TRUE((*conn)->Closed()->remote);
  ASSERT_TRUE(WaitFor([&] { return b_->hub.isRelayMap().empty(); }))
      << ::testing::PrintToString(b_->log.Messages());
  ASSERT_TRUE(WaitFor([&] { return a_->log.Count("quic_accept_error") == 1; }));
}

// Server and dialler start in different network namespaces, so the packets cross a link between
// two addresses instead of loopback.
TEST_F(QuicServerTest, AcrossTwoNetworkNamespaces) {
  testing::NetnsPair ns;
  testing::NetnsPair::RunIn(ns.a(), [&] {
    auto s = startQuicServer(a_->ctx.get_token(), a_->loop, a_->settings, "0.0.0.0:4242",
                             a_->Handles(), a_->Task());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  });
  // Starts as an error so that it can be declared here, filled inside the lambda and checked after
  // it.
  Result<QuicConnPtr> conn = fail("not dialled");
  testing::NetnsPair::RunIn(ns.b(), [&] {
    conn = startQuicClient(b_->ctx.get_token(), b_->loop, b_->settings, "10.77.0.1:4242",
                           b_->Handles(), true, "node-a", b_->tasks, b_->Task());
  });
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddress(), "10.77.0.1:4242");
  ASSERT_TRUE(WaitFor([&] { return a_->hub.DirectByPeerID().contains("node-b"); }));
  auto accepted = a_->hub.DirectByPeerID().at("node-b");
  // The dialler's port is not fixed, so only the address part is compared.
  EXPECT_TRUE(accepted->RemoteAddress().starts_with("10.77.0.2:"));
  std::vector<uint8_t> frame(1345, 0x5a);  // a full frame of the default MTU
  // The wait above proved only the server's session; this side needs its own before it can seal.
  ASSERT_TRUE(WaitFor([&] { return b_->hub.DirectByPeerID().contains("node-a"); }));
  // QUIC does not split a datagram over packets, so the frame and its hybrid overhead have to fit
  // into one.
  ASSERT_TRUE(b_->hub.SendToConn(*conn, frame, "").has_value());
  ASSERT_TRUE(a_->hub.SendToConn(accepted, Bytes("back"), "").has_value());
  ASSERT_TRUE(WaitFor([&] { return a_->Frames().size() == 1 && b_->Frames().size() == 1; }));
  EXPECT_EQ(a_->Frames()[0], frame);
  EXPECT_EQ(b_->Frames()[0], Bytes("back"));
  // Everything is shut down here and not left to TearDown, because ns is a local and its
  // namespaces would be gone by then.
  a_->ctx.request_stop();
  b_->ctx.request_stop();
  server_.reset();
  b_->tasks.Stop();
}

TEST_F(QuicServerTest, DiallerClosesItsConnectionAtShutdown) {
  StartServer(a_->Task());
  auto conn = startQuicClient(b_->ctx.get_token(), b_->loop, b_->settings, server_->Address(),
                              b_->Handles(), true, "node-a", b_->tasks, b_->Task());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(WaitFor([&] { return a_->hub.DirectByPeerID().contains("node-b"); }));
  auto accepted = a_->hub.DirectByPeerID().at("node-b");
  // Only the dialler is stopped. The server's token stays untouched, so its task ends because the
  // connection closed, and then clears the hub entry.
  b_->ctx.request_stop();
  ASSERT_TRUE(accepted->WaitClosed(5s));
  EXPECT_EQ(accepted->Closed()->reason, "shutdown");
  ASSERT_TRUE(WaitFor([&] { return a_->hub.isRelayMap().empty(); }));
}

TEST_F(QuicServerTest, DiallerClosersEndWithTheirConnections) {
  StartServer(nullptr);
  // Taken after the server has started, so its own threads are part of the baseline.
  const size_t before = ThreadCount();
  for (int i = 0; i < 8; ++i) {
    auto conn = startQuicClient(b_->ctx.get_token(), b_->loop, b_->settings, server_->Address(),
                                b_->Handles(), true, "node-a", b_->tasks, nullptr);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    (*conn)->CloseWithError(0, "done");
    // No connection task was given, so nothing else takes the entry out of the hub.
    b_->hub.Remove(*conn);
  }
  // A flapping peer must not leave one thread per dial behind.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before the dials";
}

TEST_F(QuicServerTest, DiallerRefusals) {
  StartServer(a_->Task());
  // A name made only of spaces counts as empty and is refused before any packet leaves.
  auto blank = startQuicClient(b_->ctx.get_token(), b_->loop, b_->settings, server_->Address(),
                               b_->Handles(), true, "  ", b_->tasks, b_->Task());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "startQuicClient: expectedPeerID is empty (refusing to dial without per-peer "
            "identity check — see deep audit Finding 3)");
  EXPECT_TRUE(a_->log.Events().empty()) << "nothing was dialled";

  // The comparison with the certificate name is exact: "node-a " with its trailing space is not
  // blank, so the dial goes ahead, but it does not match "node-a".
  auto trailing = startQuicClient(b_->ctx.get_token(), b_->loop, b_->settings, server_->Address(),
                                  b_->Handles(), true, "node-a ", b_->tasks, b_->Task());
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "peer identity mismatch: expected node-a , got node-a");
  EXPECT_EQ(b_->mesh_activity.meshOpsInFlight(), 0) << "a failed dial lowers the count again";
  EXPECT_TRUE(b_->hub.isRelayMap().empty());
  // The server saw the connection closed with "identity mismatch" during its handshake.
  ASSERT_TRUE(WaitFor([&] { return a_->log.Count("hybrid_handshake_error") == 1; }));
  EXPECT_THAT(Fields(*FindLine(a_->log, "hybrid_handshake_error"))["error"],
              HasSubstr("identity mismatch"));
  ASSERT_TRUE(WaitFor([&] { return a_->hub.isRelayMap().empty(); }));

  // Works on a copy, so the settings of b_ stay complete while the key path is blanked.
  auto wrong_files = b_->settings;
  wrong_files.tls_files.key = "";
  auto no_key = startQuicClient(b_->ctx.get_token(), b_->loop, wrong_files, server_->Address(),
                                b_->Handles(), true, "node-a", b_->tasks, b_->Task());
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message(), "quic requires mesh ca cert, mesh cert, and mesh key");
}

TEST_F(QuicServerTest, PlatformPeerExchangesBareFrames) {
  StartServer(a_->Task());
  auto conn = RawDial("platform-edge");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // This peer never runs a hybrid handshake and still becomes a direct route, because the server
  // registers it with the hybrid layer off.
  ASSERT_TRUE(WaitFor([&] { return a_->hub.DirectByPeerID().contains("platform-edge"); }));
  ASSERT_TRUE((*conn)->SendDatagram(Bytes("bare frame")).has_value());
  ASSERT_TRUE(WaitFor([&] { return a_->Frames().size() == 1; }));
  EXPECT_EQ(a_->Frames()[0], Bytes("bare frame"));
  auto accepted = a_->hub.DirectByPeerID().at("platform-edge");
  ASSERT_TRUE(a_->hub.SendToConn(accepted, Bytes("reply"), "").has_value());
  // No stop token is passed, so this blocks until the reply arrives or the connection ends.
  auto reply = (*conn)->ReceiveDatagram();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Bytes("reply"));
  EXPECT_EQ(Fields(*FindLine(a_->log, "quic_peer_certificate_verified"))["use_hybrid"], "false");
}

TEST_F(QuicServerTest, PeerThatNeverOpensTheHandshakeStreamIsClosedWithinTheBound) {
  StartServer(a_->Task());  // the real 10 s bound
  auto conn = RawDial("node-silent");
  ASSERT_TRUE(conn.has_value());
  // The bound runs from the established connection; a slow handshake is no part of it.
  auto start = std::chrono::steady_clock::now();
  // Waits longer than the bound, so a close that comes somewhat late is still observed and is then
  // judged by the time check.
  ASSERT_TRUE((*conn)->WaitClosed(20s));
  auto took = std::chrono::steady_clock::now() - start;
  // Leaves two seconds over the 10 s bound for scheduling and for the close to arrive.
  EXPECT_LT(took, 12s);
  auto info = (*conn)->Closed();
  EXPECT_TRUE(info->remote);
  // The server closed it on purpose with an application code; it was not a transport error or an
  // idle timeout.
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(a_->log.Count("hybrid_handshake_error"), 1u);
  ASSERT_TRUE(WaitFor([&] { return a_->hub.isRelayMap().empty(); }));
}

TEST_F(QuicServerTest, FloodFromOneHostMeetsTheLimiter) {
  StartServer(nullptr);  // accepted connections just stay registered
  // Holds the accepted connections so that they can be checked again after the refusal.
  std::vector<std::shared_ptr<QuicConnection>> conns;
  // Thirty connections within the window are admitted and the next one is over the limit.
  for (int i = 0; i < 30; ++i) {
    auto c = RawDial("node-b");
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().message();
    conns.push_back(*c);
  }
  // The server closes the 31st as soon as its handshake completes, usually before the
  // client has seen the handshake confirmed.
  auto refused = RawDial("node-b");
  // Both outcomes are valid, depending on whether the close overtakes the client's handshake.
  // Either way the reason has to reach the client.
  if (refused.has_value()) {
    ASSERT_TRUE((*refused)->WaitClosed(5s));
    EXPECT_EQ((*refused)->Closed()->reason, "rate limited");
    EXPECT_EQ((*refused)->Closed()->code, 0u);
  } else {
    EXPECT_EQ(refused.error().message(), "Application error 0x0 (remote): rate limited");
  }
  ASSERT_TRUE(WaitFor([&] { return a_->log.Count("quic_connection_rate_limited") == 1; }))
      << ::testing::PrintToString(a_->log.Messages());
  EXPECT_EQ(a_->log.Count("quic_connection_accepted"), 30u);
  EXPECT_EQ(a_->log.Count("security_event event=connection_flood ip=127.0.0.1 connections=31 "
                          "window_sec=10 component=agent"),
            1u);
  // The refused connection never gets a hub entry, and the thirty admitted ones stay open.
  EXPECT_EQ(a_->hub.isRelayMap().size(), 30u);
  for (auto& c : conns) EXPECT_TRUE(c->Alive());
  EXPECT_THAT(a_->metrics.Registry->RenderText(),
              HasSubstr("tavelo_quic_rate_limit_decisions_total{component=\"agent\",decision="
                        "\"blocked\"} 1"));
}

TEST(QuicSettingsTest, FromConfiguration) {
  core::Config cfg;
  cfg.MeshCACert = "/etc/tavelo/mesh_ca.pem";
  cfg.MeshCert = "/etc/tavelo/mesh_cert.pem";
  cfg.MeshKey = "/etc/tavelo/mesh_key.pem";
  cfg.MTU = 1500;
  auto s = QuicNodeSettingsFromConfig(cfg);
  EXPECT_EQ(s.tls_files.ca_cert, cfg.MeshCACert);
  EXPECT_EQ(s.tls_files.cert, cfg.MeshCert);
  EXPECT_EQ(s.tls_files.key, cfg.MeshKey);
  // An MTU of 1500 goes over the upper limit, so the packet size is capped at 1452.
  EXPECT_EQ(MeshQuicConfig(s.mtu).initial_packet_size, 1452u);
}

TEST(QuicSettingsTest, InitialPacketSize) {
  // The result is held between 1200, the smallest size QUIC allows for initial datagrams, and
  // 1452: 1000 is raised, 1500 is lowered and 1433 passes through.
  EXPECT_EQ(QUICInitialPacketSize(1000), 1200);
  EXPECT_EQ(QUICInitialPacketSize(1500), 1452);
  EXPECT_EQ(QUICInitialPacketSize(1433), 1433);
  auto q = MeshQuicConfig(1433);
  EXPECT_EQ(q.handshake_idle_timeout, 10s);
  EXPECT_EQ(q.max_idle_timeout, 120s);
  // Well below the 120 s idle timeout, so a quiet but healthy connection is refreshed several
  // times before it could expire.
  EXPECT_EQ(q.keep_alive_period, 15s);
  // Frames travel as QUIC datagrams, an extension both ends must enable; without it no frame could
  // be sent.
  EXPECT_TRUE(q.enable_datagrams);
}

}  // namespace
}  // namespace tavelo::dataplane
