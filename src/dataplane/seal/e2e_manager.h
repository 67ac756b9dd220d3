// End-to-end packet envelope. E2EManager seals every IP packet for the node that takes it
// out of the mesh and opens every packet that arrives, attributing it to the node that
// sealed it; relays and hybrid sessions carry the envelope unopened. It holds the node's
// X25519 key pair and one E2ESession per peer key; peer keys and which keys are allowed
// come from the peer directory (E2EPeerKeys, answered by routing's PeerRegistry). Used by the TUN
// read loop, the connection receive path and the AF_XDP path, all at once.
//
// Envelope: version 0x01 | key length (2, BE) = 32 | sender X25519 key (32) |
//           nonce (12: 4-byte prefix, 8-byte BE counter) | AES-256-GCM(packet) | tag (16)
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/net/ip_addr.h"
#include "base/result.h"
#include "dataplane/seal/e2e_peer_keys.h"
#include "dataplane/seal/replay_window.h"
#include "dataplane/seal/session_cipher.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::dataplane {

inline constexpr uint8_t kE2EVersion = 0x01;
inline constexpr size_t e2eOverheadBytes = 63;
inline constexpr uint64_t e2eReplayWindow = ReplayWindow::kSize;
// Key derivation label of the session key.
inline constexpr std::string_view kE2EInfo = "TAVELO-e2e-v1";

// One peer key's session, serving both directions.
class E2ESession {
 public:
  // How many receive prefixes a session keeps a window for. A peer draws a new prefix at
  // every restart, and a relay may still deliver envelopes of an earlier run, so several
  // prefixes can be live at once; each is judged by its own window only.
  static constexpr size_t kRecvPrefixes = 8;
  using Prefix = std::array<uint8_t, 4>;

  explicit E2ESession(std::span<const uint8_t, 32> key) : aead_(key) {}

  // The next send nonce; the first draws the random prefix, and a failed draw leaves the
  // session as it was.
  Result<SessionCipher::Nonce> NextNonce();
  // Whether `nonce` is fresh under its own prefix's window; records it. A prefix never
  // seen (or forgotten) is accepted and tracked from its counter on; when all slots are
  // taken the least recently used prefix is forgotten, never refused.
  bool AcceptNonce(std::span<const uint8_t> nonce);

  const SessionCipher& Aead() const { return aead_; }

 private:
  struct RecvSlot {
    Prefix prefix{};
    ReplayWindow window;
    uint64_t lastUsed = 0;  // 0: slot empty
  };

  std::mutex mu_;  // guards the nonce and replay state below, not the cipher
  SessionCipher aead_;
  Prefix sendPrefix_{};
  uint64_t sendCounter_ = 0;
  std::array<RecvSlot, kRecvPrefixes> recv_;
  uint64_t recvClock_ = 0;  // ticks once per accepted nonce, orders the slots by use
};

// Who sealed an opened envelope.
struct EnvelopeSender {
  std::string PublicKey;  // standard base64 of the key bytes
  std::string MeshIP;     // may be empty
  std::string MeshIPv6;   // may be empty
  // The non-empty addresses, IPv4 first.
  std::vector<std::string> SenderMeshAddresses() const;

  // Raised whenever the fields above were looked up again; unchanged, they are as they were.
  uint64_t Lookups() const { return lookups_; }

 private:
  friend class E2EManager;
  // A connection's packets come from one or a few senders: while the sender key and the
  // directory's generation stay the same, the look-ups of the last packet stand.
  uint64_t manager_ = 0;  // the instance that looked them up
  std::array<uint8_t, 32> key_{};
  uint64_t generation_ = 0;
  E2ESession* session_ = nullptr;  // null: nothing kept
  uint64_t lookups_ = 0;
};

struct DecryptedEnvelope {
  std::vector<uint8_t> Plaintext;
  std::string SenderPublicKey;
  std::string SenderMeshIP;
  std::string SenderMeshIPv6;
  std::vector<std::string> SenderMeshAddresses() const;
};

class E2EManager {
 public:
  E2EManager(const base::Bytes32& private_key, std::span<const uint8_t> public_key,
             const E2EPeerKeys* peers);
  ~E2EManager();
  E2EManager(const E2EManager&) = delete;
  E2EManager& operator=(const E2EManager&) = delete;

  // Seals `packet` for the node that owns mesh address `target`.
  Result<std::vector<uint8_t>> EncryptPacket(std::span<const uint8_t> packet,
                                             const base::IPAddr& target);
  // The same in place: the buffer's packet becomes its envelope.
  Result<void> EncryptPacket(PacketBuffer& packet, const base::IPAddr& target);

  Result<DecryptedEnvelope> DecryptEnvelopeWithSender(std::span<const uint8_t> envelope);
  // The same in place: the buffer's envelope becomes its packet; `sender` is assigned
  // (its strings keep their capacity from call to call). After a failure the buffer's
  // contents are unspecified: the caller drops it.
  Result<void> DecryptEnvelopeWithSender(PacketBuffer& envelope, EnvelopeSender& sender);

  // The session for a peer key (standard base64 text), made on first use.
  Result<E2ESession*> SessionForPublicKey(std::string_view key);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Checks the header and the sender, then opens `body` in place.
  Result<void> Open(std::span<uint8_t> envelope, EnvelopeSender& sender);
  // The sender of key `raw` from the directory at `generation`, kept in `sender`.
  Result<void> LookUpSender(std::span<const uint8_t, 32> raw, uint64_t generation,
                            EnvelopeSender& sender);

  // Tells managers apart in what a thread or a sender record keeps, even at a reused address.
  const uint64_t instance_;
  base::Bytes32 privateKey_;
  std::vector<uint8_t> publicKey_;
  const E2EPeerKeys* peers_;
  std::shared_mutex mu_;  // guards sessions_; packets take it shared
  std::unordered_map<std::string, std::unique_ptr<E2ESession>, Hash, std::equal_to<>> sessions_;
};

std::unique_ptr<E2EManager> NewE2EManager(const base::Bytes32& private_key,
                                          std::span<const uint8_t> public_key,
                                          const E2EPeerKeys* peers);

}  // namespace tavelo::dataplane
