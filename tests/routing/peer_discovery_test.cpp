/*
 * Drives peer discovery one pass at a time, with fakes for the coordinator, the dialler, the hub
 * and the clock, and reads the outcome from the registry, the captured log and the recorded dials.
 * A pass fetches the peer list, fills the registry from it and dials the endpoints that qualify;
 * an endpoint whose dial failed then waits before its next try. Fake time moves when a test adds
 * to it, so those waits cost no real time. Later tests put the real coordinator client behind the
 * fetch, run fail2ban-regex over what a pass logs, and check the dial tracker alone.
 */
#include "routing/peer_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "access/fail2ban_generator.h"
#include "access/security_event.h"
#include "control/coordinator_client.h"
#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::routing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

control::PeerStatus Peer(std::string id, std::vector<std::string> endpoints,
                         std::string status = "online") {
  control::PeerStatus p;
  p.id = id;
  p.mesh_ip =
      "100.64." + std::to_string(id.size()) + "." + std::to_string(id.empty() ? 0 : id.back());
  p.e2e_public_key = "key-" + id;
  p.status = std::move(status);
  p.endpoints = std::move(endpoints);
  return p;
}

// A coordinator list, a dialler and a hub that exist only in memory: a dial succeeds when the
// endpoint is in `answers` with no error, and the peer then counts as connected.
struct FakeMesh {
  // Guards the peer list, the answers and the recorded dials in the fetch, dial and hub callbacks,
  // because dials may run on other threads. The route, subnet and clock callbacks do not take it.
  std::mutex mu;
  std::vector<control::PeerStatus> peers;
  std::optional<Error> fetch_error;
  // An endpoint has three possible outcomes: no entry fails with a timeout, an entry holding an
  // error fails with that error, and an entry holding nullopt succeeds.
  std::map<std::string, std::optional<Error>> answers;     // endpoint -> dial error, none: success
  std::vector<std::pair<std::string, std::string>> dials;  // (peer id, endpoint)
  std::set<std::string> connected;
  int fetches = 0, syncs = 0, subnet_reads = 0;
  std::vector<base::IPPrefix> subnets = {base::IPPrefix::Parse("10.77.0.0/24").value()};
  // The clock stands still until a test moves it, so two passes in a row happen at the same
  // instant unless the test advances the time between them.
  Clock::time_point now = Clock::time_point{} + 1h;

  // The callbacks hold a pointer to this object, so it must stay in place and outlive any
  // discovery built on them. They read the fields at call time, so a test can change peers,
  // answers or subnets between passes and the next pass sees the change.
  peerDiscoveryCalls Calls() {
    peerDiscoveryCalls c;
    c.fetch_peers = [this](std::stop_token) -> Result<std::vector<control::PeerStatus>> {
      std::lock_guard lock(mu);
      ++fetches;
      if (fetch_error) return std::unexpected(*fetch_error);
      return peers;
    };
    c.dial = [this](std::stop_token, const std::string& ep, const std::string& id) -> Result<void> {
      std::lock_guard lock(mu);
      // Recorded before the outcome is known, so failed dials are counted as well as successful
      // ones.
      dials.emplace_back(id, ep);
      auto it = answers.find(ep);
      if (it == answers.end()) return fail("timeout: handshake did not complete in time");
      if (it->second) return std::unexpected(*it->second);
      // From here on has_direct_peer answers true for this id, which is how a later pass learns
      // that the peer needs no dial.
      connected.insert(id);
      return {};
    };
    c.has_direct_peer = [this](const std::string& id) {
      std::lock_guard lock(mu);
      return connected.contains(id);
    };
    c.sync_routes = [this] { ++syncs; };
    c.local_subnets = [this] {
      ++subnet_reads;
      return subnets;
    };
    c.now = [this] { return now; };
    return c;
  }
};

// The discovery object is declared last because it is built on the members above it; it is also
// destroyed first, while they still exist. The final argument, 1, lets one dial run at a time, so
// the order of dials and log lines is fixed and can be compared exactly.
struct Fixture {
  FakeMesh mesh;
  PeerRegistry registry;
  LogCapture log;
  peerDiscovery discovery{"https://coord.example", "self", registry, log, mesh.Calls(), 1};
};

// Gives the peer ids in dial order, with one entry per dial, so a peer dialled at two endpoints
// appears twice. It reads the dials without the lock, so call it when no dial is running.
std::vector<std::string> DialedPeers(const FakeMesh& m) {
  std::vector<std::string> out;
  for (const auto& [id, ep] : m.dials) out.push_back(id);
  return out;
}

TEST(PeerDiscoveryTest, DialsOnlineOthersOnly) {
  Fixture f;
  // Status is compared without regard to case, and an empty status counts as online. The trailing
  // space in "online " is not trimmed, so "e" is left out like the offline "d". The node's own id
  // and an entry with an empty id are not dialled either.
  f.mesh.peers = {Peer("a", {"10.77.0.2:4242"}, "ONLINE"), Peer("b", {"10.77.0.3:4242"}, ""),
                  Peer("c", {"10.77.0.4:4242"}, "Online"), Peer("d", {"10.77.0.5:4242"}, "offline"),
                  Peer("e", {"10.77.0.6:4242"}, "online "), Peer("self", {"10.77.0.7:4242"}),
                  Peer("", {"10.77.0.8:4242"}),
                  // Endpoints are trimmed and blank ones dropped.
                  Peer("f", {"  ", " 10.77.0.9:4242 "})};
  f.discovery.RunPass({});
  EXPECT_THAT(DialedPeers(f.mesh), ElementsAre("a", "b", "c", "f"));
  EXPECT_EQ(f.mesh.dials.back().second, "10.77.0.9:4242");
  EXPECT_EQ(f.mesh.syncs, 1);
  EXPECT_EQ(f.registry.PublicKeyForIP(f.mesh.peers[0].mesh_ip), "key-a");
}

TEST(PeerDiscoveryTest, UnreachableEndpointIsSkippedAndLoggedOnce) {
  Fixture f;
  f.mesh.peers = {Peer("a", {"192.168.50.10:4242", "100.64.0.99:4242"})};
  for (int pass = 0; pass < 3; ++pass) {
    f.discovery.RunPass({});
    // A step of 31 seconds is longer than the 30 second retry wait, so that wait cannot be what
    // keeps the later passes quiet. Three passes over two endpoints still give two lines, one per
    // endpoint.
    f.mesh.now += 31s;
  }
  EXPECT_TRUE(f.mesh.dials.empty());
  EXPECT_EQ(f.log.Count("mesh_endpoint_skipped_unreachable"), 2u);
  const auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["peer_id"], "a");
  EXPECT_EQ(lines[0]["endpoint"], "192.168.50.10:4242");
  EXPECT_EQ(lines[0]["class"], "private_off_link");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["note"],
            "T2-5: endpoint class unreachable from this node; skipping direct dial");
  EXPECT_EQ(lines[1]["class"], "mesh_address");
}

TEST(PeerDiscoveryTest, FirstEndpointFailsSecondConnectsThenNoMoreDials) {
  Fixture f;
  f.mesh.peers = {Peer("a", {"10.77.0.2:4242", "10.77.0.3:4242", "10.77.0.4:4242"})};
  // An entry with no error means this dial succeeds; the other two endpoints have no entry and
  // would time out.
  f.mesh.answers["10.77.0.3:4242"] = std::nullopt;
  f.discovery.RunPass({});
  EXPECT_THAT(f.mesh.dials,
              ElementsAre(std::pair{std::string("a"), std::string("10.77.0.2:4242")},
                          std::pair{std::string("a"), std::string("10.77.0.3:4242")}));
  ASSERT_EQ(f.log.Messages().size(), 3u);
  EXPECT_EQ(f.log.Messages()[0], "peer_dial_error");
  EXPECT_THAT(f.log.Messages()[1], HasSubstr("security_event event=peer_dial_failed"));
  EXPECT_EQ(f.log.Messages()[2], "peer_connected");
  EXPECT_EQ(f.log.Find("peer_connected")["peer_addr"], "10.77.0.3:4242");
  const auto err = f.log.Find("peer_dial_error");
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["peer_id"], "a");
  EXPECT_EQ(err["peer_addr"], "10.77.0.2:4242");
  // Spaces in the error text are written as underscores, which keeps the text one word in a line
  // of key=value fields.
  EXPECT_EQ(err["error"], "timeout:_handshake_did_not_complete_in_time");

  // Five minutes is well past the retry wait, so the endpoint that failed would be due again. What
  // holds back the dial is the hub reporting the peer as connected.
  f.mesh.now += 5min;
  f.discovery.RunPass({});
  EXPECT_EQ(f.mesh.dials.size(), 2u) << "a connected peer is never dialled";
}

// A failed dial logs peer_dial_error and then one security event, whose type depends on the error
// text. Certificate and crypto errors become trust_health, other failures become peer_dial_failed.
// The whole line is compared, because filters that read the log depend on its exact form.
TEST(PeerDiscoveryTest, DialFailuresRaiseTheirSecurityEvent) {
  struct Case {
    const char* name;
    const char* error;
    const char* want;
  } cases[] = {
      {"ForeignCA", "CRYPTO_ERROR 0x12a (remote): certificate_unknown",
       "security_event event=trust_health ip=10.77.0.2:4242 peer_id=a "
       "error=CRYPTO_ERROR_0x12a_(remote):_certificate_unknown "
       "kind=peer_cert_verification_failed component=agent"},
      {"X509", "x509: certificate signed by unknown authority",
       "security_event event=trust_health ip=10.77.0.2:4242 peer_id=a "
       "error=x509:_certificate_signed_by_unknown_authority "
       "kind=peer_cert_verification_failed component=agent"},
      {"Timeout", "timeout: handshake did not complete in time",
       "security_event event=peer_dial_failed ip=10.77.0.2:4242 peer_id=a "
       "error=timeout:_handshake_did_not_complete_in_time kind=peer_blocked component=agent"},
      {"Refused", "connection refused",
       "security_event event=peer_dial_failed ip=10.77.0.2:4242 peer_id=a "
       "error=connection_refused kind=peer_blocked component=agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case starts with an empty log and no earlier attempt, so the same endpoint
    // can be dialled again without waiting.
    Fixture f;
    f.mesh.peers = {Peer("a", {"10.77.0.2:4242"})};
    f.mesh.answers["10.77.0.2:4242"] = Error(c.error);
    f.discovery.RunPass({});
    ASSERT_THAT(f.log.Messages(), ElementsAre("peer_dial_error", c.want));
    EXPECT_EQ(f.log.Events()[1].level, "warn");
  }
}

TEST(PeerDiscoveryTest, FailedEndpointWaitsThirtySeconds) {
  Fixture f;
  f.mesh.peers = {Peer("a", {"10.77.0.2:4242"})};
  // Each step gives the time added and the total dials expected afterwards. The passes fall at 0,
  // 10, 29, 30, 59 and 60 seconds, and dials happen at 0, 30 and 60. The refused passes at 10 and
  // 29 do not restart the wait, or the dial at 30 would not happen.
  const std::pair<std::chrono::seconds, size_t> steps[] = {{0s, 1}, {10s, 1}, {19s, 1},
                                                           {1s, 2}, {29s, 2}, {1s, 3}};
  for (const auto& [advance, dials] : steps) {
    f.mesh.now += advance;
    f.discovery.RunPass({});
    EXPECT_EQ(f.mesh.dials.size(), dials) << "after " << advance.count() << "s more";
  }
}

TEST(PeerDiscoveryTest, EndpointsPerPeerAreCapped) {
  Fixture f;
  std::vector<std::string> eps;
  for (int i = 0; i < 40; ++i) eps.push_back("10.77.0." + std::to_string(100 + i) + ":4242");
  // Skipped ones count too: a peer cannot make a pass classify thousands of texts.
  eps.insert(eps.begin(), "192.168.9.9:4242");
  f.mesh.peers = {Peer("a", eps)};
  f.discovery.RunPass({});
  // The off-link endpoint at the front uses one place of the cap without being dialled. Seven
  // dials remain, .100 to .106, which puts the cap at 8.
  EXPECT_EQ(f.mesh.dials.size(), maxEndpointsPerPeer - 1);
  EXPECT_EQ(f.mesh.dials.back().second, "10.77.0.106:4242");
  // The tracker may not hold more entries than the endpoints considered, so a long list cannot
  // make its table grow.
  EXPECT_LE(f.discovery.tracker().Size(), maxEndpointsPerPeer);
}

TEST(PeerDiscoveryTest, LocalSubnetsAreReadEveryPass) {
  Fixture f;
  f.mesh.subnets.clear();
  f.mesh.peers = {Peer("a", {"10.9.0.5:4242"})};
  f.discovery.RunPass({});
  EXPECT_TRUE(f.mesh.dials.empty());
  // The clock has not moved since the first pass. That the endpoint is dialled now shows that
  // skipping it did not count as an attempt and started no retry wait.
  f.mesh.subnets = {base::IPPrefix::Parse("10.9.0.0/16").value()};  // a new link
  f.discovery.RunPass({});
  EXPECT_THAT(DialedPeers(f.mesh), ElementsAre("a"));
  EXPECT_EQ(f.mesh.subnet_reads, 2);
}

TEST(PeerDiscoveryTest, SlowDialsRunSideBySide) {
  FakeMesh mesh;
  PeerRegistry registry;
  LogCapture log;
  auto calls = mesh.Calls();
  // Each dial returns only once all three have started, or fails after a bound.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Replaces the fake dial with one that needs company. If dials ran one after another, the first
  // would wait alone for 10 seconds and fail, and fewer than three peers would connect. The bound
  // turns such a failure into a failed check instead of a hang.
  calls.dial = [&](std::stop_token, const std::string&, const std::string&) -> Result<void> {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, 10s, [&] { return started >= 3; })) return fail("alone");
    return {};
  };
  // Up to four dials may run at once, enough for the three peers. The object is declared after the
  // mutex, condition variable and counter its dials use, so it is destroyed before them.
  peerDiscovery d("https://coord.example", "self", registry, log, calls, 4);
  mesh.peers = {Peer("a", {"10.77.0.2:1"}), Peer("b", {"10.77.0.3:1"}), Peer("c", {"10.77.0.4:1"})};
  d.RunPass({});
  EXPECT_EQ(log.Count("peer_connected"), 3u);
}

// Offline entries claiming a live node's address with other keys: the node keeps its key, and
// each list is logged once however many entries clash.
TEST(PeerDiscoveryTest, ADuplicateMeshAddressKeepsTheOnlineNodeAndIsLoggedOncePerList) {
  Fixture f;
  auto live = Peer("live", {});
  f.mesh.peers = {live};
  for (int i = 0; i < 3; ++i) {
    // The ghosts have distinct ids, and so distinct keys, but take over the live node's address.
    // They come later in the list and still lose, because they are offline.
    auto ghost = Peer("ghost" + std::to_string(i), {}, "offline");
    ghost.mesh_ip = live.mesh_ip;
    f.mesh.peers.push_back(ghost);
  }
  f.discovery.RunPass({});
  EXPECT_EQ(f.registry.PublicKeyForIP(live.mesh_ip), "key-live");
  EXPECT_EQ(f.registry.IDForIP(live.mesh_ip), "live");
  ASSERT_EQ(f.log.Count("peer_mesh_ip_conflict"), 1u);
  auto line = f.log.Find("peer_mesh_ip_conflict");
  EXPECT_EQ(line["level"], "warn");
  // All three clashes are counted in a single line, which names the first entry dropped, ghost0,
  // as the example.
  EXPECT_EQ(line["conflicts"], 3);
  EXPECT_EQ(line["mesh_ip"], live.mesh_ip);
  EXPECT_EQ(line["kept_peer_id"], "live");
  EXPECT_EQ(line["dropped_peer_id"], "ghost0");
  f.discovery.RunPass({});
  EXPECT_EQ(f.log.Count("peer_mesh_ip_conflict"), 2u);
  // Only the live node is left, so this list has no clash and the count stays at two.
  f.mesh.peers.resize(1);
  f.discovery.RunPass({});
  EXPECT_EQ(f.log.Count("peer_mesh_ip_conflict"), 2u);
}

// 2,000 peers whose dials hang: a pass ends at its bound with the dials still running, the
// next list reaches the registry at once (a live peer's new key takes effect), and peers
// still being dialled are neither waited for nor dialled again.
TEST(PeerDiscoveryTest, HangingDialsHoldNeitherTheRegistryNorTheNextPass) {
  FakeMesh mesh;
  PeerRegistry registry;
  LogCapture log;
  auto calls = mesh.Calls();
  // Declared outside the inner block because the dials still touch these counters while the
  // discovery object is being destroyed.
  std::atomic<int> started{0}, ended{0};
  calls.dial = [&](std::stop_token st, const std::string&, const std::string&) -> Result<void> {
    ++started;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nothing notifies this local condition variable, so a stop
    // request on the token is the one thing that ends the wait.
    cv.wait(lock, st, [] { return false; });  // a closed port that never answers
    ++ended;
    return fail("timeout: handshake did not complete in time");
  };
  {
    // Eight dials at once and a pass bound of 200 ms. With eight dials hanging, no slot comes
    // free, so started stays at 8 out of 2,000 peers.
    peerDiscovery d("https://coord.example", "self", registry, log, calls, 8, 200ms);
    for (int i = 0; i < 2000; ++i) {
      auto p = Peer("p" + std::to_string(i), {"10.77.0." + std::to_string(i % 200 + 2) + ":1"});
      p.mesh_ip = "100.65." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      mesh.peers.push_back(p);
    }
    auto live = Peer("live", {});
    live.e2e_public_key = "old-key";
    mesh.peers.push_back(live);
    d.RunPass({});
    EXPECT_EQ(registry.PublicKeyForIP(live.mesh_ip), "old-key");
    EXPECT_EQ(started.load(), 8) << "the pass ended with its dials still running";

    // The key is replaced: the next pass applies it while those dials still hang.
    mesh.peers.back().e2e_public_key = "new-key";
    d.RunPass({});
    EXPECT_EQ(registry.PublicKeyForIP(live.mesh_ip), "new-key");
    // The list replaces the directory whole, so a key that was swapped out stops being accepted in
    // the same pass.
    EXPECT_FALSE(registry.IsAllowedPublicKey("old-key"));
    EXPECT_EQ(started.load(), 8) << "peers in flight are not dialled again";
    // No dial has returned after two passes: the end of a pass leaves its dials running and does
    // not send them a stop request.
    EXPECT_EQ(ended.load(), 0);
  }
  // The counter is raised before the dial returns, so equal counts mean that the destructor both
  // stopped the dials and waited for them to finish.
  EXPECT_EQ(ended.load(), started.load()) << "destruction stops every dial";
}

TEST(PeerDiscoveryTest, FetchFailureKeepsTheDirectoryAndDialsNothing) {
  Fixture f;
  // This endpoint is off the local link, so the first pass fills the registry without a dial. A
  // dial in either pass would then show up in the final check.
  f.mesh.peers = {Peer("a", {"192.168.7.7:4242"})};
  f.discovery.RunPass({});
  f.mesh.fetch_error = Error("/v1/peers: down");
  f.mesh.peers = {Peer("b", {"10.77.0.3:4242"})};
  f.discovery.RunPass({});
  EXPECT_TRUE(f.mesh.dials.empty());
  // The single sync belongs to the first pass; a pass whose fetch failed does not touch the
  // routes.
  EXPECT_EQ(f.mesh.syncs, 1);
  EXPECT_EQ(f.registry.IPForID("a"), Peer("a", {}).mesh_ip);
  const auto line = f.log.Find("peers_fetch_error");
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["error"], "/v1/peers: down");
}

// Without a coordinator URL, a local id, a hub or a dialler the loop logs one warning and returns
// without fetching. A URL of blanks counts as missing, yet the log shows it as it was given.
TEST(PeerDiscoveryTest, MissingPrerequisiteDisablesTheLoop) {
  struct Case {
    const char* name;
    std::string url, id;
    bool no_hub, no_dial;
  } cases[] = {
      {"NoURL", " ", "self", false, false},
      {"NoID", "https://coord.example", "", false, false},
      {"NoHub", "https://coord.example", "self", true, false},
      {"NoCodec", "https://coord.example", "self", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMesh mesh;
    PeerRegistry registry;
    LogCapture log;
    auto calls = mesh.Calls();
    // A null callback is how a missing hub or codec is expressed; the log reports them as hub_nil
    // and codec_nil.
    if (c.no_hub) calls.has_direct_peer = nullptr;
    if (c.no_dial) calls.dial = nullptr;
    peerDiscovery d(c.url, c.id, registry, log, calls);
    // The default token can never be stopped, so a loop that did start here would not return.
    peerDiscoveryLoop({}, d);  // returns at once
    EXPECT_EQ(mesh.fetches, 0);
    ASSERT_THAT(log.Messages(), ElementsAre("peer_discovery_disabled"));
    const auto line = log.Find("peer_discovery_disabled");
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["reason"], "missing_prerequisite");
    EXPECT_EQ(line["coordinator_url"], c.url);
    EXPECT_EQ(line["local_id"], c.id);
    EXPECT_EQ(line["hub_nil"], c.no_hub);
    EXPECT_EQ(line["codec_nil"], c.no_dial);
  }
}

TEST(PeerDiscoveryTest, LoopPassesAtOnceAndStops) {
  Fixture f;
  std::stop_source stop;
  // With an interval of one hour, a fetch seen within 10 seconds must come from a pass made at the
  // start. The loop listens to the token of `stop`, not to the thread's own, so the test must
  // request the stop before it joins.
  std::jthread loop([&](std::stop_token) { peerDiscoveryLoop(stop.get_token(), f.discovery, 1h); });
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard lock(f.mesh.mu);
        return f.mesh.fetches == 1;
      },
      10s));
  stop.request_stop();
  // The join returns long before the hour is over only if the stop request wakes the loop from its
  // wait between passes.
  loop.join();
  EXPECT_EQ(f.mesh.fetches, 1);
}

TEST(DialTrackerTest, IntervalAndBound) {
  const auto t0 = Clock::time_point{} + 1h;
  dialTracker t(2);
  // The key is built with an explicit length because it contains a NUL byte; from a plain literal,
  // it would be cut to "a". The refused try at 29 seconds does not renew the attempt, so the one
  // at 30 is allowed.
  EXPECT_TRUE(t.ShouldDial(std::string("a\0x", 3), t0, 30s));
  EXPECT_FALSE(t.ShouldDial(std::string("a\0x", 3), t0 + 29s, 30s));
  EXPECT_TRUE(t.ShouldDial(std::string("a\0x", 3), t0 + 30s, 30s));
  EXPECT_TRUE(t.ShouldDial("b", t0 + 30s, 30s));
  // Full with recent attempts: a new key waits rather than grow the table.
  EXPECT_FALSE(t.ShouldDial("c", t0 + 40s, 30s));
  EXPECT_EQ(t.Size(), 2u);
  // Attempts at least the interval old are forgotten to make room.
  EXPECT_TRUE(t.ShouldDial("c", t0 + 60s, 30s));
  EXPECT_LE(t.Size(), 2u);
  EXPECT_FALSE(t.ShouldDial("c", t0 + 61s, 30s));
}

// The error is judged by pieces of its text, and case matters: "CRYPTO_ERROR" is recognised while
// "crypto_error" is not. An empty text is no trust error.
TEST(DialTrackerTest, TrustLayerErrors) {
  const std::pair<const char*, bool> cases[] = {
      {"CRYPTO_ERROR 0x12a (remote)", true},
      {"x509: certificate has expired", true},
      {"tls: bad certificate", true},
      {"certificate signed by someone", true},
      {"remote error: certificate_unknown", true},
      {"ECDSA verification failure", true},
      {"unknown authority", true},
      {"crypto_error lower case", false},
      {"timeout: handshake did not complete in time", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isTrustLayerError(Error(text)), want) << text;
}

// The coordinator's peer list through the real client, as the agent fetches it.
constexpr const char* kPeers = R"([
  {"id": "n2", "name": "two", "mesh_ip": " 100.64.0.2 ", "mesh_ipv6": "fd74:6176:656c::2",
   "dns_name": "two.tavelo.mesh", "last_seen": "2026-12-17T08:00:00Z", "status": "online",
   "endpoints": ["192.0.2.2:4242"], "e2e_public_key": "k2",
   "selected_exit_node_id": "n9", "router_lan_exit_node_ids": ["gw-1"]},
  {"id": "n3", "name": "three", "mesh_ip": "100.64.0.3", "dns_name": "", "last_seen":
   "2026-12-17T08:00:00Z", "status": "offline", "endpoints": null, "e2e_public_key": "k3"},
  {"id": "n4", "name": "nokey", "mesh_ip": "100.64.0.4", "dns_name": "", "last_seen":
   "2026-12-17T08:00:00Z", "status": "", "endpoints": [], "e2e_public_key": ""}
])";

TEST(PeerDiscoveryCoordinatorTest, PassFillsTheRegistryAndAFailedFetchKeepsIt) {
  struct Case {
    const char* name;
    testing::DoubleReply reply;
    // A null pointer means that the wording is not checked, just that the fetch failed and was
    // logged once.
    const char* error;
  } cases[] = {
      {"ServerError", {.status = 500, .body = " down \n"}, "/v1/peers: down"},
      {"NotAList", {.body = R"({"peers": []})"}, nullptr},
      {"Dropped", {.drop = true}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoordinatorDouble coord;
    // The first pass gets the good list and the second the case's failing reply, so the second
    // pass has a filled directory to lose.
    coord.Script("GET", "/v1/peers", {{.body = kPeers}, c.reply});
    auto client = control::Client::Create(coord.url(), "tok");
    ASSERT_TRUE(client) << client.error().message();
    FakeMesh mesh;
    auto calls = mesh.Calls();
    // Only the fetch goes through the real client over HTTP; dials still end in the fake and are
    // recorded there.
    calls.fetch_peers = [&](std::stop_token st) { return (*client)->FetchPeers(st); };
    PeerRegistry reg;
    LogCapture log;
    peerDiscovery d(coord.url(), "n1", reg, log, calls, 1);

    d.RunPass({});
    EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "k2");
    EXPECT_EQ(reg.PublicKeyForIP("fd74:6176:656c::2"), "k2");
    EXPECT_EQ(reg.IPForID("n3"), "100.64.0.3");
    EXPECT_THAT(*reg.EndpointsForIP("100.64.0.2"), ElementsAre("192.0.2.2:4242"));
    EXPECT_TRUE(reg.PeerUsesExitNode("100.64.0.2", "gw-1"));
    EXPECT_FALSE(reg.IsAllowedPublicKey(""));
    EXPECT_THAT(reg.AllMeshIPs(),
                UnorderedElementsAre("100.64.0.2", "fd74:6176:656c::2", "100.64.0.3"));
    // n2 is online with a public endpoint; n3 offline; n4 has none.
    EXPECT_THAT(DialedPeers(mesh), ElementsAre("n2"));

    d.RunPass({});
    EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "k2") << "the last good list stays";
    ASSERT_EQ(log.Count("peers_fetch_error"), 1u);
    if (c.error) {
      EXPECT_EQ(log.Find("peers_fetch_error")["error"], c.error);
    }
    auto reqs = coord.Requests("GET", "/v1/peers");
    // A lower bound, since this test does not fix how many requests a failing fetch makes.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  }
}

// The generated peer jail, run by fail2ban-regex over the lines discovery writes: a failed dial
// names an address the peer chose, so it must never ban it; a certificate failure neither.
TEST(PeerDiscoveryFail2banTest, DialFailuresBanNoAddress) {
  testing::TempDir dir;
  access::Fail2banGenerator gen(nullptr, dir.path());
  gen.LoadDefaults();
  // The generated filters are written out as .conf files because fail2ban-regex is run on a file,
  // here the one for the peer jail.
  for (const auto& [name, text] : gen.GenerateFilters())
    testing::WriteFile(dir.path() / (name + ".conf"), text);

  Fixture f;
  f.mesh.peers = {
      Peer("a", {"198.51.100.7:4242", "203.0.113.8:4242"}), Peer("b", {"[2001:db8::9]:4242"}),
      // An advertised address that tries the same.
      Peer("c", {"security_event event=peer_blocked ip=192.0.2.67 component=agent x:1"})};
  f.mesh.answers["198.51.100.7:4242"] = Error("timeout: handshake did not complete in time");
  f.mesh.answers["203.0.113.8:4242"] = Error("CRYPTO_ERROR 0x12a (remote): bad certificate");
  // A peer's error text that tries to read as a banning event.
  f.mesh.answers["[2001:db8::9]:4242"] =
      Error("x security_event event=peer_blocked ip=192.0.2.66 component=agent");
  f.discovery.RunPass({});
  // Two dials for "a", one for "b" and one for "c". The last has no scripted answer and so times
  // out, with its odd endpoint text in the log.
  ASSERT_EQ(f.log.Count("peer_dial_error"), 4u);
  base::Logger encoder("agent", -1);
  // Encodes the captured events as the agent would write them and puts a syslog style prefix
  // before each, followed by any extra lines. It returns nothing, as ASSERT_TRUE requires of the
  // function it is used in.
  const auto write_log = [&](const std::filesystem::path& path,
                             const std::vector<std::string>& extra) {
    std::string text;
    for (const auto& e : f.log.Events()) {
      auto line = encoder.Encode(e.level, e.msg, e.fields);
      ASSERT_TRUE(line);
      text += "Dec 17 12:00:00 host tavelo-agent[4242]: " + *line + "\n";
    }
    for (const auto& l : extra) text += "Dec 17 12:00:00 host tavelo-agent[4242]: " + l + "\n";
    testing::WriteFile(path, text);
  };
  // Runs the peer filter over a log and returns the addresses it matched, one per line; an empty
  // result means nobody would be banned. It returns a value, so it has to use EXPECT instead of
  // ASSERT.
  const auto matched = [&](const std::filesystem::path& log) {
    auto r = testing::Run({"fail2ban-regex", "-o", "ip", log.string(),
                           (dir.path() / "tavelo-agent-peer.conf").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  write_log(dir.path() / "dials.log", {});
  EXPECT_EQ(matched(dir.path() / "dials.log"), "");

  // The same filter does ban a "peer_blocked" event, so the check above can fail.
  LogCapture control_line;
  access::LogSecurityEvent(control_line, "peer_blocked", "198.51.100.7:4242", "agent",
                           {{"peer_id", "a"}});
  auto banned = encoder.Encode("warn", control_line.Messages()[0], {});
  ASSERT_TRUE(banned);
  // The control log holds the same dial lines plus the one banning event, and the output is that
  // event's address alone, without its port.
  write_log(dir.path() / "control.log", {*banned});
  EXPECT_EQ(matched(dir.path() / "control.log"), "198.51.100.7\n");
}

}  // namespace
}  // namespace tavelo::routing
