/*
 * Drives a peerRouter through its public calls and checks which connection a mesh address resolves
 * to and what its telemetry says. Connections reach the router in bulk, from the hub through
 * SyncRoutes, or singly through MarkDirect and SetRelayConn; traffic and failures are then
 * reported with the Record and MarkDirectFailed calls. Results are read back through ResolveConn,
 * SnapshotTelemetry and MeshRoutes. The registry decides which addresses and peer ids count, so it
 * is filled before any route is made, and a change to it shows in the routes after the next
 * SyncRoutes.
 */
#include "routing/peer_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dataplane/conn/quic_hub.h"
#include "routing/peer_registry.h"
#include "testutil/ip_packets.h"
#include "testutil/quic_pairs.h"

namespace tavelo::routing {
namespace {

using tavelo::testing::MeshAddr;
using ::testing::ElementsAre;

// A registry with two peers, a hub, and real loopback connections for the routes.
class PeerRouterTest : public ::testing::Test {
 protected:
  // Only node-c has an IPv6 address, so it is the peer to use when a test needs two addresses for
  // one peer.
  void SetUp() override {
    std::vector<PeerStatus> peers = {
        {.ID = "node-b", .MeshIP = "100.64.0.2", .E2EPublicKey = "key-b"},
        {.ID = "node-c",
         .MeshIP = "100.64.0.3",
         .MeshIPv6 = "fd74:6176:656c::3",
         .E2EPublicKey = "key-c"},
    };
    registry_.Update(peers);
  }

  MeshRouteStats Stats(const std::string& ip) {
    for (const auto& s : router_.SnapshotTelemetry()) {
      if (s.MeshIP == ip) return s;
    }
    // A missing route is a non-fatal failure, because ASSERT macros cannot be used in a function
    // that returns a value. The caller goes on with an empty record.
    ADD_FAILURE() << "no route for " << ip;
    return {};
  }

  // Registers a direct connection for `peer_id` and a relay connection in the hub.
  void HubWith(const QuicConnPtr& direct, const std::string& peer_id, const QuicConnPtr& relay) {
    // Either pointer may be null to leave that kind out. The last argument of Add marks a relay.
    // The relay gets no peer identity, since one relay serves all the peers of the registry.
    if (direct) {
      hub_.Add(direct, false, false);
      hub_.SetPeerIdentity(direct, peer_id);
    }
    if (relay) hub_.Add(relay, false, true);
  }

  tavelo::testing::QuicPairs pairs_;
  // Declared before router_, which keeps its address, so the registry is destroyed after the
  // router.
  PeerRegistry registry_;
  dataplane::quicHub hub_{nullptr, nullptr, dataplane::defaultQuicConnAlive};
  peerRouter router_{&registry_, nullptr, nullptr, dataplane::defaultQuicConnAlive};
};

TEST_F(PeerRouterTest, DirectWinsWhileAliveThenTheRelay) {
  auto direct = pairs_.Pair();
  auto relay = pairs_.Pair();
  HubWith(direct.client, "node-b", relay.client);
  router_.SyncRoutes(hub_);

  auto r = router_.ResolveConn(MeshAddr("100.64.0.2"));
  EXPECT_EQ(r.conn, direct.client);
  EXPECT_FALSE(r.is_relay);
  EXPECT_EQ(r.peer_id, "node-b");
  auto s = Stats("100.64.0.2");
  EXPECT_EQ(s.Path, "direct");
  EXPECT_EQ(s.CurrentEndpoint, direct.client->RemoteAddress());
  EXPECT_EQ(s.RelayEndpoint, relay.client->RemoteAddress());

  // The failure takes the direct connection off the route, although it is still open. That is why
  // the next lookup gives the relay and DirectEndpoint turns empty.
  router_.MarkDirectFailed(MeshAddr("100.64.0.2"));
  r = router_.ResolveConn(MeshAddr("100.64.0.2"));
  EXPECT_EQ(r.conn, relay.client);
  EXPECT_TRUE(r.is_relay);
  s = Stats("100.64.0.2");
  EXPECT_EQ(s.Path, "relay");
  EXPECT_EQ(s.FallbackReason, "direct_send_failed");
  EXPECT_EQ(s.DirectFailures, 1u);
  EXPECT_EQ(s.DirectEndpoint, "");

  // A closed relay leaves nothing: the route is skipped, not changed.
  relay.client->CloseWithError(0, "gone");
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, nullptr);
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.9.9")).conn, nullptr);
}

// The reported reason is either the one stored by the last event or, when none is stored, one
// derived from the route's state and its failure count.
TEST_F(PeerRouterTest, FallbackReasons) {
  auto relay = pairs_.Pair();
  auto direct = pairs_.Pair();
  // With no direct connection and no failure yet, the reason is derived: a relay is there, so
  // direct is merely unavailable.
  HubWith(nullptr, "", relay.client);
  router_.SyncRoutes(hub_);
  EXPECT_EQ(Stats("100.64.0.3").FallbackReason, "direct_unavailable");

  // Failures with no stored reason: direct traffic clears the reason, the count stays.
  router_.MarkDirect(MeshAddr("100.64.0.3"), direct.client, "node-c");
  // This stores direct_send_failed and counts one failure. The outbound direct datagram then
  // removes the stored text but not the count, which leaves the more general direct_failed.
  router_.MarkDirectFailed(MeshAddr("100.64.0.3"));
  router_.RecordOutbound(MeshAddr("100.64.0.3"), false, 100);
  EXPECT_EQ(Stats("100.64.0.3").FallbackReason, "direct_failed");

  // Relay traffic keeps a stored reason.
  router_.MarkDirectFailed(MeshAddr("100.64.0.3"));
  router_.RecordInbound(MeshAddr("100.64.0.3"), true, 80);
  auto s = Stats("100.64.0.3");
  EXPECT_EQ(s.FallbackReason, "direct_send_failed");
  EXPECT_EQ(s.RelayDatagramsIn, 1u);
  EXPECT_EQ(s.RelayBytesIn, 80u);
  EXPECT_EQ(s.DirectDatagramsOut, 1u);
  EXPECT_EQ(s.DirectBytesOut, 100u);
  EXPECT_TRUE(s.LastRelayAt.has_value());
  EXPECT_TRUE(s.LastDirectAt.has_value());

  // Nothing alive.
  relay.client->CloseWithError(0, "gone");
  router_.RecordUnreachable(MeshAddr("100.64.0.3"), "no_route");
  EXPECT_EQ(Stats("100.64.0.3").FallbackReason, "direct_failed_no_relay");
  router_.RecordUnreachable(MeshAddr("100.64.0.2"), "no_route");
  EXPECT_EQ(Stats("100.64.0.2").FallbackReason, "no_route");
  router_.RecordUnreachable(MeshAddr("100.64.7.7"), "");
  EXPECT_EQ(Stats("100.64.7.7").FallbackReason, "no_direct_or_relay");
}

// The packet paths count from several threads at once, most of it under the shared lock,
// while a path change now and then takes the exclusive one: no count may be lost.
TEST_F(PeerRouterTest, CountsFromManyThreadsAtOnceAreExact) {
  auto direct = pairs_.Pair();
  constexpr int kThreads = 4, kEach = 5000;
  const auto ip = MeshAddr("100.64.0.3");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Repeated on every pass because thread 0 takes the direct connection away ten times, at i
        // = 0, 500 and so on up to 4500.
        router_.MarkDirect(ip, direct.client, "node-c");
        router_.RecordInbound(ip, false, 10);
        router_.RecordOutbound(ip, false, 20);
        // One thread moves the route between its paths as it counts.
        router_.RecordInbound(ip, t == 0 && i % 100 == 0, 1);
        if (t == 0 && i % 500 == 0) router_.MarkDirectFailed(ip);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = Stats("100.64.0.3");
  // kAll is 4 * 5000 = 20000 passes and kRelay is 50, the passes of thread 0 where i is a multiple
  // of 100. Inbound direct datagrams are 20000 + (20000 - 50) = 39950, and their bytes are 10 *
  // 20000 + 19950 = 219950.
  constexpr uint64_t kAll = uint64_t(kThreads) * kEach, kRelay = kEach / 100;
  EXPECT_EQ(s.DirectDatagramsIn, 2 * kAll - kRelay);
  EXPECT_EQ(s.DirectBytesIn, 11 * kAll - kRelay);
  EXPECT_EQ(s.DirectDatagramsOut, kAll);
  EXPECT_EQ(s.DirectBytesOut, 20 * kAll);
  EXPECT_EQ(s.RelayDatagramsIn, kRelay);
  EXPECT_EQ(s.RelayBytesIn, kRelay);
}

TEST_F(PeerRouterTest, MarkDirectNeedsTheRegistrysPeerID) {
  auto conn = pairs_.Pair();
  // Three refusals: a listed address with another peer's id, an unlisted address with an empty id,
  // and an unlisted address with an unknown id. The empty id matters because a failed lookup must
  // not count as a match for it.
  router_.MarkDirect(MeshAddr("100.64.0.2"), conn.client, "node-c");
  router_.MarkDirect(MeshAddr("100.64.9.9"), conn.client, "");
  router_.MarkDirect(MeshAddr("100.64.9.9"), conn.client, "node-x");
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, nullptr);
  EXPECT_TRUE(router_.SnapshotTelemetry().empty()) << "no route was created";
  router_.MarkDirect(MeshAddr("100.64.0.2"), conn.client, "node-b");
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, conn.client);

  // Without a registry no peer id can be confirmed and no address is listed, so neither call may
  // create a route.
  peerRouter no_registry(nullptr, nullptr, nullptr, dataplane::defaultQuicConnAlive);
  no_registry.MarkDirect(MeshAddr("100.64.0.2"), conn.client, "node-b");
  no_registry.SyncRoutes(hub_);
  EXPECT_TRUE(no_registry.SnapshotTelemetry().empty());
}

TEST_F(PeerRouterTest, SyncRoutesClearsRelaysOfRegistryRoutesOnly) {
  auto relay = pairs_.Pair();
  router_.SetRelayConn(relay.client);  // no routes yet: nothing happens
  // An unreachable report creates a route even for an address outside the registry. SetRelayConn
  // then has something to attach to, as it only fills routes that exist.
  router_.RecordUnreachable(MeshAddr("100.64.5.5"), "no_route");
  router_.SetRelayConn(relay.client);
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.5.5")).conn, relay.client);

  HubWith(nullptr, "", relay.client);
  router_.SyncRoutes(hub_);
  EXPECT_EQ(router_.ResolveConn(MeshAddr("fd74:6176:656c::3")).conn, relay.client) << "IPv6 too";
  // Taking the relay out of the hub does not touch the router by itself; the following SyncRoutes
  // carries the change over.
  hub_.Remove(relay.client);
  router_.SyncRoutes(hub_);
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, nullptr);
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.5.5")).conn, nullptr)
      << "outside the registry: no route kept";
}

// Addresses that leave the peer list take their routes and counters with them; the
// heartbeat's route statistics are the size of the list, however many peers came before.
TEST_F(PeerRouterTest, RoutesOfAddressesThatLeftThePeerListAreDropped) {
  std::vector<PeerStatus> many;
  for (int i = 0; i < 5000; ++i) {
    many.push_back(
        {.ID = "n" + std::to_string(i),
         .MeshIP = "100.65." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
         .E2EPublicKey = "k" + std::to_string(i)});
  }
  many.push_back({.ID = "node-b", .MeshIP = "100.64.0.2", .E2EPublicKey = "key-b"});
  registry_.Update(many);
  router_.SyncRoutes(hub_);
  router_.RecordOutbound(MeshAddr("100.64.0.2"), true, 100);
  router_.RecordOutbound(MeshAddr("100.65.0.1"), true, 100);
  router_.RecordUnreachable(MeshAddr("100.64.9.9"), "no_route");
  EXPECT_EQ(router_.MeshRoutes().size(), 5002u);

  std::vector<PeerStatus> few = {{.ID = "node-b", .MeshIP = "100.64.0.2", .E2EPublicKey = "key-b"},
                                 {.ID = "node-c", .MeshIP = "100.64.0.3", .E2EPublicKey = "key-c"}};
  // Update replaces the whole list. The sync after it drops the generated peers and the unlisted
  // address, and adds node-c.
  registry_.Update(few);
  router_.SyncRoutes(hub_);
  auto all = router_.SnapshotTelemetry();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].MeshIP, "100.64.0.2");
  EXPECT_EQ(all[0].RelayBytesOut, 100u) << "a listed route keeps its counters";
  EXPECT_EQ(all[1].MeshIP, "100.64.0.3");

  // An address that comes back starts from zero.
  registry_.Update(many);
  router_.SyncRoutes(hub_);
  EXPECT_EQ(Stats("100.65.0.1").RelayBytesOut, 0u);
  EXPECT_EQ(router_.MeshRoutes().size(), 5001u);
}

TEST_F(PeerRouterTest, SnapshotOfANewRoute) {
  // Recorded in reverse order, so that node-b coming first below can only be the result of
  // sorting.
  router_.RecordUnreachable(MeshAddr("100.64.0.3"), "");
  router_.RecordUnreachable(MeshAddr("100.64.0.2"), "");
  auto all = router_.SnapshotTelemetry();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].PeerID, "node-b") << "sorted by peer id";
  std::string json = MeshRouteStatsJSON(all[0]);
  EXPECT_TRUE(json.starts_with(R"({"peer_id":"node-b","mesh_ip":"100.64.0.2","path":"unreachable",)"
                               R"("fallback_reason":"no_direct_or_relay","last_path_change_at":")"))
      << json;
  // Zero counters and empty endpoints are left out of the JSON. The opening quote in the search
  // text matters, since the reason no_direct_or_relay itself contains "direct_".
  EXPECT_EQ(json.find("\"direct_"), std::string::npos);
  EXPECT_EQ(json.find("\"relay_"), std::string::npos);
  EXPECT_EQ(json.find("endpoint\""), std::string::npos);
}

TEST_F(PeerRouterTest, TheHeartbeatsRouteStatisticsAreTheSnapshotsRecords) {
  EXPECT_TRUE(router_.MeshRoutes().empty());
  router_.RecordUnreachable(MeshAddr("100.64.0.3"), "");
  router_.RecordUnreachable(MeshAddr("100.64.0.2"), "");
  router_.RecordOutbound(MeshAddr("100.64.0.2"), true, 100);
  // Read through the interface that the heartbeat uses, to check that it yields the same records
  // in the same order as the snapshot.
  control::MeshRoutesSection& section = router_;
  auto routes = section.MeshRoutes();
  auto all = router_.SnapshotTelemetry();
  ASSERT_EQ(routes.size(), 2u);
  ASSERT_EQ(all.size(), 2u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(routes[i].text, MeshRouteStatsJSON(all[i]));
  EXPECT_NE(routes[0].text.find(R"("relay_bytes_out":100)"), std::string::npos) << routes[0].text;
}

TEST_F(PeerRouterTest, LivenessIsTheTestItWasGiven) {
  EXPECT_FALSE(dataplane::defaultQuicConnAlive(nullptr));
  auto direct = pairs_.Pair();
  direct.client->CloseWithError(0, "gone");
  router_.MarkDirect(MeshAddr("100.64.0.2"), direct.client, "node-b");
  EXPECT_EQ(router_.ResolveConn(MeshAddr("100.64.0.2")).conn, nullptr)
      << "closed: not alive by default";

  // The same closed connection is accepted when the given test says yes, so both lookup and
  // telemetry depend on that function and not on the connection's own state.
  peerRouter trusting(&registry_, nullptr, nullptr,
                      [](const dataplane::QuicConnection*) { return true; });
  trusting.MarkDirect(MeshAddr("100.64.0.2"), direct.client, "node-b");
  EXPECT_EQ(trusting.ResolveConn(MeshAddr("100.64.0.2")).conn, direct.client);
  EXPECT_EQ(trusting.SnapshotTelemetry().at(0).Path, "direct");
}

}  // namespace
}  // namespace tavelo::routing
