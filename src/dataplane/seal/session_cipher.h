// SessionCipher: the AES-256-GCM key of one end-to-end or hybrid session, usable from any
// number of threads at once. Keyed cipher handles are not thread-safe, so each thread
// seals and opens with its own context, kept in a small per-thread cache keyed by the
// session; a context is keyed once and reused for every later packet of that thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/crypto.h"
#include "base/result.h"

namespace tavelo::dataplane {

class SessionCipher {
 public:
  static constexpr size_t kNonceSize = base::Aes256GcmContext::kNonceSize;
  static constexpr size_t kTagSize = base::Aes256GcmContext::kTagSize;
  using Nonce = std::array<uint8_t, kNonceSize>;

  explicit SessionCipher(std::span<const uint8_t, 32> key);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // Seals `data` in place and writes its tag; no associated data.
  Result<void> Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                    std::span<uint8_t, kTagSize> tag) const;
  // Opens `data` in place; a wrong tag fails as the cipher reports it.
  Result<void> Open(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                    std::span<const uint8_t, kTagSize> tag) const;

 private:
  Result<base::Aes256GcmContext*> Context() const;

  base::Bytes32 key_;
  uint64_t id_;  // unique for the life of the process; names the session in the caches
};

}  // namespace tavelo::dataplane
