/*
 * Checks a hub that keeps a relay flag, a hybrid flag, a session and a peer identity for the
 * connections registered with it. The tests register the client end of a connected QUIC pair, set
 * its state, send through the hub and read at the server end what came out. Add has to come before
 * the other settings, since an identity set on an unregistered connection is dropped. Counters and
 * captured log lines tell refused sends from sent ones, and the lookups by peer id show which
 * connections count as direct routes.
 */
#include "dataplane/conn/quic_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dataplane/seal/hybrid_session.h"
#include "metrics/shared_metrics.h"
#include "testutil/log_capture.h"
#include "testutil/quic_pairs.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using tavelo::testing::ConnPair;
using tavelo::testing::LogCapture;
using tavelo::testing::QuicPairs;
using ::testing::ElementsAre;

using tavelo::testing::Bytes;

// Equal fill bytes give equal keys, so two separate calls with the same value yield one session
// that can seal and another that can open its output.
std::shared_ptr<hybrid::Session> NewSession(uint8_t fill) {
  std::array<uint8_t, 32> key;
  key.fill(fill);
  auto s = hybrid::Session::New(key);
  EXPECT_TRUE(s.has_value());
  return std::shared_ptr<hybrid::Session>(std::move(*s));
}

// Receives one datagram on the far side, or nothing within a short bound.
std::optional<std::vector<uint8_t>> Receive(
    QuicConnection& conn, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Declared before the timer so that it outlives the thread, which may still call request_stop
  // while the jthread is being joined.
  std::stop_source stop;
  std::jthread timer([&](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so the wait ends only at the limit or when the jthread's
    // destructor stops its own token. That second way out lets a call return as soon as a datagram
    // arrives instead of sitting out the limit. The stop it then requests has no effect, because
    // the receive is already over.
    if (!cv.wait_for(lock, own, limit, [] { return false; })) stop.request_stop();
  });
  auto d = conn.ReceiveDatagram(stop.get_token());
  // A failed receive of any kind becomes nullopt, so the result does not tell a timeout from a
  // closed connection.
  if (!d) return std::nullopt;
  return *d;
}

class QuicHubTest : public ::testing::Test {
 protected:
  QuicHubTest()
      : metrics_("agent", metrics::NewMetricsRegistry("agent")),
        hub_(&metrics_, &log_, defaultQuicConnAlive) {}

  // Members are destroyed in reverse order, so hub_ goes first, while the log and metrics it was
  // given pointers to and the connections from pairs_ still exist.
  QuicPairs pairs_;
  LogCapture log_;
  metrics::Metrics metrics_;
  quicHub hub_;
};

// Walks through the four combinations of hybrid sealing and relay envelope, with the refusal for a
// missing precondition checked on the way.
TEST_F(QuicHubTest, SendToConnLayers) {
  auto direct = pairs_.Pair();
  auto relay = pairs_.Pair();
  auto sealed_relay = pairs_.Pair();
  auto send_session = NewSession(7);
  auto open_session = NewSession(7);
  auto frame = Bytes("frame");

  EXPECT_EQ(hub_.SendToConn(direct.client, frame, "").error().message(), "connection not in hub");

  // The second argument turns the hybrid layer on and the third marks a relay. With hybrid on and
  // no session stored, the send is refused rather than falling back to a bare frame.
  hub_.Add(direct.client, true, false);
  EXPECT_EQ(hub_.SendToConn(direct.client, frame, "").error().message(),
            "hybrid session missing for connection");
  hub_.SetUseHybrid(direct.client, false);
  ASSERT_TRUE(hub_.SendToConn(direct.client, frame, "").has_value());
  EXPECT_EQ(Receive(*direct.server), frame) << "without the hybrid layer the frame goes bare";

  hub_.SetUseHybrid(direct.client, true);
  // Sealing and opening use separate session objects with the same key, as two peers would.
  hub_.SetSession(direct.client, send_session);
  ASSERT_TRUE(hub_.SendToConn(direct.client, frame, "").has_value());
  auto sealed = Receive(*direct.server);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), frame.size() + hybrid::hybridOverheadBytes);
  EXPECT_EQ(open_session->Decrypt(*sealed).value(), frame);

  // The expected relay envelope: a header ending in the target id "p1", followed directly by the
  // unchanged frame.
  std::vector<uint8_t> envelope = {'R', 'L', 'Y', 0x01, 0x00, 0x02, 'p', '1'};
  envelope.insert(envelope.end(), frame.begin(), frame.end());
  hub_.Add(relay.client, false, true);
  ASSERT_TRUE(hub_.SendToConn(relay.client, frame, "p1").has_value());
  EXPECT_EQ(Receive(*relay.server), envelope);
  // The direct sends above passed an empty target and succeeded; only the relay flag makes the
  // target mandatory.
  EXPECT_FALSE(hub_.SendToConn(relay.client, frame, "").has_value()) << "relay needs a target";

  hub_.Add(sealed_relay.client, true, true);
  hub_.SetSession(sealed_relay.client, send_session);
  ASSERT_TRUE(hub_.SendToConn(sealed_relay.client, frame, "p1").has_value());
  auto sealed_envelope = Receive(*sealed_relay.server);
  ASSERT_TRUE(sealed_envelope.has_value());
  // Decrypting gives back the whole envelope, not just the frame, so the envelope is built first
  // and the seal goes around it.
  EXPECT_EQ(open_session->Decrypt(*sealed_envelope).value(), envelope);

  // Bare, sealed, enveloped and sealed envelope make four. The three refused sends, for an unknown
  // connection, a missing session and a missing target, add nothing.
  EXPECT_EQ(metrics_.QuicDatagramsOutTotal->Get(), 4u);
  EXPECT_TRUE(log_.Events().empty()) << "SendToConn writes no log line";
}

TEST_F(QuicHubTest, BroadcastSkipsRelaysAndConnectionsItCannotSeal) {
  auto relay = pairs_.Pair();
  hub_.Add(relay.client, false, true);
  // With only a relay registered there is no one to send to, and that counts as success, not as an
  // error.
  EXPECT_TRUE(hub_.Broadcast(Bytes("x")).has_value()) << "relay connections get nothing";
  EXPECT_EQ(metrics_.QuicDatagramsOutTotal->Get(), 0u);

  auto no_session = pairs_.Pair();
  auto plain = pairs_.Pair();
  auto hybrid_conn = pairs_.Pair();
  hub_.Add(no_session.client, true, false);
  hub_.Add(plain.client, false, false);
  hub_.Add(hybrid_conn.client, true, false);
  hub_.SetSession(hybrid_conn.client, NewSession(3));
  // The connection without a session is logged and passed over. It neither fails the broadcast nor
  // keeps the other two from getting the frame.
  ASSERT_TRUE(hub_.Broadcast(Bytes("frame")).has_value());
  EXPECT_EQ(Receive(*plain.server), Bytes("frame"));
  auto sealed = Receive(*hybrid_conn.server);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(NewSession(3)->Decrypt(*sealed).value(), Bytes("frame"));
  EXPECT_EQ(log_.Count("hybrid_session_missing"), 1u);
  auto line = log_.Events().at(0);
  EXPECT_EQ(line.level, "error");
  // A short limit is enough here because nothing is expected, and this receive has to run to its
  // end.
  EXPECT_EQ(Receive(*relay.server, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(metrics_.QuicDatagramsOutTotal->Get(), 2u);
}

TEST_F(QuicHubTest, BroadcastEndsAtTheFirstFailedSend) {
  auto dead = pairs_.Pair();
  hub_.Add(dead.client, false, false);
  // The connection is closed but stays registered, so Broadcast still tries it and meets the send
  // error.
  dead.client->CloseWithError(0, "gone");
  auto r = hub_.Broadcast(Bytes("frame"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Application error 0x0 (local): gone");
  ASSERT_EQ(log_.Count("quic_send_error"), 1u);
  auto fields = log_.Events().at(0).fields;
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  // ElementsAre compares the order too, so the log fields must keep this sequence.
  EXPECT_THAT(keys, ElementsAre("error", "quic_conn_id", "peer_id"));
}

TEST_F(QuicHubTest, RefusedDatagramsAreNotCountedAsSent) {
  auto pair = pairs_.Pair();
  hub_.Add(pair.client, false, false);
  // One byte over the limit reported by the same end that will send, so the size is refused
  // whatever the path's limit is.
  std::vector<uint8_t> too_large(pair.client->MaxDatagramSize() + 1, 1);
  auto r = hub_.SendToConn(pair.client, too_large, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kDatagramTooLarge)) << r.error().message();
  auto b = hub_.Broadcast(too_large);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().is(kDatagramTooLarge)) << b.error().message();
  EXPECT_EQ(metrics_.QuicDatagramsOutTotal->Get(), 0u);
  // One drop comes from SendToConn and one from Broadcast; both paths must classify the error the
  // same way.
  EXPECT_EQ(metrics_.QuicDatagramsDroppedTotal->WithLabelValues({"too_large"}).Get(), 2u);
}

TEST_F(QuicHubTest, TablesFollowTheConnection) {
  auto a = pairs_.Pair();
  auto b = pairs_.Pair();

  // An id handed out before Add stays until Add gives a fresh one.
  std::string early = hub_.ConnID(a.client);
  EXPECT_EQ(hub_.ConnID(a.client), early);
  hub_.Add(a.client, false, false);
  std::string added = hub_.ConnID(a.client);
  EXPECT_NE(added, early);
  EXPECT_TRUE(added.starts_with("quic-"));

  hub_.SetPeerIdentity(a.client, "");
  EXPECT_EQ(hub_.PeerID(a.client), "");
  hub_.SetPeerIdentity(b.client, "node-b");
  EXPECT_EQ(hub_.PeerID(b.client), "") << "not registered";
  hub_.SetPeerIdentity(a.client, "node-a");
  EXPECT_EQ(hub_.PeerID(a.client), "node-a");
  EXPECT_FALSE(hub_.IsRelay(b.client));

  // Remove clears everything: the same connection added again starts afresh.
  hub_.SetSession(a.client, NewSession(1));
  hub_.Remove(a.client);
  EXPECT_EQ(hub_.PeerID(a.client), "");
  // Hybrid is on again, so a session left over from before Remove would let the send below
  // succeed. The error shows that it is gone.
  hub_.Add(a.client, true, false);
  EXPECT_EQ(hub_.Session(a.client), nullptr);
  EXPECT_EQ(hub_.SendToConn(a.client, Bytes("x"), "").error().message(),
            "hybrid session missing for connection");
}

// The connections left out of DirectByPeerID each fail for one reason: relay, no identity, closed,
// or hybrid without a session. HasDirectPeerID waives only the session, so a peer whose handshake
// is still running is already found.
TEST_F(QuicHubTest, DirectByPeerID) {
  auto relay = pairs_.Pair();
  auto unnamed = pairs_.Pair();
  auto dead = pairs_.Pair();
  auto pending = pairs_.Pair();
  auto live = pairs_.Pair();
  auto plain = pairs_.Pair();
  hub_.Add(relay.client, false, true);
  hub_.SetPeerIdentity(relay.client, "relay-1");
  hub_.Add(unnamed.client, false, false);
  hub_.Add(dead.client, false, false);
  hub_.SetPeerIdentity(dead.client, "node-dead");
  dead.client->CloseWithError(0, "gone");
  hub_.Add(pending.client, true, false);
  hub_.SetPeerIdentity(pending.client, "node-pending");
  hub_.Add(live.client, true, false);
  hub_.SetPeerIdentity(live.client, "node-live");
  hub_.SetSession(live.client, NewSession(1));
  hub_.Add(plain.client, false, false);
  hub_.SetPeerIdentity(plain.client, "platform-1");

  auto direct = hub_.DirectByPeerID();
  std::vector<std::string> ids;
  for (const auto& [id, conn] : direct) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre("node-live", "platform-1"));
  EXPECT_EQ(direct["node-live"], live.client);
  EXPECT_TRUE(hub_.HasDirectPeerID("node-live"));
  EXPECT_TRUE(hub_.HasDirectPeerID("node-pending")) << "a dial in progress counts for discovery";
  EXPECT_FALSE(hub_.HasDirectPeerID("node-dead"));
  EXPECT_FALSE(hub_.HasDirectPeerID("relay-1"));
  EXPECT_FALSE(hub_.HasDirectPeerID(""));
  // All six are still registered: the lookups filter the table and do not remove closed entries.
  EXPECT_EQ(hub_.isRelayMap().size(), 6u);
}

TEST_F(QuicHubTest, CloseAllAndCloseAndRemove) {
  auto relay = pairs_.Pair();
  auto direct = pairs_.Pair();
  auto other = pairs_.Pair();
  hub_.Add(relay.client, false, true);
  hub_.Add(direct.client, false, false);
  hub_.Add(other.client, false, false);
  hub_.CloseAndRemove(other.client, "direct_send_failed");
  // A null connection is ignored, and the count below stays at the two that remain.
  hub_.CloseAndRemove(nullptr, "ignored");
  EXPECT_EQ(hub_.isRelayMap().size(), 2u);
  // The close has to travel to the far end, so its reason can be read only after waiting.
  ASSERT_TRUE(other.server->WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(other.server->Closed()->reason, "direct_send_failed");

  hub_.CloseAll();
  EXPECT_EQ(hub_.isRelayMap().size(), 2u) << "tables stay as they are";
  for (auto* conn : {relay.server.get(), direct.server.get()}) {
    ASSERT_TRUE(conn->WaitClosed(std::chrono::seconds(5)));
    EXPECT_EQ(conn->Closed()->reason, "shutdown");
    EXPECT_EQ(conn->Closed()->code, 0u);
  }
}

// The predicate is turned against the facts, refusing the live connection and accepting the closed
// one. The lookups must follow it, which shows that the hub has no liveness check of its own that
// overrides it.
TEST_F(QuicHubTest, DirectConnectionsPassTheLivenessTestItWasGiven) {
  auto live = pairs_.Pair();
  auto dead = pairs_.Pair();
  dead.client->CloseWithError(0, "gone");
  EXPECT_TRUE(defaultQuicConnAlive(live.client.get()));
  EXPECT_FALSE(defaultQuicConnAlive(dead.client.get()));
  EXPECT_FALSE(defaultQuicConnAlive(nullptr));

  QuicConnection* refused = live.client.get();
  // Metrics and log are null here; registering, naming and looking up connections must work
  // without them.
  quicHub hub(nullptr, nullptr, [&](const QuicConnection* c) { return c != refused; });
  for (const auto& c : {live.client, dead.client}) {
    hub.Add(c, false, false);
    hub.SetPeerIdentity(c, c == live.client ? "node-live" : "node-dead");
  }
  EXPECT_FALSE(hub.HasDirectPeerID("node-live"));
  EXPECT_TRUE(hub.HasDirectPeerID("node-dead"));
  std::vector<std::string> ids;
  for (const auto& [id, conn] : hub.DirectByPeerID()) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre("node-dead"));
}

}  // namespace
}  // namespace tavelo::dataplane
