#include "dataplane/seal/e2e_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/text.h"
#include "routing/peer_registry.h"
#include "testutil/ip_packets.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using tavelo::testing::MeshAddr;

std::string Base64(std::span<const uint8_t> in) { return base::Base64Encode(in.data(), in.size()); }

std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Packet(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed ^ i);
  return p;
}

// One node: its key pair, its registry of the other nodes, and its manager.
struct Node {
  base::X25519KeyPair keys = *base::X25519Generate();
  routing::PeerRegistry registry;
  std::unique_ptr<E2EManager> manager = NewE2EManager(keys.private_key, keys.public_key, &registry);
  std::string KeyText() const { return Base64(keys.public_key); }
};

routing::PeerStatus PeerOf(const std::string& id, const std::string& ip4, const std::string& ip6,
                           const std::string& key) {
  routing::PeerStatus p;
  p.ID = id;
  p.MeshIP = ip4;
  p.MeshIPv6 = ip6;
  p.E2EPublicKey = key;
  return p;
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.registry.Update(std::vector{PeerOf("b", "100.64.0.3", "fd74:6176:656c::3", b.KeyText())});
    b.registry.Update(std::vector{PeerOf("a", "100.64.0.2", "", a.KeyText())});
  }
  Node a, b;
};

TEST_F(E2ETest, SealedPacketOpensAtTheTargetAttributedToTheSender) {
  for (size_t n : {0, 1, 60, 1280}) {
    auto packet = Packet(n, 0x45);
    auto env = a.manager->EncryptPacket(packet, MeshAddr("100.64.0.3"));
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_EQ(env->size(), n + e2eOverheadBytes);
    EXPECT_EQ((*env)[0], 1);
    EXPECT_EQ((*env)[1], 0);
    EXPECT_EQ((*env)[2], 32);
    EXPECT_TRUE(std::equal(a.keys.public_key.begin(), a.keys.public_key.end(), env->begin() + 3));

    auto opened = b.manager->DecryptEnvelopeWithSender(*env);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->Plaintext, packet);
    EXPECT_EQ(opened->SenderPublicKey, a.KeyText());
    EXPECT_EQ(opened->SenderMeshIP, "100.64.0.2");
    EXPECT_EQ(opened->SenderMeshIPv6, "");
    EXPECT_EQ(opened->SenderMeshAddresses(), std::vector<std::string>{"100.64.0.2"});
  }
  // The other direction, through the in-place forms and the IPv6 address of the target.
  PacketBuffer buf;
  buf.Assign(Packet(100, 0x60));
  const size_t headroom = buf.headroom();
  ASSERT_TRUE(b.manager->EncryptPacket(buf, MeshAddr("100.64.0.2")));
  EXPECT_EQ(buf.headroom(), headroom - 47) << "sealed in place";
  EnvelopeSender sender;
  ASSERT_TRUE(a.manager->DecryptEnvelopeWithSender(buf, sender));
  EXPECT_EQ(std::vector<uint8_t>(buf.data().begin(), buf.data().end()), Packet(100, 0x60));
  EXPECT_EQ(sender.PublicKey, b.KeyText());
  EXPECT_EQ(sender.SenderMeshAddresses(),
            (std::vector<std::string>{"100.64.0.3", "fd74:6176:656c::3"}));
  ASSERT_TRUE(a.manager->EncryptPacket(Packet(5, 1), MeshAddr("fd74:6176:656c::3")));
}

// Both paths keep the last packet's look-ups (the seal per thread, the opening per sender
// record): a directory update between two packets must take effect on the next one.
TEST_F(E2ETest, KeptLookUpsFollowEveryDirectoryUpdate) {
  Node c;
  c.registry.Update(std::vector{PeerOf("a", "100.64.0.2", "", a.KeyText())});
  EnvelopeSender sender;
  auto send = [&](Node& to) {
    PacketBuffer buf;
    buf.Assign(Packet(40, 0x11));
    auto sealed = a.manager->EncryptPacket(buf, MeshAddr("100.64.0.3"));
    if (!sealed) return std::string("seal: ") + sealed.error().message();
    auto opened = to.manager->DecryptEnvelopeWithSender(buf, sender);
    if (!opened) return opened.error().message();
    return sender.MeshIP + " " + sender.MeshIPv6;
  };
  EXPECT_EQ(send(b), "100.64.0.2 ");
  const uint64_t lookups = sender.Lookups();
  EXPECT_EQ(send(b), "100.64.0.2 ");
  EXPECT_EQ(sender.Lookups(), lookups) << "the same sender is not looked up again";

  // The sender's addresses change: the next packet carries the new ones.
  b.registry.Update(std::vector{PeerOf("a", "100.64.0.9", "fd74:6176:656c::9", a.KeyText())});
  EXPECT_EQ(send(b), "100.64.0.9 fd74:6176:656c::9");
  EXPECT_GT(sender.Lookups(), lookups);
  // The sender leaves the directory: refused at once, and taken again once it is back.
  b.registry.Update(std::vector<routing::PeerStatus>{});
  EXPECT_EQ(send(b), "e2e sender key not allowed");
  b.registry.Update(std::vector{PeerOf("a", "100.64.0.2", "", a.KeyText())});
  EXPECT_EQ(send(b), "100.64.0.2 ");

  // The target address now belongs to another key: the seal follows it.
  a.registry.Update(std::vector{PeerOf("c", "100.64.0.3", "", c.KeyText())});
  EXPECT_EQ(send(b), "cipher: message authentication failed") << "sealed for c, not b";
  EXPECT_EQ(send(c), "100.64.0.2 ");
  a.registry.Update(std::vector<routing::PeerStatus>{});
  EXPECT_EQ(send(c), "seal: e2e key not found for 100.64.0.3");
}

TEST_F(E2ETest, NoncesCountFromOneUnderOneRandomPrefix) {
  auto e1 = *a.manager->EncryptPacket(Packet(1, 0), MeshAddr("100.64.0.3"));
  auto e2 = *a.manager->EncryptPacket(Packet(1, 0), MeshAddr("100.64.0.3"));
  EXPECT_TRUE(std::equal(e1.begin() + 35, e1.begin() + 39, e2.begin() + 35)) << "same prefix";
  EXPECT_EQ(std::vector<uint8_t>(e1.begin() + 39, e1.begin() + 47),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(e2.begin() + 39, e2.begin() + 47),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2}));
  // Both directions use the same session key, so each node's session for the other is
  // interchangeable: the session b made while opening is the one it seals with.
  auto* s1 = *b.manager->SessionForPublicKey(a.KeyText());
  auto* s2 = *b.manager->SessionForPublicKey(a.KeyText());
  EXPECT_EQ(s1, s2);
}

TEST_F(E2ETest, OpeningChecksInOrder) {
  auto good = *a.manager->EncryptPacket(Packet(20, 3), MeshAddr("100.64.0.3"));
  auto with = [&](auto edit) {
    auto e = good;
    edit(e);
    auto r = b.manager->DecryptEnvelopeWithSender(e);
    return r ? std::string("ok") : r.error().message();
  };
  // A key that the registry does not list: an envelope from a stranger.
  Node stranger;
  stranger.registry.Update(std::vector{PeerOf("b", "100.64.0.3", "", b.KeyText())});
  auto foreign = *stranger.manager->EncryptPacket(Packet(20, 3), MeshAddr("100.64.0.3"));

  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {with([](auto& e) { e.resize(30); }), "e2e envelope too small"},
      {with([](auto& e) {
         e.resize(30);
         e[0] = 2;
       }),
       "e2e envelope too small"},
      {with([](auto& e) { e[0] = 2; }), "e2e version 2 not supported"},
      {with([](auto& e) { e[2] = 31; }), "invalid e2e public key length"},
      {with([](auto& e) { e.resize(62); }), "e2e envelope truncated"},
      {with([](auto& e) { e[5] ^= 1; }), "e2e sender key not allowed"},
      {with([](auto& e) { e.back() ^= 1; }), "cipher: message authentication failed"},
      {with([](auto& e) { e[40] ^= 1; }), "cipher: message authentication failed"},
      {[&] {
         auto r = b.manager->DecryptEnvelopeWithSender(foreign);
         return r ? std::string("ok") : r.error().message();
       }(),
       "e2e sender key not allowed"},
      {with([](auto&) {}), "ok"},
      {with([](auto&) {}), "e2e replay rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  auto no_registry = NewE2EManager(b.keys.private_key, b.keys.public_key, nullptr);
  EXPECT_EQ(no_registry->DecryptEnvelopeWithSender(good).error().message(),
            "e2e registry unavailable");
}

TEST_F(E2ETest, EmptyPacketEnvelopeOfExactly63Bytes) {
  auto env = a.manager->EncryptPacket(std::span<const uint8_t>(), MeshAddr("100.64.0.3"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->size(), 63u);
  auto opened = b.manager->DecryptEnvelopeWithSender(*env);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->Plaintext.empty());
}

TEST_F(E2ETest, SealingForAnUnknownAddressFails) {
  auto r = a.manager->EncryptPacket(Packet(4, 0), MeshAddr("100.64.0.99"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "e2e key not found for 100.64.0.99");
  PacketBuffer buf;
  buf.Assign(Packet(4, 0));
  EXPECT_FALSE(a.manager->EncryptPacket(buf, MeshAddr("100.64.0.99")));
  EXPECT_EQ(buf.size(), 4u) << "a refused seal leaves the packet alone";
}

TEST_F(E2ETest, TamperedEnvelopeDoesNotConsumeItsCounter) {
  auto env = *a.manager->EncryptPacket(Packet(8, 1), MeshAddr("100.64.0.3"));
  auto bad = env;
  bad[50] ^= 0xff;
  EXPECT_FALSE(b.manager->DecryptEnvelopeWithSender(bad));
  EXPECT_TRUE(b.manager->DecryptEnvelopeWithSender(env));
}

TEST_F(E2ETest, ReplayOfAnEarlierRunDoesNotCutTheLivePeer) {
  auto reopen = [](Node& n) {
    n.manager = NewE2EManager(n.keys.private_key, n.keys.public_key, &n.registry);
  };
  auto open = [&](const std::vector<uint8_t>& e) {
    return b.manager->DecryptEnvelopeWithSender(e);
  };
  auto live = [&](int count) {
    int opened = 0;
    for (int i = 0; i < count; ++i)
      if (open(*a.manager->EncryptPacket(Packet(40, uint8_t(i)), MeshAddr("100.64.0.3")))) ++opened;
    return opened;
  };
  auto earlier = *a.manager->EncryptPacket(Packet(40, 0xee), MeshAddr("100.64.0.3"));
  ASSERT_TRUE(open(earlier));

  reopen(a);  // the sender restarts: a new prefix, taken at once
  EXPECT_EQ(live(5), 5);
  // A relay replays the earlier run's envelope: refused, and the live traffic goes on.
  EXPECT_EQ(open(earlier).error().message(), "e2e replay rejected");
  EXPECT_EQ(live(5), 5);

  // After the receiver restarts it cannot know the earlier envelope; taking it once must
  // still leave the live peer untouched.
  reopen(b);
  EXPECT_EQ(live(1), 1);
  EXPECT_TRUE(open(earlier));
  EXPECT_EQ(live(5), 5);
  EXPECT_EQ(open(earlier).error().message(), "e2e replay rejected");
}

TEST_F(E2ETest, BadPeerKeysFailTheSession) {
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"", "e2e public key is empty"},
      {"not base64!", "illegal base64 data at input byte 3"},
      {Base64(std::vector<uint8_t>(31, 7)), "invalid x25519 public key length"},
      // The all-zero point is of low order: no shared secret.
      {Base64(std::vector<uint8_t>(32, 0)), "x25519 shared secret"},
  };
  for (const auto& c : cases) {
    auto r = a.manager->SessionForPublicKey(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST_F(E2ETest, OneSessionServesManyThreadsAtOnce) {
  // Four tasks seal for the same peer at once: every nonce is distinct.
  constexpr int kThreads = 4, kEach = 16;
  std::vector<std::vector<std::vector<uint8_t>>> sealed(kThreads);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kThreads; ++t)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          sealed[t].push_back(
              *a.manager->EncryptPacket(Packet(100, uint8_t(t)), MeshAddr("100.64.0.3")));
      });
  }
  std::set<std::vector<uint8_t>> nonces;
  for (const auto& per : sealed)
    for (const auto& e : per) nonces.insert(std::vector<uint8_t>(e.begin() + 35, e.begin() + 47));
  EXPECT_EQ(nonces.size(), size_t(kThreads * kEach));
  // The 64 counters all lie within one window: four tasks open them at once, each once.
  std::atomic<int> opened{0}, wrong{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kThreads; ++t)
      tasks.emplace_back([&, t] {
        for (const auto& e : sealed[t]) {
          auto r = b.manager->DecryptEnvelopeWithSender(e);
          if (!r) continue;
          ++opened;
          if (r->Plaintext != Packet(100, uint8_t(t))) ++wrong;
        }
      });
  }
  EXPECT_EQ(opened, kThreads * kEach);
  EXPECT_EQ(wrong, 0);
}

// Counter sequences through the receive window: each step is (prefix, counter, accepted?).
struct WindowStep {
  uint8_t prefix;
  uint64_t counter;
  bool accepted;
};

SessionCipher::Nonce NonceOf(uint8_t prefix, uint64_t counter) {
  SessionCipher::Nonce n{prefix, prefix, prefix, prefix};
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (56 - 8 * i));
  return n;
}

void RunWindow(const std::vector<WindowStep>& steps) {
  base::Bytes32 key{};
  E2ESession s(key);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    EXPECT_EQ(s.AcceptNonce(NonceOf(st.prefix, st.counter)), st.accepted)
        << "step " << i << ": prefix " << int(st.prefix) << " counter " << st.counter;
  }
}

TEST(E2EReplayWindowTest, AcceptsEachCounterOnceAmongTheHighest64) {
  RunWindow({
      {1, 10, true},
      {1, 8, true},
      {1, 9, true},
      {1, 10, false},
      {1, 8, false},
      {1, 74, true},
      {1, 11, true},
      {1, 10, false},  // 74 - 10 = 64: out of the window
      {1, 11, false},
      {1, 200, true},
      {1, 137, true},
      {1, 136, false},
      {1, 199, true},
  });
}

TEST(E2EReplayWindowTest, EachPrefixIsJudgedByItsOwnWindow) {
  RunWindow({
      {1, 50, true},
      {2, 3, true},   // a restarted peer: lower counter, new prefix, accepted at once
      {2, 3, false},  // and tracked under that prefix
      {2, 4, true},
      {1, 50, false},  // a replay of the earlier run: its own window still refuses it
      {1, 51, true},   // a late envelope of the earlier run is still fresh there
      {3, 1, true},    // a never-seen prefix is accepted...
      {2, 5, true},    // ...and retires nothing: the live prefix keeps flowing
      {3, 1, false},
      {1, 51, false},
      {2, 4, false},
  });
}

TEST(E2EReplayWindowTest, LivePrefixKeepsItsWindowWhileManyOthersPass) {
  // Each round: a replayed envelope under yet another prefix, then live traffic. The live
  // prefix is always among the most recently used, so its window is never forgotten.
  std::vector<WindowStep> steps = {{1, 1, true}};
  uint64_t live = 1;
  for (uint8_t other = 10; other < 10 + 3 * E2ESession::kRecvPrefixes; ++other) {
    steps.push_back({other, 7, true});
    steps.push_back({1, ++live, true});
  }
  for (uint64_t n = 1; n <= live; ++n) steps.push_back({1, n, false});
  RunWindow(steps);
}

TEST(E2EReplayWindowTest, ShortNonceIsRefused) {
  base::Bytes32 key{};
  E2ESession s(key);
  std::vector<uint8_t> shortNonce(11, 0);
  EXPECT_FALSE(s.AcceptNonce(shortNonce));
}

// The envelope against an independent implementation written with python's cryptography.
class E2EInteropTest : public E2ETest {
 protected:
  std::string Script() const { return TAVELO_SOURCE_DIR "/tests/dataplane/seal/e2e_envelope.py"; }
};

TEST_F(E2EInteropTest, PythonSealsWhatWeOpen) {
  std::vector<std::vector<uint8_t>> packets = {Packet(0, 0), Packet(84, 0x45), Packet(1280, 9)};
  std::vector<std::string> argv = {"python3", Script(), "seal", Hex(b.keys.private_key),
                                   Hex(a.keys.public_key)};
  for (const auto& p : packets) argv.push_back(Hex(p));
  auto res = testing::Run(argv);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream lines(res.out);
  std::vector<std::vector<uint8_t>> envelopes;
  for (std::string line; std::getline(lines, line);) envelopes.push_back(FromHex(line));
  ASSERT_EQ(envelopes.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    auto opened = a.manager->DecryptEnvelopeWithSender(envelopes[i]);
    ASSERT_TRUE(opened) << i << ": " << opened.error().message();
    EXPECT_EQ(opened->Plaintext, packets[i]);
    EXPECT_EQ(opened->SenderMeshIP, "100.64.0.3");
    EXPECT_EQ(opened->SenderMeshIPv6, "fd74:6176:656c::3");
  }
  EXPECT_EQ(a.manager->DecryptEnvelopeWithSender(envelopes[1]).error().message(),
            "e2e replay rejected");
}

TEST_F(E2EInteropTest, WeSealWhatPythonOpens) {
  for (size_t n : {0, 84, 1280}) {
    auto packet = Packet(n, uint8_t(n));
    PacketBuffer buf;
    buf.Assign(packet);
    ASSERT_TRUE(a.manager->EncryptPacket(buf, MeshAddr("100.64.0.3")));
    auto res = testing::Run({"python3", Script(), "open", Hex(b.keys.private_key),
                             Hex(a.keys.public_key), Hex(buf.data())});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    std::istringstream lines(res.out);
    std::string got, counter;
    std::getline(lines, got);
    std::getline(lines, counter);
    EXPECT_EQ(got, Hex(packet));
    EXPECT_EQ(counter, std::to_string(n == 0 ? 1 : n == 84 ? 2 : 3));
  }
  // A packet sealed for another node does not open at python's end.
  Node c;
  a.registry.Update(std::vector{PeerOf("c", "100.64.0.4", "", c.KeyText())});
  auto other = *a.manager->EncryptPacket(Packet(10, 1), MeshAddr("100.64.0.4"));
  auto res = testing::Run(
      {"python3", Script(), "open", Hex(b.keys.private_key), Hex(a.keys.public_key), Hex(other)});
  EXPECT_NE(res.exit_code, 0);
  EXPECT_NE(res.err.find("InvalidTag"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace tavelo::dataplane
