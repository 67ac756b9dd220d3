/*
 * Sets up a shared key over a stream and then seals and opens datagrams with it. Handshake opens
 * or accepts the stream and hands it to ClientSide or ServerSide, which swap key shares, hash them
 * into one transcript, derive a session key and a confirmation key, and prove to each other that
 * they agree before a Session exists. The two sides mirror each other: a change to message order,
 * transcript order or labels on one side must be made on the other. In a Session, senders share
 * just an atomic counter, while the receive path keeps its prefix and replay window under a mutex.
 */
#include "dataplane/seal/hybrid_session.h"

#include <cstring>

#include "base/crypto/crypto.h"
#include "dataplane/seal/ml_kem768.h"

namespace tavelo::dataplane::hybrid {
namespace {

constexpr size_t kNonceSize = SessionCipher::kNonceSize;
constexpr size_t kTagSize = SessionCipher::kTagSize;

using base::AsBytes;
using base::Bytes32;

// Loops because a stream may return fewer bytes than asked for. It relies on Read delivering at
// least one byte or failing; an error midway discards what was already read.
Result<void> ReadFull(Stream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = s.Read(buf);
    if (!n) return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  return {};
}

struct KeyShare {
  std::vector<uint8_t> x25519;
  // The client's share carries its encapsulation key here, the server's share the ciphertext.
  std::vector<uint8_t> pq;
};

Result<KeyShare> ReadKeyShare(Stream& s) {
  auto x = ReadBlob(s);
  if (!x) return std::unexpected(x.error());
  // Both sides later view this vector as a fixed 32-byte span, so its length has to be settled
  // here. The pq part is checked by Encapsulate or Decapsulate instead.
  if (x->size() != x25519KeySize) return fail("invalid key share size");
  auto pq = ReadBlob(s);
  if (!pq) return std::unexpected(pq.error());
  return KeyShare{std::move(*x), std::move(*pq)};
}

// The blobs one side sends before it next reads, written to the stream at once, so the
// peer's reader wakes once for them instead of once per blob.
class Message {
 public:
  Result<void> Add(std::span<const uint8_t> data) {
    if (data.empty()) return fail("empty data");
    if (data.size() > kMaxBlobSize) return fail("blob too large");
    // High byte first, as ReadBlob expects: a 1184-byte encapsulation key gets the prefix 04 A0.
    // The size check above keeps the length within these two bytes.
    bytes_.push_back(uint8_t(data.size() >> 8));
    bytes_.push_back(uint8_t(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }
  Result<void> WriteTo(Stream& s) const { return s.Write(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

Result<void> AddKeyShare(Message& m, std::span<const uint8_t> x, std::span<const uint8_t> pq) {
  if (x.size() != x25519KeySize) return fail("invalid key share size");
  if (auto r = m.Add(x); !r) return r;
  return m.Add(pq);
}

Result<Bytes32> ReadConfirm(Stream& s) {
  auto b = ReadBlob(s);
  if (!b) return std::unexpected(b.error());
  if (b->size() != kConfirmSize) return fail("invalid confirm size");
  Bytes32 out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// The destructor wipes every instance, so a copy made while returning one by value does not leave
// keys behind.
struct Keys {
  Bytes32 session;
  Bytes32 confirm;
  ~Keys() {
    base::SecureZero(session);
    base::SecureZero(confirm);
  }
};

// HKDF-Extract without salt over both secrets, then one HKDF-Expand block per key.
Keys DeriveKeys(std::span<const uint8_t> x25519_secret, std::span<const uint8_t> pq_secret,
                const Bytes32& transcript) {
  Bytes32 prk = base::HmacSha256({}, {x25519_secret, pq_secret});
  static const uint8_t kOne = 0x01;
  Keys k;
  // The labels keep the two keys independent, so the confirmations sent on the stream are computed
  // under a key that seals no datagrams.
  k.session = base::HmacSha256(prk, {transcript, AsBytes("aead"), {&kOne, 1}});
  k.confirm = base::HmacSha256(prk, {transcript, AsBytes("confirm"), {&kOne, 1}});
  base::SecureZero(prk);
  return k;
}

// The role goes into the MAC so that the two directions differ: a server confirmation echoed back
// does not pass as the client's.
Bytes32 Confirmation(const Keys& k, const Bytes32& transcript, std::string_view role) {
  return base::HmacSha256(k.confirm, {transcript, AsBytes(role)});
}

// Wipes a secret when its scope ends, on the error paths too.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<uint8_t> secret) : secret_(secret) {}
  ~WipeOnExit() { base::SecureZero(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<uint8_t> secret_;
};

// The key pairs (X25519KeyPair, mlkem768::KeyPair) wipe their private halves themselves.
Result<std::unique_ptr<Session>> ServerSide(Stream& s, std::span<const uint8_t> binding,
                                            base::RandomSource& random) {
  auto client = ReadKeyShare(s);
  if (!client) return std::unexpected(client.error());
  auto eph = base::X25519Generate(random);
  if (!eph) return std::unexpected(eph.error());
  auto xs = base::X25519SharedSecret(
      eph->private_key, std::span<const uint8_t, 32>(client->x25519.data(), x25519KeySize));
  if (!xs) return std::unexpected(xs.error());
  // Declared after the secret it points to, so it is destroyed first and wipes memory that is
  // still alive.
  WipeOnExit wipe_xs(*xs);
  auto enc = mlkem768::Encapsulate(client->pq, random);
  if (!enc) return std::unexpected(enc.error());
  WipeOnExit wipe_pq(enc->shared_secret);
  // The key share and the confirmation leave together: the client reads both before it
  // answers.
  Message reply;
  if (auto r = AddKeyShare(reply, eph->public_key, enc->ciphertext); !r)
    return std::unexpected(r.error());

  // The order is client X25519, server X25519, client pq, server ciphertext, binding. ClientSide
  // must hash the same order, or the confirmations will not match.
  const Bytes32 transcript =
      base::Sha256({client->x25519, eph->public_key, client->pq, enc->ciphertext, binding});
  const Keys keys = DeriveKeys(*xs, enc->shared_secret, transcript);

  if (auto r = reply.Add(Confirmation(keys, transcript, "server")); !r)
    return std::unexpected(r.error());
  if (auto r = reply.WriteTo(s); !r) return std::unexpected(r.error());
  auto got = ReadConfirm(s);
  if (!got) return std::unexpected(got.error());
  // Only this check shows that the client derived the same keys; until it passes, no Session is
  // created.
  if (!base::ConstantTimeEqual(*got, Confirmation(keys, transcript, "client")))
    return fail("client confirmation failed");
  return Session::New(keys.session, random);
}

Result<std::unique_ptr<Session>> ClientSide(Stream& s, std::span<const uint8_t> binding,
                                            base::RandomSource& random) {
  auto eph = base::X25519Generate(random);
  if (!eph) return std::unexpected(eph.error());
  auto kem = mlkem768::KeyGen(random);
  if (!kem) return std::unexpected(kem.error());
  Message share;
  if (auto r = AddKeyShare(share, eph->public_key, kem->ek); !r) return std::unexpected(r.error());
  // The share must go out before the first read, since the server sends nothing until it has read
  // it.
  if (auto r = share.WriteTo(s); !r) return std::unexpected(r.error());

  auto server = ReadKeyShare(s);
  if (!server) return std::unexpected(server.error());
  auto xs = base::X25519SharedSecret(
      eph->private_key, std::span<const uint8_t, 32>(server->x25519.data(), x25519KeySize));
  if (!xs) return std::unexpected(xs.error());
  WipeOnExit wipe_xs(*xs);
  // A ciphertext of the right size that was altered gives a different secret here, not an error.
  // The mismatch then surfaces in the server confirmation check.
  auto ss = mlkem768::Decapsulate(kem->dk, server->pq);
  if (!ss) return std::unexpected(ss.error());
  WipeOnExit wipe_pq(*ss);

  const Bytes32 transcript =
      base::Sha256({eph->public_key, server->x25519, kem->ek, server->pq, binding});
  const Keys keys = DeriveKeys(*xs, *ss, transcript);

  auto got = ReadConfirm(s);
  if (!got) return std::unexpected(got.error());
  if (!base::ConstantTimeEqual(*got, Confirmation(keys, transcript, "server")))
    return fail("server confirmation failed");
  // Sent only after the server's confirmation has been verified, so a mismatch ends the handshake
  // without an answer.
  if (auto r = WriteBlob(s, Confirmation(keys, transcript, "client")); !r)
    return std::unexpected(r.error());
  return Session::New(keys.session, random);
}

}  // namespace

Result<std::vector<uint8_t>> ReadBlob(Stream& s) {
  uint8_t len[2];
  if (auto r = ReadFull(s, len); !r) return std::unexpected(r.error());
  const size_t n = size_t(len[0]) << 8 | len[1];
  if (n == 0) return fail("empty blob");
  // Checked before the allocation, so a peer's length field can claim at most 2048 bytes of
  // memory.
  if (n > kMaxBlobSize) return fail("blob too large");
  std::vector<uint8_t> out(n);
  if (auto r = ReadFull(s, out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> WriteBlob(Stream& s, std::span<const uint8_t> data) {
  Message m;
  if (auto r = m.Add(data); !r) return r;
  return m.WriteTo(s);
}

Result<std::unique_ptr<Session>> Handshake(std::stop_token stop, Connection* conn, bool isServer,
                                           std::chrono::nanoseconds timeout,
                                           base::RandomSource& random) {
  if (conn == nullptr) return fail("connection is nil");
  // Both ends export with the same label and context, so the values agree only within one TLS
  // session; a differing binding changes the transcript and fails confirmation.
  auto binding = conn->ExportKeyingMaterial(kBindingLabel, AsBytes(kBindingContext), 32);
  if (!binding) return fail(binding.error(), "connection binding");
  auto stream = isServer ? conn->AcceptStream(stop) : conn->OpenStreamSync(stop);
  if (!stream) return std::unexpected(stream.error());
  if (!*stream) return fail("stream is nil");
  Stream& s = **stream;
  // One absolute deadline covers the whole exchange. It starts once the stream exists, so waiting
  // for the stream is bounded by `stop`, not by `timeout`.
  s.SetDeadline(std::chrono::steady_clock::now() + timeout);
  auto session = isServer ? ServerSide(s, *binding, random) : ClientSide(s, *binding, random);
  s.Close();
  return session;
}

Result<std::unique_ptr<Session>> Session::New(std::span<const uint8_t, 32> key,
                                              base::RandomSource& random) {
  std::unique_ptr<Session> s(new Session(key));
  // Both ends seal under the same key and count from 1, so this random prefix is what sets their
  // nonces apart.
  if (auto r = random.Fill(s->noncePrefix_); !r) return std::unexpected(r.error());
  return s;
}

Result<void> Session::Encrypt(PacketBuffer& frame) {
  // Relaxed order is enough because concurrent callers need only distinct numbers. A failed seal
  // still uses up its number, so no nonce is tried twice.
  const uint64_t counter = sendCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const size_t n = frame.size();
  frame.Append(kTagSize);
  // The pointer is taken after both size changes. A 100-byte frame becomes 128 bytes: nonce at 0,
  // frame at 12, tag at 112.
  uint8_t* p = frame.Prepend(kNonceSize).data();
  std::memcpy(p, noncePrefix_.data(), noncePrefix_.size());
  // Big-endian, matching the loop in Open: counter 258 ends in the bytes 01 02.
  for (int i = 0; i < 8; ++i) p[4 + i] = uint8_t(counter >> (56 - 8 * i));
  auto r = aead_.Seal(std::span<const uint8_t, kNonceSize>(p, kNonceSize), {p + kNonceSize, n},
                      std::span<uint8_t, kTagSize>(p + kNonceSize + n, kTagSize));
  if (!r) {
    // Gives the caller back a buffer of its original size.
    frame.TrimFront(kNonceSize);
    frame.TrimBack(kTagSize);
  }
  return r;
}

Result<std::vector<uint8_t>> Session::Encrypt(std::span<const uint8_t> frame) {
  PacketBuffer buf(frame.size(), kNonceSize, kTagSize);
  buf.Assign(frame);
  if (auto r = Encrypt(buf); !r) return std::unexpected(r.error());
  return std::vector<uint8_t>(buf.data().begin(), buf.data().end());
}

Result<void> Session::Open(std::span<uint8_t> d) {
  if (d.size() < kNonceSize) return fail("insufficient data");
  // Exactly 28 bytes passes this check and stands for an empty frame.
  if (d.size() < kNonceSize + kTagSize) return fail("cipher: message authentication failed");
  std::span<const uint8_t, kNonceSize> nonce(d.data(), kNonceSize);
  const size_t n = d.size() - kNonceSize - kTagSize;
  if (auto r = aead_.Open(nonce, d.subspan(kNonceSize, n),
                          std::span<const uint8_t, kTagSize>(d.data() + kNonceSize + n, kTagSize));
      !r)
    return r;

  // Only an authentic datagram reaches the window.
  Prefix p;
  std::memcpy(p.data(), d.data(), p.size());
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = counter << 8 | d[4 + i];
  std::lock_guard lock(recvMu_);
  // The first authentic datagram fixes the peer's prefix and starts the window at its counter,
  // whatever that is, since earlier datagrams may have been lost or overtaken.
  if (!recvPrefixSet_) {
    recvPrefix_ = p;
    recvPrefixSet_ = true;
    recvWindow_.Reset(counter);
    return {};
  }
  // One connection carries one peer prefix for its whole life.
  if (p != recvPrefix_) return fail("invalid nonce prefix");
  // Runs after the prefix check, so a counter under another prefix cannot move the window.
  if (!recvWindow_.Accept(counter)) return fail("replay detected");
  return {};
}

Result<void> Session::Decrypt(PacketBuffer& datagram) {
  if (auto r = Open(datagram.data()); !r) return r;
  // Reached only on success; after a failure the buffer keeps its full length with nonce and tag.
  datagram.TrimFront(kNonceSize);
  datagram.TrimBack(kTagSize);
  return {};
}

Result<std::vector<uint8_t>> Session::Decrypt(std::span<const uint8_t> datagram) {
  // Open decrypts in place, so it works on a copy and leaves the caller's bytes alone.
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  if (auto r = Open(copy); !r) return std::unexpected(r.error());
  return std::vector<uint8_t>(copy.begin() + kNonceSize, copy.end() - kTagSize);
}

}  // namespace tavelo::dataplane::hybrid
