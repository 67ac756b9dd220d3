/*
 * Checks the directory that maps mesh addresses, peer ids and public keys to one another. An
 * update builds a new directory from a list and replaces the old one whole, while look-ups answer
 * from one complete directory without waiting. When entries claim the same address, the update
 * picks a holder and reports the clash. Threads cache the directory they read last, so the later
 * tests cover several registries in one thread, readers during updates, and the release of memory
 * after a long list.
 */
#include "routing/peer_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "testutil/testutil.h"

namespace tavelo::routing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Sets the addresses and key as given, blanks included, and leaves the other fields at their
// defaults, so a test must set Online, endpoints or exit nodes itself.
PeerStatus Peer(std::string id, std::string ip4, std::string ip6, std::string key) {
  PeerStatus p;
  p.ID = std::move(id);
  p.MeshIP = std::move(ip4);
  p.MeshIPv6 = std::move(ip6);
  p.E2EPublicKey = std::move(key);
  return p;
}

// A miss is an empty string, false or an empty optional, never an error, so callers must check for
// these before they use an answer.
TEST(PeerRegistryTest, EmptyRegistryAnswersNothing) {
  PeerRegistry reg;
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "");
  EXPECT_FALSE(reg.EndpointsForIP("100.64.0.2"));
  EXPECT_EQ(reg.IPForID("n1"), "");
  EXPECT_FALSE(reg.IsAllowedPublicKey("k"));
  EXPECT_EQ(reg.MeshIPForPublicKey("k"), "");
  EXPECT_EQ(reg.MeshIPv6ForPublicKey("k"), "");
  EXPECT_TRUE(reg.AllMeshIPs().empty());
  EXPECT_EQ(reg.IDForIP("100.64.0.2"), "");
  EXPECT_FALSE(reg.PeerUsesExitNode("100.64.0.2", "n1"));
}

TEST(PeerRegistryTest, DualStackPeerIsFoundByEveryKey) {
  PeerRegistry reg;
  // Blanks around the addresses and the key are trimmed when the list is stored. Look-ups compare
  // the text as given, so the padded forms find nothing.
  PeerStatus p = Peer("n1", " 100.64.0.2 ", "fd74:6176:656c::2", " key1= ");
  p.Endpoints = {" 192.0.2.1:4242", "bad"};
  reg.Update(std::vector{p});

  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "key1=");
  EXPECT_EQ(reg.PublicKeyForIP("fd74:6176:656c::2"), "key1=");
  EXPECT_EQ(reg.PublicKeyForIP(" 100.64.0.2 "), "") << "look-ups do not trim";
  EXPECT_EQ(reg.IPForID("n1"), "100.64.0.2");
  EXPECT_EQ(reg.IDForIP("100.64.0.2"), "n1");
  EXPECT_EQ(reg.IDForIP("fd74:6176:656c::2"), "n1");
  EXPECT_TRUE(reg.IsAllowedPublicKey("key1="));
  EXPECT_FALSE(reg.IsAllowedPublicKey(" key1= "));
  EXPECT_EQ(reg.MeshIPForPublicKey("key1="), "100.64.0.2");
  EXPECT_EQ(reg.MeshIPv6ForPublicKey("key1="), "fd74:6176:656c::2");
  EXPECT_THAT(reg.AllMeshIPs(), UnorderedElementsAre("100.64.0.2", "fd74:6176:656c::2"));
  // Endpoints come back as sent, and as a copy the caller may change.
  auto eps = reg.EndpointsForIP("fd74:6176:656c::2");
  ASSERT_TRUE(eps);
  EXPECT_THAT(*eps, ElementsAre(" 192.0.2.1:4242", "bad"));
  eps->clear();
  // Both addresses lead to the same endpoints, and clearing the copy fetched through the IPv6
  // address did not change what the registry holds.
  EXPECT_EQ(reg.EndpointsForIP("100.64.0.2")->size(), 2u);

  std::string ip4, ip6, key;
  ASSERT_TRUE(reg.SenderForPublicKey("key1=", ip4, ip6));
  EXPECT_EQ(ip4, "100.64.0.2");
  EXPECT_EQ(ip6, "fd74:6176:656c::2");
  // The packet path's look-ups by address find what a look-up by the address's own text finds.
  ASSERT_TRUE(reg.PublicKeyForIP(*base::IPAddr::Parse("100.64.0.2"), key));
  EXPECT_EQ(key, "key1=");
  ASSERT_TRUE(reg.PublicKeyForIP(*base::IPAddr::Parse("fd74:6176:656c::2"), key));
  EXPECT_EQ(key, "key1=");
  EXPECT_EQ(reg.IDForIP(*base::IPAddr::Parse("fd74:6176:656c::2")), "n1");
  EXPECT_FALSE(reg.PublicKeyForIP(*base::IPAddr::Parse("::ffff:100.64.0.2"), key))
      << "the mapped form is other text";
  EXPECT_FALSE(reg.PublicKeyForIP(*base::IPAddr::Parse("100.64.0.9"), key));
  // A miss also clears the output, which still held "key1=" from the hit before, so a caller
  // cannot carry on with the previous peer's key.
  EXPECT_EQ(key, "");
  EXPECT_FALSE(reg.PublicKeyForIP(base::IPAddr{}, key));
}

TEST(PeerRegistryTest, SkippedAndPartialPeers) {
  PeerRegistry reg;
  // A peer needs a key and at least one address to be stored. "nokey" has a blank key and "noaddr"
  // has no address, so both are dropped completely: even the key of "noaddr" is not allowed.
  reg.Update(std::vector{
      Peer("nokey", "100.64.0.3", "", "  "),
      Peer("noaddr", " ", "", "k-noaddr"),
      Peer("v6only", "", "fd74:6176:656c::4", "k-v6"),
      Peer("", "100.64.0.5", "", "k-noid"),
  });
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.3"), "");
  EXPECT_FALSE(reg.IsAllowedPublicKey("k-noaddr"));

  EXPECT_EQ(reg.PublicKeyForIP("fd74:6176:656c::4"), "k-v6");
  // Ids map to IPv4 addresses alone, so a peer with just an IPv6 address is found by address and
  // key but not by id.
  EXPECT_EQ(reg.IPForID("v6only"), "");
  EXPECT_EQ(reg.MeshIPv6ForPublicKey("k-v6"), "fd74:6176:656c::4");
  EXPECT_EQ(reg.MeshIPForPublicKey("k-v6"), "");
  EXPECT_TRUE(reg.IsAllowedPublicKey("k-v6"));

  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.5"), "k-noid");
  // An empty id does not keep a peer out. Its address and key work, while look-ups by id or for
  // its id give an empty string.
  EXPECT_EQ(reg.IDForIP("100.64.0.5"), "");
  EXPECT_EQ(reg.IPForID(""), "");
  EXPECT_TRUE(reg.IsAllowedPublicKey("k-noid"));
  EXPECT_THAT(reg.AllMeshIPs(), UnorderedElementsAre("fd74:6176:656c::4", "100.64.0.5"));
}

TEST(PeerRegistryTest, AllEndpointsListsEachMeshAddressesEndpoints) {
  PeerRegistry reg;
  EXPECT_TRUE(reg.AllEndpoints().empty());
  PeerStatus dual = Peer("n1", "100.64.0.2", "fd74:6176:656c::2", "k1");
  dual.Endpoints = {"192.0.2.1:4242"};
  PeerStatus v4 = Peer("n2", "100.64.0.3", "", "k2");
  v4.Endpoints = {"198.51.100.7:4242", "[2001:db8::7]:4242"};
  PeerStatus quiet = Peer("n3", "100.64.0.4", "", "k3");
  reg.Update(std::vector{dual, v4, quiet});
  // A dual-stack peer's endpoints come once per mesh address, as a walk over AllMeshIPs
  // with EndpointsForIP gives them.
  std::vector<std::string> walked;
  for (const auto& ip : reg.AllMeshIPs()) {
    if (auto eps = reg.EndpointsForIP(ip)) walked.insert(walked.end(), eps->begin(), eps->end());
  }
  // The order must match too, not just the content, so a caller may use either way of collecting
  // the endpoints.
  EXPECT_EQ(reg.AllEndpoints(), walked);
  EXPECT_THAT(reg.AllEndpoints(), UnorderedElementsAre("192.0.2.1:4242", "192.0.2.1:4242",
                                                       "198.51.100.7:4242", "[2001:db8::7]:4242"));
  reg.Close();
  EXPECT_TRUE(reg.AllEndpoints().empty());
}

TEST(PeerRegistryTest, UpdateReplacesTheWholeDirectory) {
  PeerRegistry reg;
  reg.Update(std::vector{Peer("a", "100.64.0.2", "", "ka"), Peer("b", "100.64.0.3", "", "kb")});
  // Peer "a" is gone and "b" has a new key. Both old keys must stop being allowed at once, or a
  // removed peer could still be accepted.
  reg.Update(std::vector{Peer("b", "100.64.0.3", "", "kb2")});
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "");
  EXPECT_FALSE(reg.IsAllowedPublicKey("ka"));
  EXPECT_FALSE(reg.IsAllowedPublicKey("kb"));
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.3"), "kb2");
  reg.Update({});
  EXPECT_TRUE(reg.AllMeshIPs().empty());
  EXPECT_FALSE(reg.IsAllowedPublicKey("kb2"));
}

TEST(PeerRegistryTest, LaterPeerOverwritesOnlyTheEntriesItRepeats) {
  PeerRegistry reg;
  // Same address, different keys and ids: the address now points at the second peer, but
  // the first peer's key keeps its own address entry and stays allowed.
  reg.Update(std::vector{Peer("a", "100.64.0.2", "", "ka"), Peer("b", "100.64.0.2", "", "kb")});
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "kb");
  EXPECT_EQ(reg.IDForIP("100.64.0.2"), "b");
  // Look-ups by id and by key are separate from the one by address, so losing the address does not
  // remove them.
  EXPECT_EQ(reg.IPForID("a"), "100.64.0.2");
  EXPECT_EQ(reg.MeshIPForPublicKey("ka"), "100.64.0.2");
  EXPECT_TRUE(reg.IsAllowedPublicKey("ka"));
}

// Entries claiming one address: an online one holds it over one that is not, whatever their
// order; between equals the later one holds it. Every clash is counted, the first named.
TEST(PeerRegistryTest, AnOnlineEntryHoldsAContestedAddress) {
  auto peer = [](std::string id, std::string key, bool online) {
    // Each entry claims both an IPv4 and an IPv6 address, so two entries clash twice and the count
    // is 2. The IPv4 clash comes first and is the one named.
    PeerStatus p = Peer(std::move(id), "100.64.0.2", "fd74:6176:656c::2", std::move(key));
    p.Online = online;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<PeerStatus> list;
    const char* holder_key;
    const char* holder_id;
    const char* dropped_id;
  } cases[] = {
      {"offline impostor after",
       {peer("live", "k-live", true), peer("ghost", "k-ghost", false)},
       "k-live",
       "live",
       "ghost"},
      {"offline impostor before",
       {peer("ghost", "k-ghost", false), peer("live", "k-live", true)},
       "k-live",
       "live",
       "ghost"},
      {"both offline: later", {peer("a", "ka", false), peer("b", "kb", false)}, "kb", "b", "a"},
      {"both online: later", {peer("a", "ka", true), peer("b", "kb", true)}, "kb", "b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRegistry reg;
    MeshIPConflicts got = reg.Update(c.list);
    EXPECT_EQ(got.count, 2u) << "IPv4 and IPv6";
    EXPECT_EQ(got.mesh_ip, "100.64.0.2");
    EXPECT_EQ(got.kept_peer_id, c.holder_id);
    EXPECT_EQ(got.dropped_peer_id, c.dropped_id);
    for (std::string ip : {"100.64.0.2", "fd74:6176:656c::2"}) {
      EXPECT_EQ(reg.PublicKeyForIP(ip), c.holder_key) << ip;
      EXPECT_EQ(reg.IDForIP(ip), c.holder_id) << ip;
      std::string key;
      // The look-up by parsed address must agree with the one by text, since the packet path uses
      // the former.
      ASSERT_TRUE(reg.PublicKeyForIP(*base::IPAddr::Parse(ip), key));
      EXPECT_EQ(key, c.holder_key) << "the packet paths' look-up";
    }
  }
  PeerRegistry reg;
  EXPECT_EQ(
      reg.Update(std::vector{Peer("a", "100.64.0.2", "", "ka"), Peer("b", "100.64.0.3", "", "kb")})
          .count,
      0u);
}

TEST(PeerRegistryTest, PeerUsesExitNode) {
  PeerRegistry reg;
  PeerStatus lan = Peer("a", "100.64.0.2", "fd74:6176:656c::2", "ka");
  // The blank entry must not match an empty node name; the case with "" below checks that against
  // this very peer.
  lan.RouterLANExitNodeIDs = {" ", " gw-1 ", "gw-2"};
  PeerStatus exit = Peer("b", "100.64.0.3", "", "kb");
  // Here both fields are set, and the peer counts as using either node: the selected one and its
  // router's.
  exit.SelectedExitNodeID = " exit-1 ";
  exit.RouterLANExitNodeID = "gw-3";
  PeerStatus none = Peer("c", "100.64.0.4", "", "kc");
  reg.Update(std::vector{lan, exit, none});

  struct Case {
    const char* ip;
    const char* node;
    bool want;
  } cases[] = {
      {"100.64.0.2", "gw-1", true},        {"100.64.0.2", "  gw-1\t", true},
      {"fd74:6176:656c::2", "gw-2", true}, {"100.64.0.2", "exit-1", false},
      {"100.64.0.3", "exit-1", true},      {"100.64.0.3", "gw-3", true},
      {"100.64.0.4", "gw-1", false},       {"100.64.0.9", "gw-1", false},
      {"100.64.0.2", "", false},           {"", "gw-1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reg.PeerUsesExitNode(c.ip, c.node), c.want) << c.ip << " / '" << c.node << "'";
}

TEST(PeerRegistryTest, ClosedRegistryIgnoresUpdatesAndAnswersEmpty) {
  PeerRegistry reg;
  reg.Update(std::vector{Peer("a", "100.64.0.2", "", "ka")});
  reg.Close();
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "");
  EXPECT_FALSE(reg.IsAllowedPublicKey("ka"));
  EXPECT_TRUE(reg.AllMeshIPs().empty());
  // Closing is final: an update that arrives late, for example from a pass still running at
  // shutdown, must not fill the registry again.
  reg.Update(std::vector{Peer("b", "100.64.0.3", "", "kb")});
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.3"), "");
}

TEST(PeerRegistryTest, RegistriesReadInOneThreadKeepTheirOwnDirectories) {
  // Each thread caches the directory it read last; two registries must never answer from
  // each other's, nor a registry from its own older directory.
  auto a = std::make_unique<PeerRegistry>();
  PeerRegistry b;
  a->Update(std::vector{Peer("a", "100.64.0.2", "", "ka")});
  b.Update(std::vector{Peer("b", "100.64.0.2", "", "kb")});
  // The reads alternate, so each look-up follows one in the other registry and would show at once
  // if the thread's cached directory were used for the wrong one.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(a->PublicKeyForIP("100.64.0.2"), "ka");
    EXPECT_EQ(b.PublicKeyForIP("100.64.0.2"), "kb");
  }
  b.Update(std::vector{Peer("b", "100.64.0.2", "", "kb2")});
  EXPECT_EQ(b.PublicKeyForIP("100.64.0.2"), "kb2");
  EXPECT_EQ(a->PublicKeyForIP("100.64.0.2"), "ka");
  // A registry made where an earlier one stood starts empty.
  a.reset();
  a = std::make_unique<PeerRegistry>();
  EXPECT_EQ(a->PublicKeyForIP("100.64.0.2"), "");
}

TEST(PeerRegistryTest, ReadersSeeOneWholeDirectoryDuringUpdates) {
  // Two directories in which the same key has different addresses: every answer must come
  // from one of them, and a look-up never waits for a rebuild to finish.
  std::vector<PeerStatus> a, b;
  for (int i = 0; i < 200; i++) {
    // Keys k0 to k199 appear in both lists, with addresses under 100.64.1 and ::1: in one and
    // 100.64.2 and ::2: in the other. The prefixes of an answer thus tell which directory it came
    // from.
    a.push_back(Peer("a" + std::to_string(i), "100.64.1." + std::to_string(i % 250),
                     "fd74:6176:656c::1:" + std::to_string(i), "k" + std::to_string(i)));
    b.push_back(Peer("b" + std::to_string(i), "100.64.2." + std::to_string(i % 250),
                     "fd74:6176:656c::2:" + std::to_string(i), "k" + std::to_string(i)));
  }
  PeerRegistry reg;
  reg.Update(a);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      std::string ip4, ip6;
      while (!done) {
        for (int i = 0; i < 200; i += 7) {
          if (!reg.SenderForPublicKey("k" + std::to_string(i), ip4, ip6)) {
            // Every key is in both directories, so a key that is not found means that a reader saw
            // a directory half built.
            mixed++;
            continue;
          }
          // Both addresses must come from the same list; an IPv4 address from one and an IPv6
          // address from the other would count as mixed.
          const bool in_a = ip4.starts_with("100.64.1.") && ip6.starts_with("fd74:6176:656c::1:");
          const bool in_b = ip4.starts_with("100.64.2.") && ip6.starts_with("fd74:6176:656c::2:");
          if (!in_a && !in_b) mixed++;
          reads++;
        }
      }
    });
  }
  // Even rounds install b and odd rounds a, so every update changes the answer for each key while
  // the readers run.
  for (int round = 0; round < 200; round++) reg.Update(round % 2 ? a : b);
  // The updates may be over before the readers have done much, so they get up to 20 seconds to
  // reach 1,000 reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Must come before the readers are cleared: clearing joins the threads, and they run until this
  // flag is set. After the join the counters no longer change.
  done = true;
  readers.clear();
  EXPECT_GE(reads, 1000);
  EXPECT_EQ(mixed, 0);
}

// A list of 10,000 peers shrunk to two gives the memory of the long list back, even where a
// thread read the long list and has read nothing since.
TEST(PeerRegistryTest, AShrunkListGivesItsMemoryBack) {
  std::vector<PeerStatus> small = {Peer("a", "100.64.0.2", "fd74:6176:656c::2", "ka"),
                                   Peer("b", "100.64.0.3", "fd74:6176:656c::3", "kb")};
  std::vector<PeerStatus> large = small;
  for (int i = 0; i < 10000; i++) {
    large.push_back(Peer("node-x" + std::to_string(i),
                         "100.65." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                         "fd74:6176:656c::1:" + std::to_string(i),
                         "key-of-node-x" + std::to_string(i)));
  }
  PeerRegistry reg;
  reg.Update(small);
  // Measured after both lists are built, so their own memory is in every reading and the
  // differences come from the registry.
  const size_t small_bytes = testing::HeapBytesInUse();
  reg.Update(large);

  std::promise<std::string> seen;
  std::promise<void> go_on;
  std::jthread idle_reader([&] {
    seen.set_value(reg.IDForIP("100.65.1.2"));
    go_on.get_future().wait();
  });
  EXPECT_EQ(seen.get_future().get(), "node-x258");
  const size_t large_bytes = testing::HeapBytesInUse();
  ASSERT_GT(large_bytes, small_bytes + 2'000'000);  // the 10,000 entries' directory

  reg.Update(small);
  // At most a twentieth of the growth may remain: if the long list added 2,000,000 bytes, fewer
  // than 100,000 may be left. A directory kept alive by the idle thread's cache would go far over
  // that.
  EXPECT_LT(testing::HeapBytesInUse(), small_bytes + (large_bytes - small_bytes) / 20);
  EXPECT_EQ(reg.IDForIP("100.64.0.3"), "b");
  // Lets the idle thread finish; it is joined when the test ends and would otherwise wait forever.
  go_on.set_value();
}

}  // namespace
}  // namespace tavelo::routing
