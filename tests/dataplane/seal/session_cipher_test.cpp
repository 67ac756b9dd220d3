#include "dataplane/seal/session_cipher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace tavelo::dataplane {
namespace {

// The per-thread contexts, keyed once and re-keyed when more sessions than the cache holds
// take turns, seal exactly what a context made fresh for each packet seals, and open it
// again; on several threads at once, with sessions made and dropped in between.
TEST(SessionCipherTest, ReusedContextsMatchFreshOnesAcrossManyKeys) {
  constexpr int kSessions = 45;  // more than one thread's cache keeps
  constexpr int kThreads = 4;
  constexpr int kPackets = 600;
  std::mt19937_64 seed_rng(11);
  std::vector<base::Bytes32> keys(kSessions);
  std::vector<std::unique_ptr<SessionCipher>> ciphers;
  for (auto& k : keys) {
    for (auto& b : k) b = uint8_t(seed_rng());
    ciphers.push_back(std::make_unique<SessionCipher>(k));
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      for (int i = 0; i < kPackets; ++i) {
        const size_t s = rng() % kSessions;
        SessionCipher::Nonce nonce;
        for (auto& b : nonce) b = uint8_t(rng());
        std::vector<uint8_t> plain(rng() % 1500);
        for (auto& b : plain) b = uint8_t(rng());

        std::vector<uint8_t> got = plain, want = plain;
        std::array<uint8_t, SessionCipher::kTagSize> got_tag{}, want_tag{};
        ASSERT_TRUE(ciphers[s]->Seal(nonce, got, got_tag));
        auto fresh = base::Aes256GcmContext::Create(keys[s]);
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(fresh->Seal(nonce, want, want_tag));
        ASSERT_EQ(got, want) << "thread " << t << " packet " << i << " session " << s;
        ASSERT_EQ(got_tag, want_tag);

        ASSERT_TRUE(ciphers[s]->Open(nonce, got, got_tag));
        ASSERT_EQ(got, plain);
        // Under another session's key the same bytes do not open.
        const size_t other = (s + 1 + rng() % (kSessions - 1)) % kSessions;
        want = plain;
        ASSERT_TRUE(fresh->Seal(nonce, want, want_tag));
        EXPECT_FALSE(ciphers[other]->Open(nonce, want, want_tag));
      }
    });
  }
  threads.clear();

  // A session made after others were dropped (its id is new, the slots are reused) seals
  // under its own key, not a dropped one's.
  ciphers.clear();
  base::Bytes32 key{};
  key[0] = 1;
  SessionCipher late(key);
  SessionCipher::Nonce nonce{};
  std::vector<uint8_t> got(64, 7), want(64, 7);
  std::array<uint8_t, SessionCipher::kTagSize> got_tag{}, want_tag{};
  ASSERT_TRUE(late.Seal(nonce, got, got_tag));
  ASSERT_TRUE(base::Aes256GcmContext::Create(key)->Seal(nonce, want, want_tag));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_tag, want_tag);
}

}  // namespace
}  // namespace tavelo::dataplane
