/*
 * Exercises the X25519 plus ML-KEM-768 handshake and the datagram sessions it yields, over
 * in-memory stream pairs. Success paths run both ends against each other, the server on a second
 * thread because the ends wait for one another's messages. The order on the wire is fixed: client
 * shares, server shares, server confirmation, client confirmation. A scripted client recomputes
 * transcript, keys and confirmations by itself, while table-driven cases feed one end broken
 * shares. The last tests skip the handshake and build sessions from a bare key, to probe the
 * replay window and the nonce counter.
 */
#include "dataplane/seal/hybrid_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "base/crypto/crypto.h"
#include "dataplane/hybrid_test_streams.h"
#include "dataplane/seal/ml_kem768.h"

namespace tavelo::dataplane::hybrid {
namespace {

using namespace std::chrono_literals;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and prints the
// actual error when it fails.
std::string ErrorOf(const Result<std::unique_ptr<Session>>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Bytes step by 3 modulo 256 from the seed: seed 5 gives 5, 8, 11. The pattern repeats after 256
// bytes, so shifted or cut data shows up in a comparison.
std::vector<uint8_t> Frame(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(seed + 3 * i);
  return f;
}

struct Pair {
  Result<std::unique_ptr<Session>> server, client;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// Equal secrets stand for one TLS connection seen from both ends; unequal ones give the ends
// different exported bindings. The client runs on the calling thread and the server on its own,
// since run one after the other the first would wait for replies nobody sends.
Pair RunHandshake(const std::string& server_secret, const std::string& client_secret,
                  Flag* server_closed = nullptr, Flag* client_closed = nullptr) {
  auto [s, c] = StreamPair();
  // The flags are taken before the streams are moved into the connections. They are shared
  // pointers, so the caller can still read them after the connections here are gone.
  if (server_closed) *server_closed = s->closed_flag();
  if (client_closed) *client_closed = c->closed_flag();
  FakeConnection server_conn(std::move(s), server_secret);
  FakeConnection client_conn(std::move(c), client_secret);
  auto server =
      std::async(std::launch::async, [&] { return Handshake({}, &server_conn, true, 5s); });
  auto client = Handshake({}, &client_conn, false, 5s);
  EXPECT_EQ(server_conn.label_, "TAVELO-hybrid-binding");
  EXPECT_EQ(std::string(server_conn.context_.begin(), server_conn.context_.end()),
            "TAVELO-hybrid-context");
  // get() waits for the server thread, which uses server_conn by reference, before the locals are
  // destroyed.
  return {server.get(), std::move(client)};
}

TEST(HybridHandshakeTest, BothEndsExchangeSealedDatagrams) {
  auto [server, client] = RunHandshake("tls-session-1", "tls-session-1");
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(client) << client.error().message();

  // The two directions use the two forms of the calls: client to server returns new vectors,
  // server to client works in place on a PacketBuffer. Seeds wrap to a byte, so 512 and 1280 both
  // start their frame at 0.
  for (size_t n : {1, 64, 512, 1280}) {
    auto frame = Frame(n, uint8_t(n));
    auto sealed = (*client)->Encrypt(frame);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), n + hybridOverheadBytes);
    auto opened = (*server)->Decrypt(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, frame);

    PacketBuffer buf;
    buf.Assign(frame);
    ASSERT_TRUE((*server)->Encrypt(buf));
    EXPECT_EQ(buf.size(), n + hybridOverheadBytes);
    ASSERT_TRUE((*client)->Decrypt(buf));
    EXPECT_EQ(std::vector<uint8_t>(buf.data().begin(), buf.data().end()), frame);
  }
  // The first datagram of a session carries counter 1.
  auto fresh = RunHandshake("s", "s");
  // A new pair is needed here because the client above has already sealed four datagrams.
  ASSERT_TRUE(fresh.client);
  auto d = *(*fresh.client)->Encrypt(Frame(3, 0));
  // Bytes 0 to 3 are the nonce prefix, which is random per session and so not compared; bytes 4 to
  // 11 are the counter, high byte first.
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 4, d.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(HybridHandshakeTest, SessionsOfDifferentConnectionsAreUnrelated) {
  auto one = RunHandshake("tls-a", "tls-a");
  auto two = RunHandshake("tls-b", "tls-b");
  ASSERT_TRUE(one.server && one.client && two.server && two.client);
  auto sealed = *(*one.client)->Encrypt(Frame(40, 1));
  // The same datagram is then opened by its rightful server, which shows that the refusal came
  // from the session and not from a bad datagram.
  EXPECT_FALSE((*two.server)->Decrypt(sealed));
  EXPECT_TRUE((*one.server)->Decrypt(sealed));
}

TEST(HybridHandshakeTest, DifferentTlsBindingsFailConfirmation) {
  // As when a party in the middle terminates TLS separately towards each end.
  Flag ss, cs;
  auto [server, client] = RunHandshake("tls-to-server", "tls-to-client", &ss, &cs);
  // The binding is part of the transcript that feeds the keys, so the client computes another
  // value than the one the server sent. It notices first because the server confirms first.
  EXPECT_EQ(ErrorOf(client), "server confirmation failed");
  // The client never confirms; it closes the stream, which ends the server's wait.
  EXPECT_EQ(ErrorOf(server), "EOF");
  EXPECT_TRUE(*ss) << "the handshake closes its stream";
  EXPECT_TRUE(*cs);
}

// A client written step by step from the protocol description, deriving the keys on its
// own, so the server is checked against an independent reading of the derivation.
class ScriptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, c] = StreamPair();
    conn_ = std::make_unique<FakeConnection>(std::move(s), "tls");
    peer_ = std::move(c);
    // Bounds the scripted reads, so a server that stalls makes the test fail instead of hang.
    peer_->SetDeadline(std::chrono::steady_clock::now() + 5s);
    server_ =
        std::async(std::launch::async, [this] { return Handshake({}, conn_.get(), true, 5s); });
    // A throwaway connection with the same secret, label, context and length exports the value the
    // server will see. The secret must stay equal to the one given to conn_ above.
    binding_ = *FakeConnection(nullptr, "tls")
                    .ExportKeyingMaterial("TAVELO-hybrid-binding",
                                          base::AsBytes("TAVELO-hybrid-context"), 32);
  }

  // Runs the client up to the server's confirmation; returns the transcript and the keys.
  void ClientUpToServerConfirmation() {
    // Both client shares go out, X25519 first, before anything is read. The ASSERTs here return
    // from this helper alone; the calling test carries on after a failure.
    auto x = *base::X25519Generate();
    auto kem = *mlkem768::KeyGen();
    ASSERT_TRUE(WriteBlob(*peer_, x.public_key));
    ASSERT_TRUE(WriteBlob(*peer_, kem.ek));
    auto sx = ReadBlob(*peer_);
    auto ct = ReadBlob(*peer_);
    ASSERT_TRUE(sx && ct);
    // The fixed-extent span built below requires exactly 32 bytes, so any other length has to stop
    // here.
    ASSERT_EQ(sx->size(), 32u);
    ASSERT_EQ(ct->size(), 1088u);
    auto xs =
        *base::X25519SharedSecret(x.private_key, std::span<const uint8_t, 32>(sx->data(), 32));
    auto pq = *mlkem768::Decapsulate(kem.dk, *ct);
    // The order is client X25519, server X25519, encapsulation key, ciphertext, TLS binding.
    // Swapping any two changes the hash and with it both keys and both confirmations.
    transcript_ = base::Sha256({x.public_key, *sx, kem.ek, *ct, binding_});
    // HKDF-SHA-256 without salt, one expansion per key.
    std::vector<uint8_t> ikm(xs.begin(), xs.end());
    // The input key material is the 32-byte X25519 secret followed by the 32-byte ML-KEM secret,
    // 64 bytes in this order.
    ikm.insert(ikm.end(), pq.begin(), pq.end());
    // The expansion info is the 32-byte transcript followed by the label, 36 bytes for "aead" and
    // 39 for "confirm". The differing labels are what separates the two keys, as the key material
    // is the same.
    auto info = [&](std::string_view label) {
      std::vector<uint8_t> v(transcript_.begin(), transcript_.end());
      v.insert(v.end(), label.begin(), label.end());
      return v;
    };
    ASSERT_TRUE(base::HkdfSha256(ikm, {}, info("aead"), session_key_));
    ASSERT_TRUE(base::HkdfSha256(ikm, {}, info("confirm"), confirm_key_));
    auto server_confirm = ReadBlob(*peer_);
    ASSERT_TRUE(server_confirm);
    // The role word after the transcript makes the two confirmations differ, so an end cannot pass
    // by echoing the one it received.
    auto want = base::HmacSha256(confirm_key_, {transcript_, base::AsBytes("server")});
    EXPECT_EQ(*server_confirm, std::vector<uint8_t>(want.begin(), want.end()));
  }

  std::unique_ptr<FakeConnection> conn_;
  std::unique_ptr<PipeStream> peer_;
  // Declared after conn_ and peer_, hence destroyed before them: the destructor of a std::async
  // future waits for the thread, which still uses conn_ through a raw pointer.
  std::future<Result<std::unique_ptr<Session>>> server_;
  std::vector<uint8_t> binding_;
  base::Bytes32 transcript_{}, session_key_{}, confirm_key_{};
};

TEST_F(ScriptedClientTest, ServerDerivesTheDescribedKeys) {
  ClientUpToServerConfirmation();
  auto confirm = base::HmacSha256(confirm_key_, {transcript_, base::AsBytes("client")});
  ASSERT_TRUE(WriteBlob(*peer_, confirm));
  // The server returns its session once it has checked the client's confirmation, so get() must
  // come after that write.
  auto session = server_.get();
  ASSERT_TRUE(session) << session.error().message();

  // A datagram sealed under the independently derived session key opens at the server.
  auto aead = *base::Aes256GcmContext::Create(session_key_);
  // The prefix 9, 8, 7, 6 is arbitrary, because a receiver adopts the prefix of the first datagram
  // that authenticates. The last eight bytes are counter 1.
  std::array<uint8_t, 12> nonce = {9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0, 1};
  // Seal encrypts body in place, so frame keeps the plaintext for the comparison at the end.
  std::vector<uint8_t> frame = Frame(100, 5), body = frame;
  std::array<uint8_t, 16> tag{};
  ASSERT_TRUE(aead.Seal(nonce, body, tag));
  // Layout on the wire: 12-byte nonce, ciphertext, 16-byte tag, here 12 + 100 + 16 = 128 bytes.
  std::vector<uint8_t> datagram(nonce.begin(), nonce.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  datagram.insert(datagram.end(), tag.begin(), tag.end());
  auto opened = (*session)->Decrypt(datagram);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, frame);
}

TEST_F(ScriptedClientTest, WrongClientConfirmationFailsAfterTheServerConfirmed) {
  ClientUpToServerConfirmation();  // the server's confirmation has arrived
  auto confirm = base::HmacSha256(confirm_key_, {transcript_, base::AsBytes("client")});
  // One flipped bit keeps the length right, so the refusal comes from comparing the value.
  confirm[0] ^= 1;
  ASSERT_TRUE(WriteBlob(*peer_, confirm));
  EXPECT_EQ(ErrorOf(server_.get()), "client confirmation failed");
}

// The server reading a client's bytes: blob framing and key-share checks.
TEST(HybridHandshakeTest, ServerRefusesMalformedClientShares) {
  auto ek = mlkem768::KeyGen()->ek;
  auto good_x = base::X25519Generate()->public_key;
  // Frames by hand with a two-byte length, high byte first: 32 bytes start with 0, 32 and 2048
  // with 8, 0. WriteBlob refuses empty and oversized data, so it could not produce the bad lengths
  // below.
  auto blob = [](std::span<const uint8_t> b) {
    std::vector<uint8_t> v = {uint8_t(b.size() >> 8), uint8_t(b.size())};
    v.insert(v.end(), b.begin(), b.end());
    return v;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The bytes are the whole input the server gets before the end of the stream. 0x08 0x01
  // announces 2049, one above the limit, and the short stream announces 32 bytes but carries 3. In
  // the modulus case 1184 is the right size, yet 0xff bytes decode to coefficients of 4095, above
  // the largest valid 3328.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string want;  // prefix of the server's error
  } cases[] = {
      {"31-byte x25519", blob(std::vector<uint8_t>(31, 9)), "invalid key share size"},
      {"33-byte x25519", blob(std::vector<uint8_t>(33, 9)), "invalid key share size"},
      {"zero length", {0, 0}, "empty blob"},
      {"2049 bytes", {0x08, 0x01}, "blob too large"},
      // 2048 bytes pass the blob reader and fail as an encapsulation key.
      {"2048-byte pq part", cat(blob(good_x), blob(std::vector<uint8_t>(2048, 1))),
       "invalid ML-KEM-768 encapsulation key size"},
      {"bad ek modulus", cat(blob(good_x), blob(std::vector<uint8_t>(1184, 0xff))),
       "invalid ML-KEM-768 encapsulation key: coefficient out of range"},
      {"low-order x25519", cat(blob(std::vector<uint8_t>(32, 0)), blob(ek)),
       "x25519 shared secret"},
      {"short stream", {0, 32, 1, 2, 3}, "EOF"},
  };
  for (const auto& c : cases) {
    auto [s, peer] = StreamPair();
    Flag server_closed = s->closed_flag();
    FakeConnection conn(std::move(s), "tls");
    // Everything is written and closed before the server starts. The stream holds the bytes for
    // it, so this test needs no second thread.
    ASSERT_TRUE(peer->Write(c.bytes));
    peer->Close();
    auto r = Handshake({}, &conn, true, 5s);
    // An accepted share would give "ok", which matches none of the prefixes, so it fails here too.
    EXPECT_TRUE(ErrorOf(r).starts_with(c.want)) << c.name << ": " << ErrorOf(r);
    EXPECT_TRUE(*server_closed) << c.name;
  }
}

TEST(HybridHandshakeTest, ClientRefusesMalformedServerShares) {
  auto good_x = base::X25519Generate()->public_key;
  struct Case {
    std::string name;
    // The two blobs the scripted server answers with; one of them is bad in each case, and the
    // other has the right size.
    std::vector<uint8_t> x, pq;
    std::string want;
  } cases[] = {
      {"short ciphertext",
       {good_x.begin(), good_x.end()},
       std::vector<uint8_t>(1087, 1),
       "invalid ML-KEM-768 ciphertext size"},
      {"low-order x25519", std::vector<uint8_t>(32, 0), std::vector<uint8_t>(1088, 1),
       "x25519 shared secret"},
  };
  for (const auto& c : cases) {
    auto [s, peer] = StreamPair();
    FakeConnection conn(std::move(s), "tls");
    peer->SetDeadline(std::chrono::steady_clock::now() + 5s);
    // The test plays the server on this thread, so the client needs its own. The future is
    // declared after conn, so an early return through an ASSERT still waits for the client before
    // conn is destroyed.
    auto client = std::async(std::launch::async, [&] { return Handshake({}, &conn, false, 5s); });
    // Both client shares are taken off the stream before answering, following the order of the
    // protocol.
    ASSERT_TRUE(ReadBlob(*peer));  // the client's share
    ASSERT_TRUE(ReadBlob(*peer));
    ASSERT_TRUE(WriteBlob(*peer, c.x));
    ASSERT_TRUE(WriteBlob(*peer, c.pq));
    auto r = client.get();
    EXPECT_TRUE(ErrorOf(r).starts_with(c.want)) << c.name << ": " << ErrorOf(r);
  }
}

TEST(HybridHandshakeTest, SilentPeerFailsAtTheStreamDeadline) {
  auto [s, peer] = StreamPair();
  FakeConnection conn(std::move(s), "tls");
  // The peer holds its end open and never writes; the handshake waits for the deadline.
  auto r = Handshake({}, &conn, false, 50ms);
  EXPECT_EQ(ErrorOf(r), "deadline exceeded");
}

TEST(HybridHandshakeTest, ConnectionFailures) {
  EXPECT_EQ(ErrorOf(Handshake({}, nullptr, true)), "connection is nil");

  // The stream is valid here, so the exporter is the one thing that fails. Its error comes back
  // behind the prefix "connection binding: ".
  FakeConnection export_fails(StreamPair().first, "tls");
  export_fails.export_error_ = true;
  EXPECT_EQ(ErrorOf(Handshake({}, &export_fails, false)),
            "connection binding: tls: handshake not complete");

  FakeConnection no_stream(nullptr, "tls");
  EXPECT_EQ(ErrorOf(Handshake({}, &no_stream, true)), "stream is nil");

  // Overrides the call with which the server side obtains its stream; the error must reach the
  // caller unchanged.
  class Refusing : public FakeConnection {
   public:
    Refusing() : FakeConnection(nullptr, "tls") {}
    Result<std::unique_ptr<Stream>> AcceptStream(std::stop_token) override {
      return fail("connection closed");
    }
  } refusing;
  EXPECT_EQ(ErrorOf(Handshake({}, &refusing, true)), "connection closed");
}

// The system's source, except that draw number `fail_at` (from 1) fails.
class FailingRandom : public base::RandomSource {
 public:
  // With 0 no draw fails, because the count is already 1 at the first comparison.
  explicit FailingRandom(int fail_at) : fail_at_(fail_at) {}
  Result<void> Fill(std::span<uint8_t> out) override {
    // The count goes up before the check, so a failing draw is included in draws().
    if (++draws_ == fail_at_) return fail("random source failed");
    return base::RandomBytes(out);
  }
  int draws() const { return draws_; }

 private:
  int fail_at_;
  int draws_ = 0;
};

TEST(HybridHandshakeTest, FailedRandomDrawFailsTheHandshakeNotTheProcess) {
  // Each side draws three times: its X25519 key, its ML-KEM key pair or encapsulation, and
  // its session's nonce prefix.
  for (bool server_fails : {false, true}) {
    for (int at = 1; at <= 3; ++at) {
      SCOPED_TRACE(::testing::Message() << (server_fails ? "server" : "client") << " draw " << at);
      auto [s, c] = StreamPair();
      FakeConnection server_conn(std::move(s), "tls");
      FakeConnection client_conn(std::move(c), "tls");
      // Each source is handed to one side, so its plain int counter is not shared between the two
      // threads.
      FailingRandom failing(at);
      FailingRandom never(0);
      auto server = std::async(std::launch::async, [&] {
        return Handshake({}, &server_conn, true, 5s, server_fails ? failing : never);
      });
      auto client = Handshake({}, &client_conn, false, 5s, server_fails ? never : failing);
      // Joining the server first makes it valid to read the counter below, which the server thread
      // may have written.
      auto server_result = server.get();
      EXPECT_EQ(ErrorOf(server_fails ? server_result : client), "random source failed");
      // Equality also shows that the failing side stopped drawing after the failure.
      EXPECT_EQ(failing.draws(), at);
    }
  }
}

TEST(HybridBlobTest, WriteLimits) {
  // The refused writes must leave nothing on the stream, or the read below would return something
  // other than the 2048-byte blob. That size is the largest accepted.
  auto [a, b] = StreamPair();
  EXPECT_EQ(WriteBlob(*a, {}).error().message(), "empty data");
  EXPECT_EQ(WriteBlob(*a, std::vector<uint8_t>(2049, 1)).error().message(), "blob too large");
  ASSERT_TRUE(WriteBlob(*a, std::vector<uint8_t>(2048, 7)));
  auto back = ReadBlob(*b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<uint8_t>(2048, 7));
}

// Datagrams sealed with chosen nonces under the session's key.
class HybridWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Session and aead_ share one key, so the tests can act as a sender that picks any prefix and
    // counter.
    key_.fill(0x42);
    session_ = std::move(*Session::New(key_));
    aead_.emplace(*base::Aes256GcmContext::Create(key_));
  }
  // The nonce is the prefix byte four times, then the counter high byte first: 300 ends in 1, 44.
  // With a 20-byte body the datagram has 12 + 20 + 16 = 48 bytes. A bad tag is made after sealing,
  // by flipping one bit.
  std::vector<uint8_t> Datagram(uint8_t prefix, uint64_t counter, bool bad_tag = false) {
    std::array<uint8_t, 12> nonce = {prefix, prefix, prefix, prefix};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (56 - 8 * i));
    std::vector<uint8_t> body = Frame(20, uint8_t(counter));
    std::array<uint8_t, 16> tag{};
    EXPECT_TRUE(aead_->Seal(nonce, body, tag));
    if (bad_tag) tag[0] ^= 1;
    std::vector<uint8_t> d(nonce.begin(), nonce.end());
    d.insert(d.end(), body.begin(), body.end());
    d.insert(d.end(), tag.begin(), tag.end());
    return d;
  }
  std::string Open(const std::vector<uint8_t>& d) {
    // The session keeps its pinned prefix and window between calls, so the order of the Open calls
    // in a test matters.
    auto r = session_->Decrypt(d);
    return r ? std::string("ok") : r.error().message();
  }

  base::Bytes32 key_{};
  std::unique_ptr<Session> session_;
  std::optional<base::Aes256GcmContext> aead_;
};

TEST_F(HybridWindowTest, ReplayWindowSequence) {
  ASSERT_EQ(Open(Datagram(1, 100)), "ok");
  // The window spans 64 counters, the highest seen and the 63 below it. With 100 on top, 37 is the
  // oldest that still fits, and late arrivals in descending order are accepted.
  for (uint64_t n = 99; n >= 37; --n) EXPECT_EQ(Open(Datagram(1, n)), "ok") << n;
  // 99, 37 and 100 were seen before. 36, 1 and 0 were not, but they lie below the window and get
  // the same error, as the session can no longer tell whether they are repeats.
  for (uint64_t n : {99, 37, 36, 1, 0, 100})
    EXPECT_EQ(Open(Datagram(1, n)), "replay detected") << n;
  // The first accepted datagram pinned prefix 1. The refused one does not use up counter 101, as
  // the next line shows.
  EXPECT_EQ(Open(Datagram(2, 101)), "invalid nonce prefix");
  EXPECT_EQ(Open(Datagram(1, 101)), "ok");
  // A jump of 199 moves the window past its whole width. The oldest acceptable counter is now 300
  // - 63 = 237.
  EXPECT_EQ(Open(Datagram(1, 300)), "ok");
  EXPECT_EQ(Open(Datagram(1, 237)), "ok");
  EXPECT_EQ(Open(Datagram(1, 236)), "replay detected");
}

TEST_F(HybridWindowTest, RefusedDatagramsLeaveTheWindowAlone) {
  // 11 bytes cannot hold the 12-byte nonce. With 12 the nonce is complete, and the missing tag
  // makes authentication fail instead.
  EXPECT_EQ(Open(std::vector<uint8_t>(11, 0)), "insufficient data");
  EXPECT_EQ(Open(std::vector<uint8_t>(12, 0)), "cipher: message authentication failed");
  // A forged datagram neither pins a prefix nor takes a counter.
  EXPECT_EQ(Open(Datagram(7, 5, true)), "cipher: message authentication failed");
  EXPECT_EQ(Open(Datagram(1, 5)), "ok");
  // Same check once a prefix is pinned: the forgery of counter 6 must not mark it as seen, or the
  // genuine datagram would be refused as a replay.
  EXPECT_EQ(Open(Datagram(1, 6, true)), "cipher: message authentication failed");
  EXPECT_EQ(Open(Datagram(1, 6)), "ok");
  EXPECT_EQ(Open(Datagram(1, 6)), "replay detected");
}

// Repeating a nonce under one AES-GCM key breaks both secrecy and authenticity, so threads sharing
// a session must draw distinct counters.
TEST(HybridSessionTest, ConcurrentSealersNeverRepeatANonce) {
  base::Bytes32 key{};
  auto tx = std::move(*Session::New(key));
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::vector<uint8_t>>> sealed(kThreads);
  {
    // The jthreads join at the closing brace, so sealed is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread appends to its own element of a vector sized beforehand, so the results need
        // no lock.
        for (int i = 0; i < kEach; ++i) sealed[t].push_back(*tx->Encrypt(Frame(32, uint8_t(i))));
      });
  }
  // The set drops duplicates, so one repeated nonce would leave fewer than 4 * 2000 = 8000
  // entries.
  std::set<std::vector<uint8_t>> nonces;
  for (auto& per : sealed)
    for (auto& d : per) nonces.insert(std::vector<uint8_t>(d.begin(), d.begin() + 12));
  EXPECT_EQ(nonces.size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace tavelo::dataplane::hybrid
