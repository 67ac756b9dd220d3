#include "dataplane/seal/session_cipher.h"

#include <atomic>
#include <optional>

namespace tavelo::dataplane {
namespace {

std::atomic<uint64_t> next_session_id{1};

// One thread's contexts. A thread serves few sessions at a time (the TUN task seals for
// the peers it is talking to), so a short list scanned from the last hit is enough; when
// it is full the least recently used context is re-keyed for the new session.
class ContextCache {
 public:
  static constexpr size_t kSlots = 32;

  Result<base::Aes256GcmContext*> Get(uint64_t id, std::span<const uint8_t, 32> key) {
    ++clock_;
    if (slots_[last_].id == id) return Touch(last_);
    for (size_t i = 0; i < kSlots; ++i)
      if (slots_[i].id == id) return Touch(i);
    size_t victim = 0;
    for (size_t i = 1; i < kSlots; ++i)
      if (slots_[i].used < slots_[victim].used) victim = i;
    Slot& s = slots_[victim];
    s.id = 0;
    if (s.ctx) {
      if (auto r = s.ctx->Rekey(key); !r) return std::unexpected(r.error());
    } else {
      auto c = base::Aes256GcmContext::Create(key);
      if (!c) return std::unexpected(c.error());
      s.ctx.emplace(std::move(*c));
    }
    s.id = id;
    return Touch(victim);
  }

 private:
  struct Slot {
    uint64_t id = 0;
    uint64_t used = 0;
    std::optional<base::Aes256GcmContext> ctx;
  };

  base::Aes256GcmContext* Touch(size_t i) {
    last_ = i;
    slots_[i].used = clock_;
    return &*slots_[i].ctx;
  }

  std::array<Slot, kSlots> slots_;
  size_t last_ = 0;
  uint64_t clock_ = 0;
};

thread_local ContextCache cache;

}  // namespace

SessionCipher::SessionCipher(std::span<const uint8_t, 32> key)
    : id_(next_session_id.fetch_add(1, std::memory_order_relaxed)) {
  std::copy(key.begin(), key.end(), key_.begin());
}

SessionCipher::~SessionCipher() { base::SecureZero(key_); }

Result<base::Aes256GcmContext*> SessionCipher::Context() const { return cache.Get(id_, key_); }

Result<void> SessionCipher::Seal(std::span<const uint8_t, kNonceSize> nonce,
                                 std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag) const {
  auto ctx = Context();
  if (!ctx) return std::unexpected(ctx.error());
  return (*ctx)->Seal(nonce, data, tag);
}

Result<void> SessionCipher::Open(std::span<const uint8_t, kNonceSize> nonce,
                                 std::span<uint8_t> data,
                                 std::span<const uint8_t, kTagSize> tag) const {
  auto ctx = Context();
  if (!ctx) return std::unexpected(ctx.error());
  return (*ctx)->Open(nonce, data, tag);
}

}  // namespace tavelo::dataplane
