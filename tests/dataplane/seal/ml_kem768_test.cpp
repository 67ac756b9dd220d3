/*
 * Tests ML-KEM-768 key generation, encapsulation and decapsulation, first on their own and then
 * against a second implementation run under node. The first group covers round trips, refused
 * input, wiping of the decapsulation key and use from several threads, with fixed or logged seeds
 * where results must repeat. The second group sends batches of hex commands through Noble, which
 * returns the answers in command order, so those tests find an answer by its position. Tampered
 * ciphertexts still decapsulate successfully but to a different secret, so the tests compare
 * secrets there instead of expecting an error.
 */
#include "dataplane/seal/ml_kem768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane::mlkem768 {
namespace {

using Bytes = std::vector<uint8_t>;
using Seed = std::array<uint8_t, kSeedSize>;

std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

// Reads two digits per byte, so "0aff" gives 10, 255; an odd last digit is dropped.
Bytes Unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// Splits on any whitespace. An empty line gives an empty vector, which the size checks in the
// callers catch.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Random test inputs from a logged seed, so a failure can be replayed.
class Randomness {
 public:
  Randomness() : seed_(std::random_device{}()), rng_(seed_) {}
  // Tests put this in a SCOPED_TRACE, which prints it with a failure. A replay also needs the same
  // order of Next() calls.
  uint32_t seed() const { return seed_; }
  Seed Next() {
    Seed s;
    // Takes one generator output per byte and keeps its low 8 bits.
    for (auto& b : s) b = static_cast<uint8_t>(rng_());
    return s;
  }

 private:
  // Must stay declared before rng_: members are initialised in declaration order, and rng_ is
  // seeded from this one.
  uint32_t seed_;
  std::mt19937 rng_;
};

// Runs the independent implementation (node with @noble/post-quantum) over a batch of
// commands, one answer line per command; see ml_kem_noble.js.
std::vector<std::vector<std::string>> Noble(const std::vector<std::string>& commands) {
  // The whole batch goes in through stdin, so node starts once per call and not once per command.
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  testing::RunOptions opts;
  opts.stdin_data = input;
  opts.env["NODE_PATH"] = "/opt/tavelo-test/node/node_modules";
  auto r = testing::Run({"node", TAVELO_SOURCE_DIR "/tests/dataplane/seal/ml_kem_noble.js"}, opts);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<std::string>> answers;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) answers.push_back(Words(line));
  EXPECT_EQ(answers.size(), commands.size()) << r.out << r.err;
  // Pads with empty answers when node failed or stopped early, so callers can index by command
  // position without running off the end.
  answers.resize(commands.size());
  return answers;
}

// The two seeds form a single word of 128 hex digits. A bare "keygen" makes the other side draw
// its own randomness instead.
std::string KeyGenCommand(const Seed& d, const Seed& z) { return "keygen " + Hex(d) + Hex(z); }

// Writes a 12-bit coefficient of t-hat inside an encapsulation key.
void SetCoefficient(std::span<uint8_t> ek, size_t index, uint16_t value) {
  // Two 12-bit coefficients share three bytes. Index 300 starts at byte 450, and index 767 belongs
  // to the triple at 1149, which ends at byte 1151.
  size_t at = index / 2 * 3;
  // An even index takes the first byte and the low half of the second, an odd one the high half of
  // the second and the third. The masks keep the neighbour's half: 3329 is 0xd01, so at an even
  // index the first byte becomes 0x01 and the low half of the second 0xd.
  if (index % 2 == 0) {
    ek[at] = value & 0xff;
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0xf0) | (value >> 8));
  } else {
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
    ek[at + 2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(MlKem768, RandomKeysRoundTrip) {
  KeyPair kp = *KeyGen();
  auto a = Encapsulate(kp.ek);
  auto b = Encapsulate(kp.ek);
  ASSERT_TRUE(a && b);
  // Two encapsulations to the same key must differ, as each draws fresh randomness.
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->shared_secret, b->shared_secret);
  for (const auto* e : {&*a, &*b}) {
    auto ss = Decapsulate(kp.dk, e->ciphertext);
    ASSERT_TRUE(ss) << ss.error().message();
    EXPECT_EQ(*ss, e->shared_secret);
  }
  EXPECT_NE(KeyGen()->ek, kp.ek);
}

TEST(MlKem768, FailedRandomDrawIsReturned) {
  class Failing : public base::RandomSource {
   public:
    Result<void> Fill(std::span<uint8_t>) override { return fail("random source failed"); }
  } failing;
  auto kp = KeyGen(failing);
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error().message(), "random source failed");
  // The key pair comes from the default source, so the failing draw is the one made by
  // Encapsulate.
  auto enc = Encapsulate(KeyGen()->ek, failing);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "random source failed");
}

TEST(MlKem768, DecapsulationKeyIsWipedWhenThePairGoesAway) {
  // The pair is built inside a plain byte array, so its bytes can still be read after the
  // destructor has run. The array owns bytes and no KeyPair, so the destructor has to be called by
  // hand and runs once.
  auto storage = std::make_unique<std::array<uint8_t, sizeof(KeyPair)>>();
  auto* kp = new (storage->data()) KeyPair(*KeyGen());
  const auto ek = kp->ek;
  kp->~KeyPair();
  const uint8_t* dk = storage->data() + offsetof(KeyPair, dk);
  EXPECT_TRUE(std::all_of(dk, dk + kDecapsulationKeySize, [](uint8_t b) { return b == 0; }));
  // The encapsulation key is public and is left as it was. Finding it intact also shows that the
  // pair really lived in this storage, which started out zeroed, so the zeros above mean
  // something.
  EXPECT_EQ(std::memcmp(storage->data() + offsetof(KeyPair, ek), ek.data(), ek.size()), 0);
}

TEST(MlKem768, WrongSizesAreRefused) {
  KeyPair kp = *KeyGen();
  auto enc = Encapsulate(kp.ek);
  ASSERT_TRUE(enc);
  Bytes ek(kp.ek.begin(), kp.ek.end()), dk(kp.dk.begin(), kp.dk.end());
  Bytes ct(enc->ciphertext.begin(), enc->ciphertext.end());
  // Cuts the copy short or extends it with zeros, so the size is what makes the input wrong.
  auto resized = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };

  // The last size is that of a decapsulation key, as when a caller passes the wrong half of the
  // pair.
  for (size_t n :
       {size_t{0}, kEncapsulationKeySize - 1, kEncapsulationKeySize + 1, kDecapsulationKeySize}) {
    auto r = Encapsulate(resized(ek, n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "invalid ML-KEM-768 encapsulation key size");
  }
  // Each case has one wrong size and one right one, so the error names the argument at fault.
  struct Case {
    size_t dk_size, ct_size;
    std::string error;
  } cases[] = {
      {kDecapsulationKeySize, 0, "invalid ML-KEM-768 ciphertext size"},
      {kDecapsulationKeySize, kCiphertextSize - 1, "invalid ML-KEM-768 ciphertext size"},
      {kDecapsulationKeySize, kCiphertextSize + 1, "invalid ML-KEM-768 ciphertext size"},
      {0, kCiphertextSize, "invalid ML-KEM-768 decapsulation key size"},
      {kDecapsulationKeySize - 1, kCiphertextSize, "invalid ML-KEM-768 decapsulation key size"},
      {kDecapsulationKeySize + 1, kCiphertextSize, "invalid ML-KEM-768 decapsulation key size"},
  };
  for (const auto& c : cases) {
    auto r = Decapsulate(resized(dk, c.dk_size), resized(ct, c.ct_size));
    ASSERT_FALSE(r) << c.dk_size << " " << c.ct_size;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(MlKem768, EncapsulationKeyModulusCheck) {
  // Seed{1} sets the first byte to 1 and the others to 0; that is enough for distinct, repeatable
  // inputs.
  const KeyPair kp = KeyGenDeterministic(Seed{1}, Seed{2});
  const Seed m{3};
  // Three polynomials of 256 coefficients each, so the last index is 767.
  constexpr size_t kLast = 3 * 256 - 1;
  // The modulus is 3329, so 3328 is the largest valid value, and 4095 is the largest that 12 bits
  // can hold. Even and odd indices exercise both ways of packing, and the last index shows that
  // the check reaches the end.
  struct Case {
    size_t index;
    uint16_t value;
    bool valid;
  } cases[] = {
      {0, 3328, true},     {0, 3329, false},     {1, 3329, false},     {1, 4095, false},
      {kLast, 3328, true}, {kLast, 3329, false}, {kLast, 4095, false}, {300, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "coefficient " << c.index << " = " << c.value);
    // A fresh copy per case, so an earlier bad coefficient cannot cause a later failure.
    auto ek = kp.ek;
    SetCoefficient(ek, c.index, c.value);
    auto r = EncapsulateDeterministic(ek, m);
    if (c.valid) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "invalid ML-KEM-768 encapsulation key: coefficient out of range");
    }
  }
}

TEST(MlKem768, DecapsulationKeyHashCheck) {
  const KeyPair kp = KeyGenDeterministic(Seed{4}, Seed{5});
  auto enc = EncapsulateDeterministic(kp.ek, Seed{6});
  ASSERT_TRUE(enc);
  auto tampered_ct = enc->ciphertext;
  tampered_ct[7] ^= 1;
  // Decapsulation succeeds on a damaged ciphertext and returns a secret derived from z and the
  // ciphertext. This is the value to compare with once z itself is damaged.
  const auto rejection = Decapsulate(kp.dk, tampered_ct);
  ASSERT_TRUE(rejection);

  enum Outcome { kHashError, kWrongSecret, kOtherRejection };
  struct Case {
    const char* part;
    // Layout of dk: s-hat at 0 to 1151, ek at 1152 to 2335, H(ek) at 2336 to 2367, z at 2368 to
    // 2399. Offset 1152 + 1160 = 2312 falls into rho, the last 32 bytes of ek.
    size_t offset;
    Outcome outcome;
  } cases[] = {
      {"ek inside dk", 1152, kHashError},
      {"rho inside dk", 1152 + 1160, kHashError},
      {"H(ek)", 2336, kHashError},
      {"H(ek) last byte", 2367, kHashError},
      // The hash covers neither s-hat nor z: a damaged s-hat decrypts to garbage and is
      // rejected implicitly, a damaged z only changes the rejection secret.
      {"s-hat", 0, kWrongSecret},
      {"z", 2368, kOtherRejection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto dk = kp.dk;
    dk[c.offset] ^= 0x10;
    // Both ciphertexts are tried, since the hash check depends on the key alone and must fail for
    // either.
    auto good = Decapsulate(dk, enc->ciphertext);
    auto bad = Decapsulate(dk, tampered_ct);
    switch (c.outcome) {
      case kHashError:
        ASSERT_FALSE(good);
        ASSERT_FALSE(bad);
        EXPECT_EQ(good.error().message(),
                  "invalid ML-KEM-768 decapsulation key: hash check failed");
        break;
      case kWrongSecret:
        ASSERT_TRUE(good && bad);
        EXPECT_NE(*good, enc->shared_secret);
        break;
      case kOtherRejection:
        ASSERT_TRUE(good && bad);
        // z is used when a ciphertext is rejected, so the genuine one still gives the right
        // secret.
        EXPECT_EQ(*good, enc->shared_secret);
        EXPECT_NE(*bad, *rejection);
        break;
    }
  }
}

TEST(MlKem768, DeterministicFromSeeds) {
  Randomness rnd;
  SCOPED_TRACE(::testing::Message() << "random seed " << rnd.seed());
  Seed d = rnd.Next(), z = rnd.Next(), z2 = rnd.Next(), m = rnd.Next();
  KeyPair a = KeyGenDeterministic(d, z), b = KeyGenDeterministic(d, z2);
  // z plays no part in the encapsulation key, so the same d gives the same ek.
  EXPECT_EQ(a.ek, b.ek);
  // z is the last 32 bytes of dk and nothing else.
  EXPECT_TRUE(std::equal(a.dk.begin(), a.dk.end() - 32, b.dk.begin()));
  EXPECT_TRUE(std::equal(z2.begin(), z2.end(), b.dk.end() - 32));
  auto e1 = EncapsulateDeterministic(a.ek, m), e2 = EncapsulateDeterministic(a.ek, m);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->ciphertext, e2->ciphertext);
  EXPECT_EQ(e1->shared_secret, e2->shared_secret);
}

// The hash contexts are per thread: operations on many threads at once give the same
// bytes as on one.
TEST(MlKem768, ConcurrentOperationsAgree) {
  const KeyPair kp = KeyGenDeterministic(Seed{7}, Seed{8});
  auto expected = EncapsulateDeterministic(kp.ek, Seed{9});
  ASSERT_TRUE(expected);
  // Threads count into an atomic, and the check runs once after they have joined at the closing
  // brace.
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // Each round regenerates the key pair too, so all three operations overlap across
          // threads, 4 * 20 = 80 rounds in total.
          auto enc = EncapsulateDeterministic(KeyGenDeterministic(Seed{7}, Seed{8}).ek, Seed{9});
          auto ss = Decapsulate(kp.dk, expected->ciphertext);
          if (!enc || !ss || enc->ciphertext != expected->ciphertext ||
              *ss != expected->shared_secret)
            ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Byte-for-byte agreement with the independent implementation, over random seeds.
TEST(MlKem768Noble, KeyGenAndEncapsulationMatch) {
  Randomness rnd;
  SCOPED_TRACE(::testing::Message() << "random seed " << rnd.seed());
  struct Run {
    Seed d, z, m;
    KeyPair kp;
    Encapsulation enc;
  };
  // Each run adds two commands, so 24 runs make one batch of 48.
  std::vector<Run> runs(24);
  std::vector<std::string> commands;
  for (auto& r : runs) {
    r.d = rnd.Next();
    r.z = rnd.Next();
    r.m = rnd.Next();
    r.kp = KeyGenDeterministic(r.d, r.z);
    auto enc = EncapsulateDeterministic(r.kp.ek, r.m);
    ASSERT_TRUE(enc);
    r.enc = *enc;
    commands.push_back(KeyGenCommand(r.d, r.z));
    commands.push_back("encaps " + Hex(r.kp.ek) + " " + Hex(r.m));
  }
  auto answers = Noble(commands);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "run " << i);
    const auto& r = runs[i];
    // Run i owns answers 2i and 2i + 1: for run 5 these are 10 (key pair) and 11 (encapsulation).
    const auto& kg = answers[2 * i];
    const auto& enc = answers[2 * i + 1];
    // Checked before indexing, because a command without an answer leaves an empty vector here.
    ASSERT_EQ(kg.size(), 2u);
    ASSERT_EQ(enc.size(), 2u);
    EXPECT_EQ(kg[0], Hex(r.kp.ek));
    EXPECT_EQ(kg[1], Hex(r.kp.dk));
    EXPECT_EQ(enc[0], Hex(r.enc.ciphertext));
    EXPECT_EQ(enc[1], Hex(r.enc.shared_secret));
  }
}

// Keys and ciphertexts made with each side's own randomness, opened by the other side;
// then tampered ciphertexts, which both must answer with the same rejection secret.
TEST(MlKem768Noble, EachSideDecapsulatesTheOther) {
  constexpr int kKeys = 4;
  std::vector<KeyPair> ours;
  std::vector<std::string> commands;
  for (int i = 0; i < kKeys; ++i) {
    ours.push_back(*KeyGen());
    commands.push_back("keygen");
    // Without a message argument, the other side chooses its own randomness for the encapsulation.
    commands.push_back("encaps " + Hex(ours.back().ek));
  }
  auto first = Noble(commands);

  // One decapsulation to be repeated by the other side: the ciphertext, the secret it must arrive
  // at, and the key to use.
  struct Sent {
    Bytes ct;
    std::array<uint8_t, kSharedSecretSize> ss;
    std::string dk_hex;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < kKeys; ++i) {
    SCOPED_TRACE(::testing::Message() << "key " << i);
    const auto& theirs = first[2 * i];
    const auto& their_enc = first[2 * i + 1];
    ASSERT_EQ(theirs.size(), 2u);
    ASSERT_EQ(their_enc.size(), 2u);

    // First direction: their ciphertext, made for our key, must open to the secret they reported.
    auto ss = Decapsulate(ours[i].dk, Unhex(their_enc[0]));
    ASSERT_TRUE(ss) << ss.error().message();
    EXPECT_EQ(Hex(*ss), their_enc[1]);

    // Second direction: we encapsulate to their key, and the secret is checked in the second
    // batch.
    auto enc = Encapsulate(Unhex(theirs[0]));
    ASSERT_TRUE(enc) << enc.error().message();
    Bytes ct(enc->ciphertext.begin(), enc->ciphertext.end());
    sent.push_back({ct, enc->shared_secret, theirs[1]});
    // Tampering in u (first and a middle byte) and in v (last byte).
    for (size_t at : {size_t{0}, size_t{500}, kCiphertextSize - 1}) {
      Bytes bad = ct;
      bad[at] ^= 0x01;
      // We compute the rejection secret with their key first. The second batch then shows whether
      // they derive the same bytes.
      auto rejected = Decapsulate(Unhex(theirs[1]), bad);
      ASSERT_TRUE(rejected);
      EXPECT_NE(*rejected, enc->shared_secret);
      sent.push_back({bad, *rejected, theirs[1]});
    }
    // And our own key: a ciphertext of theirs, tampered.
    Bytes bad = Unhex(their_enc[0]);
    // Byte 777 lies in u as well, and here the top bit is flipped instead of the lowest.
    bad[777] ^= 0x80;
    auto rejected = Decapsulate(ours[i].dk, bad);
    ASSERT_TRUE(rejected);
    EXPECT_NE(Hex(*rejected), their_enc[1]);
    sent.push_back({bad, *rejected, Hex(ours[i].dk)});
  }

  commands.clear();
  // Each key contributed five entries: one genuine, three tampered, and one tampered for our key,
  // 20 in all. Entry 7 is therefore key 1, tampered at byte 500.
  for (const auto& s : sent) commands.push_back("decaps " + Hex(s.ct) + " " + s.dk_hex);
  auto second = Noble(commands);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "ciphertext " << i);
    // Prints the first word of the answer on a mismatch, guarding against an empty answer, which
    // has no first word.
    ASSERT_EQ(second[i].size(), 1u) << (second[i].empty() ? "" : second[i][0]);
    EXPECT_EQ(second[i][0], Hex(sent[i].ss));
  }
}

}  // namespace
}  // namespace tavelo::dataplane::mlkem768
