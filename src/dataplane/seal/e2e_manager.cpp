/*
 * Seals IP packets into envelopes and opens received ones, with AES-256-GCM under a key derived
 * from the X25519 secret the two nodes share. Sending resolves the target address to a peer key
 * and its session, draws a nonce, encrypts in place and then writes the header. Opening checks the
 * header, attributes the key in it to a sender, decrypts, and only then consults the replay
 * window. Each thread's last target and the caller's sender record keep the previous look-up until
 * the directory's generation changes.
 */
#include "dataplane/seal/e2e_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"

namespace tavelo::dataplane {
namespace {

constexpr size_t kNonceSize = SessionCipher::kNonceSize;
constexpr size_t kTagSize = SessionCipher::kTagSize;
constexpr size_t kKeySize = 32;
constexpr size_t kMinHeader = 31;  // enough to read the version and the key length
constexpr size_t kKeyOffset = 3;
constexpr size_t kNonceOffset = kKeyOffset + kKeySize;
// With the 16-byte tag this makes 63, e2eOverheadBytes; Open relies on both, so they must change
// together.
constexpr size_t kBodyOffset = kNonceOffset + kNonceSize;  // 47

// Starts at 1 so that the 0 in a fresh Kept or EnvelopeSender matches no manager.
std::atomic<uint64_t> nextManagerInstance{1};

// A peer's X25519 key from its standard base64 text.
Result<base::Bytes32> ParsePublicKey(std::string_view text) {
  if (text.empty()) return fail("e2e public key is empty");
  auto bytes = base::Base64Decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != kKeySize) return fail("invalid x25519 public key length");
  base::Bytes32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// AES-GCM breaks when a nonce repeats under one key, and both peers derive the same key. The lock
// gives each packet its own counter, and the random prefix is what tells this run's nonces from
// the peer's and from those of earlier runs.
Result<SessionCipher::Nonce> E2ESession::NextNonce() {
  std::lock_guard lock(mu_);
  // A counter of 0 means no prefix has been drawn yet. A failed draw returns before the increment,
  // so the next call tries again; the first nonce carries counter 1.
  if (sendCounter_ == 0) {
    if (auto r = base::RandomBytes(sendPrefix_); !r) return std::unexpected(r.error());
  }
  ++sendCounter_;
  SessionCipher::Nonce nonce;
  std::copy(sendPrefix_.begin(), sendPrefix_.end(), nonce.begin());
  // Big-endian, the order GetU64 reads: counter 258 ends in the bytes 01 02.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(sendCounter_ >> (56 - 8 * i));
  return nonce;
}

bool E2ESession::AcceptNonce(std::span<const uint8_t> nonce) {
  if (nonce.size() < kNonceSize) return false;
  Prefix p;
  std::copy_n(nonce.begin(), 4, p.begin());
  const uint64_t n = GetU64(nonce.data() + 4);
  std::lock_guard lock(mu_);
  // Ends as the slot with the smallest lastUsed. Empty slots hold 0 and are therefore taken first:
  // with 12, 9 and 15 in the first three and the rest empty, the fourth is chosen.
  RecvSlot* victim = &recv_[0];
  for (auto& slot : recv_) {
    // An empty slot's prefix is all zeros, which a real prefix may be too, so lastUsed decides
    // whether the slot counts.
    if (slot.lastUsed != 0 && slot.prefix == p) {
      if (!slot.window.Accept(n)) return false;
      slot.lastUsed = ++recvClock_;
      return true;
    }
    if (slot.lastUsed < victim->lastUsed) victim = &slot;
  }
  victim->prefix = p;
  victim->window.Reset(n);
  victim->lastUsed = ++recvClock_;
  return true;
}

std::vector<std::string> EnvelopeSender::SenderMeshAddresses() const {
  std::vector<std::string> out;
  if (!MeshIP.empty()) out.push_back(MeshIP);
  if (!MeshIPv6.empty()) out.push_back(MeshIPv6);
  return out;
}

std::vector<std::string> DecryptedEnvelope::SenderMeshAddresses() const {
  EnvelopeSender sender;
  sender.MeshIP = SenderMeshIP;
  sender.MeshIPv6 = SenderMeshIPv6;
  return sender.SenderMeshAddresses();
}

E2EManager::E2EManager(const base::Bytes32& private_key, std::span<const uint8_t> public_key,
                       const E2EPeerKeys* peers)
    : instance_(nextManagerInstance.fetch_add(1, std::memory_order_relaxed)),
      privateKey_(private_key),
      publicKey_(public_key.begin(), public_key.end()),
      peers_(peers) {}

E2EManager::~E2EManager() { base::SecureZero(privateKey_); }

std::unique_ptr<E2EManager> NewE2EManager(const base::Bytes32& private_key,
                                          std::span<const uint8_t> public_key,
                                          const E2EPeerKeys* peers) {
  return std::make_unique<E2EManager>(private_key, public_key, peers);
}

// The returned pointer stays valid as long as the manager: entries are never erased, and the map
// holds them through unique_ptr, so a rehash does not move them. That lets a thread or a sender
// record keep it.
Result<E2ESession*> E2EManager::SessionForPublicKey(std::string_view key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second.get();
  }
  // Derive without the lock: concurrent first uses both derive, and the first stored wins.
  auto peer = ParsePublicKey(key);
  if (!peer) return std::unexpected(peer.error());
  auto shared = base::X25519SharedSecret(privateKey_, *peer);
  if (!shared) return std::unexpected(shared.error());
  base::Bytes32 session_key;
  auto derived = base::HkdfSha256(*shared, {}, base::AsBytes(kE2EInfo), session_key);
  base::SecureZero(*shared);
  if (!derived) return std::unexpected(derived.error());
  auto session = std::make_unique<E2ESession>(session_key);
  base::SecureZero(session_key);

  std::unique_lock lock(mu_);
  // When another thread stored this key first, its session is returned and the new one is
  // discarded, so all callers share one send counter and one set of replay windows.
  auto [it, inserted] = sessions_.try_emplace(std::string(key), std::move(session));
  return it->second.get();
}

Result<void> E2EManager::EncryptPacket(PacketBuffer& packet, const base::IPAddr& target) {
  // A sending thread's packets go to one or a few targets: while the target and the
  // directory's generation stay the same, the last packet's session stands.
  struct Kept {
    uint64_t manager = 0;
    base::IPAddr target;
    uint64_t generation = 0;
    E2ESession* session = nullptr;
    std::string key;  // capacity reused: sealing does not allocate
  };
  thread_local Kept kept;
  if (peers_ == nullptr) return fail(fmt::format("e2e key not found for {}", target.ToString()));
  // Read before the look-up: if the directory moves on in between, the older number is kept and
  // the next packet looks up again.
  const uint64_t generation = peers_->Generation();
  // The instance number is tested before the kept pointer is followed, as that may belong to a
  // manager that is gone. Generation 0 is never reused.
  if (kept.manager != instance_ || kept.session == nullptr || generation == 0 ||
      kept.generation != generation || !(kept.target == target)) {
    kept.session = nullptr;
    if (!peers_->PublicKeyForIP(target, kept.key))
      return fail(fmt::format("e2e key not found for {}", target.ToString()));
    auto session = SessionForPublicKey(kept.key);
    if (!session) return std::unexpected(session.error());
    kept.manager = instance_;
    kept.target = target;
    kept.generation = generation;
    kept.session = *session;
  }
  E2ESession* session = kept.session;
  auto nonce = session->NextNonce();
  if (!nonce) return std::unexpected(nonce.error());

  // Make the room first (it may move the packet), then seal between header and tag.
  const size_t n = packet.size();
  // 3 + 32 + 12 = 47 with a 32-byte key, so a 100-byte packet becomes 163 bytes with its tag.
  const size_t header = kKeyOffset + publicKey_.size() + kNonceSize;
  packet.Append(kTagSize);
  packet.Prepend(header);
  uint8_t* h = packet.data().data();
  std::span<uint8_t, kTagSize> tag(h + header + n, kTagSize);
  // On failure the added room is given back and the buffer has its old length; the nonce stays
  // spent.
  if (auto r = session->Aead().Seal(*nonce, {h + header, n}, tag); !r) {
    packet.TrimFront(header);
    packet.TrimBack(kTagSize);
    return r;
  }
  h[0] = kE2EVersion;
  h[1] = uint8_t(publicKey_.size() >> 8);
  h[2] = uint8_t(publicKey_.size());
  std::memcpy(h + kKeyOffset, publicKey_.data(), publicKey_.size());
  std::memcpy(h + kKeyOffset + publicKey_.size(), nonce->data(), kNonceSize);
  return {};
}

Result<std::vector<uint8_t>> E2EManager::EncryptPacket(std::span<const uint8_t> packet,
                                                       const base::IPAddr& target) {
  PacketBuffer buf(packet.size());
  buf.Assign(packet);
  if (auto r = EncryptPacket(buf, target); !r) return std::unexpected(r.error());
  return std::vector<uint8_t>(buf.data().begin(), buf.data().end());
}

Result<void> E2EManager::Open(std::span<uint8_t> env, EnvelopeSender& sender) {
  if (peers_ == nullptr) return fail("e2e registry unavailable");
  if (env.size() < kMinHeader) return fail("e2e envelope too small");
  if (env[0] != kE2EVersion) return fail(fmt::format("e2e version {} not supported", env[0]));
  if ((size_t(env[1]) << 8 | env[2]) != kKeySize) return fail("invalid e2e public key length");
  if (env.size() < e2eOverheadBytes) return fail("e2e envelope truncated");

  const std::span<const uint8_t, kKeySize> raw(env.data() + kKeyOffset, kKeySize);
  const uint64_t generation = peers_->Generation();
  E2ESession* session = sender.session_;
  if (session == nullptr || sender.manager_ != instance_ || generation == 0 ||
      generation != sender.generation_ ||
      !std::equal(raw.begin(), raw.end(), sender.key_.begin())) {
    if (auto r = LookUpSender(raw, generation, sender); !r) return std::unexpected(r.error());
    session = sender.session_;
  }

  std::span<const uint8_t, kNonceSize> nonce(env.data() + kNonceOffset, kNonceSize);
  // In a 163-byte envelope the body is 100 bytes from offset 47 and the tag starts at 147.
  std::span<uint8_t> body = env.subspan(kBodyOffset, env.size() - e2eOverheadBytes);
  std::span<const uint8_t, kTagSize> tag(env.data() + env.size() - kTagSize, kTagSize);
  if (auto r = session->Aead().Open(nonce, body, tag); !r) return r;
  // Freshness only after authentication, so forged nonces cannot move the window.
  if (!session->AcceptNonce(nonce)) return fail("e2e replay rejected");
  return {};
}

Result<void> E2EManager::LookUpSender(std::span<const uint8_t, 32> raw, uint64_t generation,
                                      EnvelopeSender& sender) {
  ++sender.lookups_;
  // Cleared now and set last, so a failure at any step leaves no session and the next envelope is
  // looked up afresh. lookups_ rises even then, as the address strings may already have been
  // rewritten.
  sender.session_ = nullptr;
  const base::Base64Key32 text = base::Base64EncodeKey32(raw);
  const std::string_view key(text.data(), text.size());
  sender.PublicKey.clear();
  if (!peers_->SenderForPublicKey(key, sender.MeshIP, sender.MeshIPv6))
    return fail("e2e sender key not allowed");
  if (sender.MeshIP.empty() && sender.MeshIPv6.empty())
    return fail("e2e sender mesh address not found");
  auto session = SessionForPublicKey(key);
  if (!session) return std::unexpected(session.error());
  sender.PublicKey.assign(key);
  sender.manager_ = instance_;
  std::copy(raw.begin(), raw.end(), sender.key_.begin());
  sender.generation_ = generation;
  sender.session_ = *session;
  return {};
}

Result<void> E2EManager::DecryptEnvelopeWithSender(PacketBuffer& envelope, EnvelopeSender& sender) {
  if (auto r = Open(envelope.data(), sender); !r) return r;
  envelope.TrimFront(kBodyOffset);
  envelope.TrimBack(kTagSize);
  return {};
}

// Opens a copy, so the input stays untouched. The sender record is new on each call, so the
// directory is asked every time, unlike in the in-place form.
Result<DecryptedEnvelope> E2EManager::DecryptEnvelopeWithSender(std::span<const uint8_t> envelope) {
  std::vector<uint8_t> copy(envelope.begin(), envelope.end());
  EnvelopeSender sender;
  if (auto r = Open(copy, sender); !r) return std::unexpected(r.error());
  DecryptedEnvelope out;
  out.Plaintext.assign(copy.begin() + kBodyOffset, copy.end() - kTagSize);
  out.SenderPublicKey = std::move(sender.PublicKey);
  out.SenderMeshIP = std::move(sender.MeshIP);
  out.SenderMeshIPv6 = std::move(sender.MeshIPv6);
  return out;
}

}  // namespace tavelo::dataplane
