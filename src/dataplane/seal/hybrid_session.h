// Hybrid post-quantum session. On a direct peer connection every datagram is sealed a
// second time under a key that an X25519 and an ML-KEM-768 key agreement both protect and
// that is bound to the connection's TLS session through the TLS exporter. The connection
// task runs Handshake once on the connection's first bidirectional stream, right after the
// QUIC handshake; the hub keeps the Session per connection and seals outgoing datagrams
// with it, and the connection's receive task opens incoming ones.
//
// Sealed datagram: nonce prefix (4) | counter (8, BE) | AES-256-GCM(frame) | tag (16)
// Handshake on the stream: client key share, server key share, server confirmation,
// client confirmation; each part a blob (2-byte BE length 1..2048, bytes).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/result.h"
#include "dataplane/seal/replay_window.h"
#include "dataplane/seal/session_cipher.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::dataplane::hybrid {

inline constexpr size_t hybridOverheadBytes = 28;
inline constexpr uint64_t replayWindow = ReplayWindow::kSize;
inline constexpr size_t x25519KeySize = 32;
inline constexpr size_t kMaxBlobSize = 2048;
inline constexpr size_t kConfirmSize = 32;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::string_view kBindingLabel = "TAVELO-hybrid-binding";
inline constexpr std::string_view kBindingContext = "TAVELO-hybrid-context";

// The handshake's stream: a QUIC bidirectional stream in the agent, anything in tests.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Close() = 0;
  // Reads at least one byte (at most buf.size()) and returns how many; fails at the end of
  // the stream, on a reset, or once the deadline has passed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Every later Read and Write fails once `deadline` has passed.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Writes all of `data`.
  virtual Result<void> Write(std::span<const uint8_t> data) = 0;
};

// What the handshake needs of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // The peer's next bidirectional stream.
  virtual Result<std::unique_ptr<Stream>> AcceptStream(std::stop_token stop) = 0;
  // The TLS 1.3 exporter (RFC 8446, section 7.5) of the connection's TLS session.
  virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                            std::span<const uint8_t> context,
                                                            size_t length) = 0;
  // A new bidirectional stream, waiting while the peer's stream limit allows none.
  virtual Result<std::unique_ptr<Stream>> OpenStreamSync(std::stop_token stop) = 0;
};

class Session {
 public:
  // A session under `key` with a fresh nonce prefix drawn from `random`.
  static Result<std::unique_ptr<Session>> New(std::span<const uint8_t, 32> key,
                                              base::RandomSource& random = base::SystemRandom());

  // Seals a frame: many tasks may call this at once.
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> frame);
  Result<void> Encrypt(PacketBuffer& frame);
  // Opens a datagram: one receive task calls this. The in-place form leaves the buffer's
  // contents unspecified after a failure.
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> datagram);
  Result<void> Decrypt(PacketBuffer& datagram);

 private:
  using Prefix = std::array<uint8_t, 4>;
  explicit Session(std::span<const uint8_t, 32> key) : aead_(key) {}
  // Opens in place and runs the replay check; `datagram` keeps its nonce and tag.
  Result<void> Open(std::span<uint8_t> datagram);

  SessionCipher aead_;
  Prefix noncePrefix_{};
  std::atomic<uint64_t> sendCounter_{0};
  std::mutex recvMu_;  // guards the four receive fields below
  Prefix recvPrefix_{};
  bool recvPrefixSet_ = false;
  ReplayWindow recvWindow_;  // its max() is recvMax
};

// Runs the handshake on `conn`: the side that accepted the QUIC connection as the server.
// Every read and write must finish within `timeout` (10 s in the agent). Key pairs, the
// encapsulation and the session's nonce prefix draw from `random`; a failed draw fails the
// handshake. Every secret is wiped on every path out.
Result<std::unique_ptr<Session>> Handshake(std::stop_token stop, Connection* conn, bool isServer,
                                           std::chrono::nanoseconds timeout = kHandshakeTimeout,
                                           base::RandomSource& random = base::SystemRandom());

// Blob framing of the handshake, exposed for the tests and the fuzz target.
Result<std::vector<uint8_t>> ReadBlob(Stream& s);
Result<void> WriteBlob(Stream& s, std::span<const uint8_t> data);

}  // namespace tavelo::dataplane::hybrid
