// sharedSnapshot: an immutable value that one writer replaces whole and many packet threads
// read. Each thread keeps the value it last read and fetches the shared one again only when
// the generation counter has moved, so a steady-state read is one load of a counter that
// every core holds in its cache: no lock and no reference-count traffic. The lock guards only
// the hand-over of a new value, once per thread and change. Used by the peer
// registry and the route decider's host address list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tavelo::routing {

namespace detail {
inline std::atomic<uint64_t> nextSnapshotInstance{1};
}  // namespace detail

template <typename T>
class sharedSnapshot {
 public:
  explicit sharedSnapshot(std::shared_ptr<const T> initial)
      : instance_(detail::nextSnapshotInstance.fetch_add(1, std::memory_order_relaxed)),
        value_(std::move(initial)) {}
  sharedSnapshot(const sharedSnapshot&) = delete;
  sharedSnapshot& operator=(const sharedSnapshot&) = delete;

  // The current value (null when null was stored). The pointer stays valid until this
  // thread's next Get() of any sharedSnapshot<T>; callers copy out what they keep.
  const T* Get() const {
    struct Cached {
      uint64_t instance = 0;
      uint64_t generation = 0;
      std::shared_ptr<const T> value;
    };
    static thread_local Cached cached;
    // Every store precedes its generation raise, so a thread that sees a generation loads at
    // least the value stored before it.
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    if (cached.instance != instance_ || cached.generation != gen) {
      // The value this thread held may be the last reference: freed after the lock.
      std::shared_ptr<const T> previous = std::move(cached.value);
      {
        std::lock_guard lock(mu_);
        cached.value = value_;
      }
      cached.instance = instance_;
      cached.generation = gen;
    }
    return cached.value.get();
  }

  // Raised after every Set: a value looked up after reading a generation is at least as new
  // as that generation.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  void Set(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // `old` is freed here, outside the lock, unless a reader still holds it.
  }

 private:
  const uint64_t instance_;         // tells snapshots apart in the per-thread cache
  mutable std::mutex mu_;           // guards value_
  std::shared_ptr<const T> value_;  // the current value
  std::atomic<uint64_t> generation_{1};
};

}  // namespace tavelo::routing
