// sharedSnapshot: an immutable value that one writer replaces whole and many packet threads
// read. Each thread keeps the value it last read and fetches the shared one again only when
// the generation counter has moved, so a steady-state read is one load of a counter that
// every core holds in its cache: no lock and no reference-count traffic. Used by the peer
// registry and the route decider's host address list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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
      cached.value = value_.load(std::memory_order_acquire);
      cached.instance = instance_;
      cached.generation = gen;
    }
    return cached.value.get();
  }

  void Set(std::shared_ptr<const T> value) {
    value_.store(std::move(value), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  const uint64_t instance_;  // tells snapshots apart in the per-thread cache
  std::atomic<std::shared_ptr<const T>> value_;
  std::atomic<uint64_t> generation_{1};
};

}  // namespace tavelo::routing
