// sharedSnapshot: an immutable value that one writer replaces whole and many packet threads
// read. Each thread keeps the value it last read and fetches the shared one again only when
// the generation counter has moved, so a steady-state read is one load of a counter that
// every core holds in its cache and the lock of the thread's own slot: no shared lock and no
// reference-count traffic. The snapshot's lock guards only the hand-over of a new value, once
// per thread and change. A new value also takes the old one from every thread's slot, so a
// thread that stops reading keeps no old value alive (a peer list of 100,000 entries would
// otherwise stay in memory for as long as any thread that once read it stays idle). Used by
// the peer registry, the route decider's host address list and the Linux router's status.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavelo::routing {

namespace detail {
inline std::atomic<uint64_t> nextSnapshotInstance{1};
}  // namespace detail

template <typename T>
class sharedSnapshot {
  // One thread's copy of the value it last read, of whichever snapshot of T that was.
  struct Slot {
    std::mutex mu;  // held by its thread while it reads, and by a writer taking the value
    uint64_t instance = 0;
    uint64_t generation = 0;  // 0: nothing kept
    std::shared_ptr<const T> value;
  };
  // Every live thread's slot, so that a writer can take old values back.
  struct Slots {
    std::mutex mu;  // guards all
    std::vector<Slot*> all;
  };
  static Slots& slots() {
    // Never destroyed: a thread may end after the static objects are gone.
    static Slots* s = new Slots;
    return *s;
  }
  struct ThreadSlot : Slot {
    ThreadSlot() {
      std::lock_guard lock(slots().mu);
      slots().all.push_back(this);
    }
    ~ThreadSlot() {
      std::lock_guard lock(slots().mu);
      std::erase(slots().all, this);
    }
  };

 public:
  // The value while it is read: the thread's slot stays locked until the reader goes, so a
  // writer takes the value back only between reads. One reader of a T per thread at a time.
  class Reader {
   public:
    const T* get() const { return value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class sharedSnapshot;
    Reader(std::unique_lock<std::mutex> hold, const T* value)
        : hold_(std::move(hold)), value_(value) {}
    std::unique_lock<std::mutex> hold_;
    const T* value_;
  };

  explicit sharedSnapshot(std::shared_ptr<const T> initial)
      : instance_(detail::nextSnapshotInstance.fetch_add(1, std::memory_order_relaxed)),
        value_(std::move(initial)) {}
  sharedSnapshot(const sharedSnapshot&) = delete;
  sharedSnapshot& operator=(const sharedSnapshot&) = delete;

  // The current value (a null pointer when null was stored), valid while the reader lives.
  Reader Get() const {
    static thread_local ThreadSlot slot;
    std::unique_lock hold(slot.mu);
    // Every store precedes its generation raise, so a thread that sees a generation loads at
    // least the value stored before it.
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    if (slot.instance != instance_ || slot.generation != gen) {
      std::shared_ptr<const T> previous = std::move(slot.value);
      {
        std::lock_guard lock(mu_);
        slot.value = value_;
      }
      slot.instance = instance_;
      slot.generation = gen;
    }
    return Reader(std::move(hold), slot.value.get());
  }

  // Raised after every Set: a value looked up after reading a generation is at least as new
  // as that generation.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Not while this thread holds a Reader of a T.
  void Set(std::shared_ptr<const T> value) {
    std::vector<std::shared_ptr<const T>> old;
    {
      std::lock_guard lock(mu_);
      old.push_back(std::exchange(value_, std::move(value)));
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard lock(slots().mu);
      for (Slot* s : slots().all) {
        std::lock_guard hold(s->mu);
        if (s->instance != instance_ || s->generation == 0) continue;
        old.push_back(std::move(s->value));
        s->generation = 0;
      }
    }
    // The old values are freed here, by the writer and outside every lock, not by whichever
    // packet thread happened to read last.
  }

 private:
  const uint64_t instance_;         // tells snapshots apart in the per-thread slots
  mutable std::mutex mu_;           // guards value_
  std::shared_ptr<const T> value_;  // the current value
  std::atomic<uint64_t> generation_{1};
};

}  // namespace tavelo::routing
