/*
 * Runs a relayManager against loopback connections and checks how it picks, dials, identifies,
 * drops and replaces relays. A pass of evaluateRelays takes the candidates from the setting and
 * the coordinator's list, dials those not backed off, sends IDENTIFY and puts the connection into
 * the hub and the routes; pruneDead takes dead ones out again. The fixture supplies all the
 * manager's outside parts: clock, log, dialer, relay list and connection task. Most tests call the
 * passes directly and move the clock by hand, while one runs the manager's own loop in a thread.
 * TestRelay is used where the certificate identity or the IDENTIFY text matters.
 */
#include "routing/relay_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "dataplane/conn/quic_hub.h"
#include "routing/peer_registry.h"
#include "routing/peer_router.h"
#include "testutil/ip_packets.h"
#include "testutil/log_capture.h"
#include "testutil/quic_pairs.h"

namespace tavelo::routing {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using tavelo::testing::MeshAddr;
using ::testing::ElementsAre;

// Wall time set by the test; steady time the real one plus an offset the test moves, so that
// real connections' last-packet times can be made to look old.
class FakeClock final : public RelayClock {
 public:
  system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  void Set(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // Now and Set each take the mutex, which is not recursive, so this function must not hold it.
  // The step is therefore not atomic and suits a single thread moving the clock.
  void Advance(std::chrono::nanoseconds d) { Set(Now() + d); }
  // Steady time runs this far ahead of the real one.
  void SetSteadyOffset(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    offset_ = d;
  }

 private:
  mutable std::mutex mu_;
  system_clock::time_point wall_ = system_clock::from_time_t(1796083210);  // second % 30 == 10
  std::chrono::nanoseconds offset_{0};
};

// A relay listener under the test's mesh CA whose certificate carries `relay_id`; it keeps
// every accepted connection and the IDENTIFY text each one sent.
class TestRelay {
 public:
  TestRelay(tavelo::testing::QuicPairs& pairs, const std::string& relay_id) {
    // The common name in the certificate is the identity that the manager compares with the id
    // from the coordinator's list.
    auto leaf = pairs.pki().MakeLeaf("relay_" + relay_id, pairs.ca(),
                                     tavelo::testing::MeshNode("/CN=" + relay_id));
    auto tls = dataplane::serverTLSConfig({pairs.ca().cert, leaf.cert, leaf.key});
    EXPECT_TRUE(tls.has_value());
    auto ep = dataplane::NewEndpoint(loop_, &*tls, dataplane::QuicConfig{});
    auto l = (*ep)->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    acceptor_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        auto c = listener_->Accept(stop);
        if (!c) return;
        std::string text;
        // A client that closes without opening a stream ends this wait early and is still
        // recorded, with an empty text. The mismatch test depends on that.
        if (auto s = (*c)->AcceptStream(stop, std::chrono::steady_clock::now() + 10s)) {
          uint8_t buf[256];
          for (;;) {
            auto n = (*s)->Read(buf, stop);
            // The text is complete only when the client finishes its stream, so a read of zero
            // bytes ends the loop just as an error does.
            if (!n || *n == 0) break;
            text.append(reinterpret_cast<const char*>(buf), *n);
          }
        }
        // Both lists grow under one lock, so an index means the same connection in each. A
        // connection becomes visible to the test only after its stream has been read.
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        identify_.push_back(text);
      }
    });
  }
  ~TestRelay() {
    // The stop request and the close bring the accept loop to an end, so that the join in
    // acceptor_'s destructor can return.
    acceptor_.request_stop();
    listener_->Close();
  }
  std::string address() const { return listener_->Address(); }
  std::vector<std::shared_ptr<dataplane::QuicConnection>> conns() const {
    std::lock_guard lock(mu_);
    return conns_;
  }
  std::vector<std::string> identify() const {
    std::lock_guard lock(mu_);
    return identify_;
  }

 private:
  dataplane::QuicLoop loop_;
  std::unique_ptr<dataplane::QuicListener> listener_;
  mutable std::mutex mu_;  // guards conns_ and identify_
  std::vector<std::shared_ptr<dataplane::QuicConnection>> conns_;
  std::vector<std::string> identify_;
  // Declared last, hence destroyed first: the thread is joined while the listener, the mutex and
  // the lists it uses still exist.
  std::jthread acceptor_;
};

class RelayManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<PeerStatus> peers = {
        {.ID = "node-b", .MeshIP = "100.64.0.2", .E2EPublicKey = "key-b"}};
    registry_.Update(peers);
  }

  // A manager over the fixture's hub, router, clock and log; `dial` empty: loopback pairs.
  std::unique_ptr<relayManager> Manager(const std::string& relays,
                                        std::vector<control::RelayInfo> listed = {},
                                        RelayDialer dial = {}, std::string local_id = "node-a") {
    RelayManagerOptions o;
    o.relays = relays;
    // The coordinator is configured only when a test lists relays. With an empty list and an empty
    // setting the manager has no source of relays at all.
    o.coordinatorURL = listed.empty() ? "" : "https://coordinator.test";
    o.localID = std::move(local_id);
    o.hub = &hub_;
    o.router = &router_;
    o.logger = &log_;
    o.clock = &clock_;
    if (!listed.empty()) {
      o.fetchRelays = [listed](std::stop_token) -> Result<std::vector<control::RelayInfo>> {
        return listed;
      };
    }
    o.dial = dial ? std::move(dial)
                  : [this](std::stop_token, const std::string& addr) { return PairDial(addr); };
    // Stands in for the packet loop of a connection: it keeps the cell so that a test can set the
    // time of the last datagram, then blocks until the connection closes or the manager stops it.
    o.connTask = [this](std::stop_token stop, QuicConnPtr conn,
                        std::shared_ptr<std::atomic<int64_t>> cell) {
      {
        std::lock_guard lock(mu_);
        cells_.push_back(cell);
      }
      conn->WaitClosed(stop);
    };
    return std::make_unique<relayManager>(std::move(o));
  }

  Result<QuicConnPtr> PairDial(const std::string& addr) {
    std::lock_guard lock(mu_);
    dialled_.push_back(addr);
    // The address is recorded before the failure, so Dialled counts attempts and not successes.
    if (failing_) return fail("connection refused");
    auto p = pairs_.Pair();
    servers_.push_back(p.server);
    return p.client;
  }

  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  // Gives null until the connection task with that index has started, which lets a test poll for
  // it.
  std::shared_ptr<std::atomic<int64_t>> Cell(size_t i) {
    std::lock_guard lock(mu_);
    return i < cells_.size() ? cells_[i] : nullptr;
  }

  // The reason the relay side saw its connection closed with.
  static std::string CloseReason(const std::shared_ptr<dataplane::QuicConnection>& server) {
    // The close has to travel to the relay side, so this waits up to five seconds. The placeholder
    // text makes a connection that stayed open show up as a readable mismatch.
    if (!server->WaitClosed(std::chrono::milliseconds(5000))) return "<still open>";
    return server->Closed()->reason;
  }

  dataplane::MeshTLSFiles ClientFiles(const std::string& cn) {
    auto leaf =
        pairs_.pki().MakeLeaf("client_" + cn, pairs_.ca(), tavelo::testing::MeshNode("/CN=" + cn));
    return {pairs_.ca().cert, leaf.cert, leaf.key};
  }

  dataplane::QuicLoop loop_;  // first: outlives every connection dialled on it
  tavelo::testing::QuicPairs pairs_;
  tavelo::testing::LogCapture log_;
  FakeClock clock_;
  PeerRegistry registry_;
  dataplane::quicHub hub_{nullptr, nullptr, dataplane::defaultQuicConnAlive};
  peerRouter router_{&registry_, nullptr, nullptr, dataplane::defaultQuicConnAlive};
  std::mutex mu_;  // guards what the dialer and the connection tasks record
  bool failing_ = false;
  std::vector<std::string> dialled_;
  std::vector<std::shared_ptr<dataplane::QuicConnection>> servers_;
  std::vector<std::shared_ptr<std::atomic<int64_t>>> cells_;
};

TEST(RelayCandidatesTest, SettingAndCoordinatorListInOrderWithoutRepeats) {
  // Spaces are trimmed, and empty parts and repeats are dropped: the first case has four parts and
  // yields two relays. The last case shows that the given order is kept and not sorted. The id is
  // empty because a setting holds addresses only.
  struct Case {
    std::string setting;
    std::vector<RelayCandidate> want;
  } cases[] = {
      {"10.0.0.1:4500, 10.0.0.1:4500 ,,10.0.0.2:4500",
       {{"", "10.0.0.1:4500"}, {"", "10.0.0.2:4500"}}},
      {"", {}},
      {" , ", {}},
      {"b:1,a:1,b:1", {{"", "b:1"}, {"", "a:1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayCandidatesFromSetting(c.setting), c.want) << c.setting;
  }
}

TEST_F(RelayManagerTest, CandidatesPutTheSettingFirstAndDialAnAddressOnlyOnce) {
  // Five entries give two. The setting's address wins over relay-1, and so carries no expected id;
  // relay-3 has no address, and relay-4 repeats the address of relay-2.
  auto m = Manager("10.0.0.1:4500", {{"relay-1", "10.0.0.1:4500"},
                                     {"relay-2", "10.0.0.2:4500"},
                                     {"relay-3", ""},
                                     {"relay-4", "10.0.0.2:4500"}});
  EXPECT_THAT(m->candidates({}), ElementsAre(RelayCandidate{"", "10.0.0.1:4500"},
                                             RelayCandidate{"relay-2", "10.0.0.2:4500"}));
}

TEST_F(RelayManagerTest, FailedRelayListLeavesTheSettingsRelays) {
  // Built by hand because Manager can only supply a relay list that succeeds. No dialer is needed,
  // as candidates does not connect.
  RelayManagerOptions o;
  o.relays = "10.0.0.1:4500";
  o.coordinatorURL = "https://coordinator.test";
  o.hub = &hub_;
  o.logger = &log_;
  o.fetchRelays = [](std::stop_token) -> Result<std::vector<control::RelayInfo>> {
    return fail("GET /v1/relays: 503");
  };
  relayManager m(std::move(o));
  EXPECT_THAT(m.candidates({}), ElementsAre(RelayCandidate{"", "10.0.0.1:4500"}));
  EXPECT_EQ(log_.Find("relay_fetch_error")["error"], "GET /v1/relays: 503");
}

TEST_F(RelayManagerTest, ConnectsIdentifiesAndRoutesPeersThroughTheRelay) {
  TestRelay relay(pairs_, "relay-1");
  auto m = Manager(relay.address(), {}, meshRelayDialer(loop_, ClientFiles("node-a"), 1433));
  m->evaluateRelays({}, clock_.Now());
  ASSERT_EQ(m->connectedCount(), 1) << ::testing::PrintToString(log_.Messages());
  // The relay reads IDENTIFY on its own thread, so the text may arrive after evaluateRelays has
  // returned.
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return relay.identify().size() == 1; }));
  EXPECT_EQ(relay.identify()[0], "{\"agent_id\":\"node-a\",\"type\":\"IDENTIFY\"}\n");

  // The router learned of the relay without a SyncRoutes call from the test: the manager updates
  // the routes itself when a relay connects.
  auto resolved = router_.ResolveConn(MeshAddr("100.64.0.2"));
  ASSERT_NE(resolved.conn, nullptr);
  EXPECT_TRUE(resolved.is_relay);
  EXPECT_TRUE(hub_.IsRelay(resolved.conn));
  EXPECT_FALSE(hub_.UsesHybrid(resolved.conn));
  EXPECT_EQ(log_.Find("relay_connected")["quic_id"], hub_.ConnID(resolved.conn));
  EXPECT_EQ(log_.Find("relay_identify_complete")["agent_id"], "node-a");

  // Shutdown closes it with "shutdown" and takes it out of the routes.
  m->closeAll();
  EXPECT_EQ(CloseReason(relay.conns()[0]), "shutdown");
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, nullptr);
}

TEST_F(RelayManagerTest, IdentityMismatchIsClosedAndBackedOffButTheSettingsEntryIsAccepted) {
  TestRelay relay(pairs_, "relay-real");
  const std::string addr = relay.address();
  {
    // The block ends this manager, and its back-off with it, so the second one may dial the same
    // address at once.
    auto m =
        Manager("", {{"relay-other", addr}}, meshRelayDialer(loop_, ClientFiles("node-a"), 1433));
    m->evaluateRelays({}, clock_.Now());
    EXPECT_EQ(m->connectedCount(), 0);
    auto line = log_.Find("relay_identity_mismatch");
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line["expected_id"], "relay-other");
    EXPECT_EQ(line["relay_addr"], addr);
    EXPECT_EQ(m->backoffUntilFor(addr), clock_.Now() + 1s);
    // The handshake succeeds before the identities are compared, so the relay does see a
    // connection, and then sees it closed with the reason.
    ASSERT_TRUE(tavelo::testing::WaitFor([&] { return relay.conns().size() == 1; }));
    EXPECT_EQ(CloseReason(relay.conns()[0]), "relay identity mismatch");
  }
  // The address now comes from the setting first, without an id, and the listed entry is dropped
  // as a repeat. With nothing to compare, the relay is accepted and the mismatch count stays at
  // one.
  auto m =
      Manager(addr, {{"relay-other", addr}}, meshRelayDialer(loop_, ClientFiles("node-a"), 1433));
  m->evaluateRelays({}, clock_.Now());
  EXPECT_EQ(m->connectedCount(), 1);
  EXPECT_EQ(log_.Count("relay_identity_mismatch"), 1u);
}

TEST_F(RelayManagerTest, ThreeLiveRelaysDialNothingMore) {
  auto m = Manager("r1:1,r2:1,r3:1,r4:1,r5:1");
  m->evaluateRelays({}, clock_.Now());
  EXPECT_THAT(Dialled(), ElementsAre("r1:1", "r2:1", "r3:1"));
  EXPECT_EQ(m->connectedCount(), 3);
  // This is past the longest back-off of 30 seconds, so the absence of new dials comes from the
  // three live relays and not from waiting.
  clock_.Advance(31s);
  m->evaluateRelays({}, clock_.Now());
  EXPECT_EQ(Dialled().size(), 3u);
}

TEST_F(RelayManagerTest, BackOffDoublesFromOneSecondToThirty) {
  failing_ = true;
  auto m = Manager("10.0.0.9:4500");
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) {
    m->evaluateRelays({}, clock_.Now());
    const auto until = m->backoffUntilFor("10.0.0.9:4500");
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - clock_.Now()).count());
    // Still backed off a moment before the end: no dial.
    clock_.Set(until - 1ms);
    m->evaluateRelays({}, clock_.Now());
    clock_.Set(until);
  }
  // The wait after the sixth failure would be 32 seconds and is capped at 30.
  EXPECT_THAT(waits, ElementsAre(1, 2, 4, 8, 16, 30, 30));
  EXPECT_EQ(Dialled().size(), 7u);
  EXPECT_EQ(log_.Find("relay_dial_error")["error"], "connection refused");
}

TEST_F(RelayManagerTest, SkipLineOnlyInTheFirstTwoSecondsOfEveryHalfMinute) {
  failing_ = true;
  auto m = Manager("10.0.0.9:4500");
  // Six failures: the address now waits 30 s.
  for (int i = 0; i < 6; ++i) {
    m->evaluateRelays({}, clock_.Now());
    clock_.Set(m->backoffUntilFor("10.0.0.9:4500"));
  }
  // The seventh failure starts a new wait of 30 seconds at base. The cases below move at most 29
  // seconds on, so they all fall inside it.
  m->evaluateRelays({}, clock_.Now());
  const auto base = clock_.Now();
  const int64_t base_unix =
      std::chrono::duration_cast<std::chrono::seconds>(base.time_since_epoch()).count();
  struct Case {
    int second_mod_30;
    bool logged;
  } cases[] = {{0, true}, {1, true}, {2, false}, {29, false}};
  for (const auto& c : cases) {
    // Finds the step from base to the wanted second. The clock began at 10 and the waits 1, 2, 4,
    // 8, 16 and 30 add 61, so base is at second 11: second 0 is 19 ahead and second 29 is 18
    // ahead. Adding 30 before the last remainder keeps the result from being negative.
    const int64_t delta = ((c.second_mod_30 - base_unix % 30) + 30) % 30;
    clock_.Set(base + std::chrono::seconds(delta));
    const size_t before = log_.Count("relay_dial_skipped_backoff");
    m->evaluateRelays({}, clock_.Now());
    EXPECT_EQ(log_.Count("relay_dial_skipped_backoff") - before, c.logged ? 1u : 0u)
        << "second % 30 = " << c.second_mod_30;
  }
  EXPECT_EQ(Dialled().size(), 7u) << "a backed-off address was dialled";
  auto line = log_.Find("relay_dial_skipped_backoff");
  EXPECT_EQ(line["backoff_until_unix"], base_unix + 30);
}

TEST_F(RelayManagerTest, OnlyARelayThatHeardNothingAtAllIsPrunedAsDead) {
  struct Case {
    std::string name;
    bool datagram;                       // a datagram came at the start
    std::chrono::seconds wall_later;     // then the wall clock moves this far
    std::chrono::seconds packets_later;  // and the connection's packets look this old
    bool closed;                         // the relay closed the connection meanwhile
    bool removed;
  } cases[] = {
      {"silent for 25 s", true, 25s, 25s, false, true},
      {"datagrams stopped but keep-alives answered", true, 25s, 0s, false, false},
      {"never a datagram, keep-alives answered", false, 60s, 0s, false, false},
      {"quiet for 20 s", true, 20s, 20s, false, false},
      {"connection ended", false, 0s, 0s, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const size_t dead_before = log_.Count("relay_connection_dead");
    auto m = Manager("relay:" + std::to_string(i));
    m->evaluateRelays({}, clock_.Now());
    ASSERT_EQ(m->connectedCount(), 1);
    // The cells pile up over the cases, and each case connects one relay, so cell i belongs to
    // case i once its task has started.
    ASSERT_TRUE(tavelo::testing::WaitFor([&] { return Cell(i) != nullptr; }));
    auto server = servers_.back();
    if (c.datagram) {
      // The cell holds wall time in nanoseconds since the epoch. In the cases without a datagram
      // it is left as the manager created it.
      Cell(i)->store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
              .count());
    }
    if (c.closed) {
      server->CloseWithError(0, "gone");
      // The close takes time to reach the manager's side. connectedCount drops as soon as it does,
      // before the record is pruned.
      ASSERT_TRUE(tavelo::testing::WaitFor([&] { return m->connectedCount() == 0; }));
    }
    const auto start = clock_.Now();
    clock_.Set(start + c.wall_later);
    clock_.SetSteadyOffset(c.packets_later);
    m->pruneDead(clock_.Now());
    // Put back at once, so that the next case opens its connection on real steady time.
    clock_.SetSteadyOffset(0s);
    EXPECT_EQ(log_.Count("relay_connection_dead") - dead_before, c.removed ? 1u : 0u);
    EXPECT_EQ(m->connectedCount(), c.removed ? 0 : 1);
    // A relay that closed first has its own reason on record, so only the manager's closes are
    // checked for theirs.
    if (c.removed && !c.closed) {
      EXPECT_EQ(CloseReason(server), "relay_dead");
    }
    if (!c.removed) {
      EXPECT_TRUE(server->Alive());
    }
  }
}

TEST_F(RelayManagerTest, PrunedRecordsLeaveTheRoutesAndTheHealthLineCountsThem) {
  auto m = Manager("r1:1");
  m->evaluateRelays({}, clock_.Now());
  ASSERT_EQ(m->connectedCount(), 1);
  auto conn = router_.ResolveConn(MeshAddr("100.64.0.2")).conn;
  ASSERT_NE(conn, nullptr);
  servers_.back()->CloseWithError(0, "gone");
  // Waits on the manager's end of the pair, as pruneDead must find the connection already closed.
  ASSERT_TRUE(conn->WaitClosed(std::chrono::milliseconds(5000)));
  m->pruneDead(clock_.Now());
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, nullptr);
  EXPECT_TRUE(hub_.isRelayMap().empty());
  nlohmann::json health;  // the last line
  for (const auto& line : log_.Lines()) {
    if (line.value("msg", "") == "relay_conn_health") health = line;
  }
  // The health line describes the state before the removal: the dead record is still in the total
  // and in the list of connections.
  EXPECT_EQ(health["total"], 1);
  EXPECT_EQ(health["alive"], 0);
  EXPECT_EQ(health["dead"], 1);
  EXPECT_EQ(health["removed_count"], 1);
  EXPECT_EQ(health["connections"][0]["addr"], "r1:1");
  EXPECT_EQ(health["connections"][0]["alive"], false);
  EXPECT_EQ(log_.Find("relay_connection_dead")["relay_addr"], "r1:1");
  // The next pass dials the address again.
  m->evaluateRelays({}, clock_.Now());
  EXPECT_EQ(m->connectedCount(), 1);
  EXPECT_EQ(Dialled().size(), 2u);
}

TEST_F(RelayManagerTest, EmptyLocalIdFailsIdentifyAndClosesTheConnection) {
  // An id of spaces counts as empty. The dial succeeds and IDENTIFY fails, which is treated like a
  // failed dial: the connection is closed, the hub keeps nothing and the address waits one second.
  auto m = Manager("r1:1", {}, {}, "  ");
  m->evaluateRelays({}, clock_.Now());
  EXPECT_EQ(m->connectedCount(), 0);
  auto line = log_.Find("relay_identify_failed");
  EXPECT_EQ(line["error"], "local node identity is empty");
  EXPECT_EQ(line["relay"], "r1:1");
  EXPECT_EQ(CloseReason(servers_.back()), "relay_identify_failed");
  EXPECT_TRUE(hub_.isRelayMap().empty());
  EXPECT_EQ(m->backoffUntilFor("r1:1"), clock_.Now() + 1s);
}

TEST(RebalanceSignalTest, TwoRequestsLeaveOnePendingWakeUp) {
  dataplane::RebalanceSignal s;
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise()) << "the second request must be dropped";
  // A successful wait uses up the pending request, so the next one runs into its time limit.
  EXPECT_TRUE(s.WaitFor({}, 0ms));
  EXPECT_FALSE(s.WaitFor({}, 10ms));
  // A request raised while the manager waits wakes it.
  std::jthread raiser([&] { s.Raise(); });
  EXPECT_TRUE(s.WaitFor({}, 10s));
  std::stop_source stop;
  // A stop requested beforehand ends the wait with false, well before the ten seconds are over.
  stop.request_stop();
  EXPECT_FALSE(s.WaitFor(stop.get_token(), 10s));
}

TEST_F(RelayManagerTest, RunEvaluatesAtOnceAndClosesEveryRelayWhenStopped) {
  auto m = Manager("r1:1");
  std::stop_source stop;
  std::jthread run([&] { m->Run(stop.get_token()); });
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return m->connectedCount() == 1; }));
  // A relay that goes away is replaced by the running manager.
  servers_.back()->CloseWithError(0, "gone");
  // Wakes the loop for a new pass instead of leaving the replacement to its regular timing.
  m->RebalanceSignal();
  // The second dial is awaited first, because connectedCount may still be one from the old
  // connection.
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return Dialled().size() == 2; }));
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return m->connectedCount() == 1; }));
  stop.request_stop();
  // Run has returned after the join, so the closing is finished and nothing else is changing the
  // recorded servers.
  run.join();
  EXPECT_EQ(CloseReason(servers_.back()), "shutdown");
  EXPECT_EQ(m->connectedCount(), 0);
}

TEST_F(RelayManagerTest, RunReturnsAtOnceWithoutRelaysOrCoordinator) {
  auto m = Manager("");
  // An empty stop token can never be stopped, so the test ends only if Run itself sees that there
  // is no source of relays.
  m->Run({});  // would block for ever otherwise
  EXPECT_TRUE(Dialled().empty());
}

}  // namespace
}  // namespace tavelo::routing
