#include "dataplane/wire/packet_buffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>

namespace tavelo::dataplane {

PacketBuffer::PacketBuffer(size_t payload, size_t headroom, size_t tailroom)
    : storage_(headroom + payload + tailroom),
      headroom_(headroom),
      begin_(headroom),
      end_(headroom) {}

void PacketBuffer::Reset() { begin_ = end_ = std::min(headroom_, storage_.size()); }

void PacketBuffer::Assign(std::span<const uint8_t> bytes) {
  Reset();
  auto dst = Append(bytes.size());
  if (!bytes.empty()) std::memcpy(dst.data(), bytes.data(), bytes.size());
}

void PacketBuffer::Commit(size_t n) {
  assert(n <= tailroom());
  end_ += n;
}

void PacketBuffer::MakeRoom(size_t front, size_t back) {
  const size_t len = size();
  if (front + len + back > storage_.size()) {
    std::vector<uint8_t> grown(front + len + back + kDefaultHeadroom + kDefaultTailroom);
    const size_t nb = front + kDefaultHeadroom;
    if (len) std::memcpy(grown.data() + nb, storage_.data() + begin_, len);
    storage_.swap(grown);
    begin_ = nb;
    end_ = nb + len;
    return;
  }
  // Centre the packet in the spare room beyond what was asked for.
  const size_t spare = storage_.size() - (front + len + back);
  const size_t nb = front + spare / 2;
  if (len) std::memmove(storage_.data() + nb, storage_.data() + begin_, len);
  begin_ = nb;
  end_ = nb + len;
}

std::span<uint8_t> PacketBuffer::Prepend(size_t n) {
  if (n > begin_) MakeRoom(n, 0);
  begin_ -= n;
  return {storage_.data() + begin_, n};
}

std::span<uint8_t> PacketBuffer::Append(size_t n) {
  if (n > tailroom()) MakeRoom(0, n);
  const size_t at = end_;
  end_ += n;
  return {storage_.data() + at, n};
}

void PacketBuffer::TrimFront(size_t n) {
  assert(n <= size());
  begin_ += n;
}

void PacketBuffer::TrimBack(size_t n) {
  assert(n <= size());
  end_ -= n;
}

// Each thread holds a few slots, one per pool it uses (a thread meets two or three pools).
// A slot belongs to its thread: only that thread touches its buffers while the pool lives.
// The process-wide cache lock (CacheLock) orders the rare events that cross threads:
// a slot joining or leaving a pool, a thread ending, a pool ending.
struct PacketPool::CacheSlot {
  // Read by the owning thread on every packet, cleared by the pool's destructor: atomic.
  std::atomic<PacketPool*> pool{nullptr};
  std::array<PacketBuffer*, PacketPool::kThreadCache> bufs{};
  size_t n = 0;
};

namespace {

std::mutex& CacheLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct ThreadCaches {
  static constexpr size_t kSlots = 4;
  std::array<PacketPool::CacheSlot, kSlots> slots;
  size_t next_victim = 0;

  // A thread that ends gives its cached buffers back to their pools.
  ~ThreadCaches() {
    std::lock_guard global(CacheLock());
    for (auto& s : slots) Leave(s);
  }

  // Under CacheLock: returns the slot's buffers to its pool and unregisters it.
  static void Leave(PacketPool::CacheSlot& s) {
    PacketPool* p = s.pool.load(std::memory_order_relaxed);
    if (p == nullptr) return;
    p->Spill(s, 0);
    std::erase(p->slots_, &s);
    s.pool.store(nullptr, std::memory_order_relaxed);
  }
};

namespace {
thread_local ThreadCaches thread_caches;
}  // namespace

PacketPool::PacketPool(size_t max_free, size_t payload)
    : max_free_(max_free), payload_(payload), cache_max_(std::min(max_free, kThreadCache)) {}

PacketPool::~PacketPool() {
  std::lock_guard global(CacheLock());
  // Threads that still live keep their slots; the buffers in them go with the pool.
  for (CacheSlot* s : slots_) {
    for (size_t i = 0; i < s->n; ++i) delete s->bufs[i];
    s->n = 0;
    s->pool.store(nullptr, std::memory_order_relaxed);
  }
  for (PacketBuffer* b : free_) delete b;
}

PacketPool::CacheSlot& PacketPool::Slot() {
  ThreadCaches& tc = thread_caches;
  for (auto& s : tc.slots)
    if (s.pool.load(std::memory_order_relaxed) == this) return s;
  // First use on this thread: take a free slot, or give one back to its pool.
  std::lock_guard global(CacheLock());
  CacheSlot* slot = nullptr;
  for (auto& s : tc.slots)
    if (s.pool.load(std::memory_order_relaxed) == nullptr) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    slot = &tc.slots[tc.next_victim];
    tc.next_victim = (tc.next_victim + 1) % ThreadCaches::kSlots;
    ThreadCaches::Leave(*slot);
  }
  slot->n = 0;
  slot->pool.store(this, std::memory_order_relaxed);
  slots_.push_back(slot);
  return *slot;
}

void PacketPool::Spill(CacheSlot& slot, size_t keep) {
  std::lock_guard lock(mu_);
  while (slot.n > keep) {
    PacketBuffer* b = slot.bufs[--slot.n];
    if (free_.size() < max_free_) {
      free_.push_back(b);
    } else {
      delete b;
    }
  }
}

PacketPool::Handle PacketPool::Acquire() {
  PacketBuffer* b = nullptr;
  if (cache_max_ == 0) {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      b = free_.back();
      free_.pop_back();
    }
  } else {
    CacheSlot& slot = Slot();
    if (slot.n == 0) {
      // Refill half the cache at once, so the lock is taken once per several packets.
      std::lock_guard lock(mu_);
      const size_t take = std::min(free_.size(), std::max<size_t>(1, cache_max_ / 2));
      for (size_t i = 0; i < take; ++i) {
        slot.bufs[slot.n++] = free_.back();
        free_.pop_back();
      }
    }
    if (slot.n > 0) b = slot.bufs[--slot.n];
  }
  if (b == nullptr) b = new PacketBuffer(payload_);
  b->Reset();
  return Handle(b, Return{this});
}

void PacketPool::Release(PacketBuffer* b) {
  if (cache_max_ == 0) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < max_free_) {
        free_.push_back(b);
        return;
      }
    }
    delete b;
    return;
  }
  CacheSlot& slot = Slot();
  // A full cache hands half its buffers to the shared list, for the threads that acquire.
  if (slot.n == cache_max_) Spill(slot, cache_max_ / 2);
  slot.bufs[slot.n++] = b;
}

size_t PacketPool::SharedFree() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace tavelo::dataplane
