// PacketBuffer: one packet with room before and after it, so that each layer of the
// datagram stack (end-to-end envelope, frame, relay envelope, hybrid seal) writes its
// header and tag in place around the bytes it carries and strips them in place again.
// PacketPool hands out buffers and takes them back, so the packet paths allocate only
// while the pool warms up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tavelo::dataplane {

class PacketBuffer {
 public:
  // Room for the headers of every layer in front (the largest is the end-to-end header,
  // the frame length and a relay envelope with a long peer id) and the two tags behind.
  static constexpr size_t kDefaultHeadroom = 192;
  static constexpr size_t kDefaultTailroom = 64;
  // The largest packet: a 9000-byte MTU setting.
  static constexpr size_t kDefaultPayload = 9216;

  explicit PacketBuffer(size_t payload = kDefaultPayload, size_t headroom = kDefaultHeadroom,
                        size_t tailroom = kDefaultTailroom);

  std::span<uint8_t> data() { return {storage_.data() + begin_, end_ - begin_}; }
  std::span<const uint8_t> data() const { return {storage_.data() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  size_t headroom() const { return begin_; }
  size_t tailroom() const { return storage_.size() - end_; }

  // Empties the buffer, keeping the headroom it was made with free in front.
  void Reset();
  // Empties the buffer and copies `bytes` in after that headroom.
  void Assign(std::span<const uint8_t> bytes);
  // The free space after the packet, to read into; Commit(n) then adds n bytes to the packet.
  std::span<uint8_t> Tail() { return {storage_.data() + end_, tailroom()}; }
  void Commit(size_t n);

  // Grows the packet by n bytes in front (or behind) and returns them. Without enough room
  // the bytes are moved (or, beyond the capacity, the storage grows): never on the steady
  // path when the buffer was sized for the stack.
  std::span<uint8_t> Prepend(size_t n);
  std::span<uint8_t> Append(size_t n);
  // Drops n bytes from the front (or the back); n must not exceed size().
  void TrimFront(size_t n);
  void TrimBack(size_t n);

 private:
  void MakeRoom(size_t front, size_t back);

  std::vector<uint8_t> storage_;
  size_t headroom_;  // as made; Reset restores it
  size_t begin_;
  size_t end_;
};

// A bounded free list of buffers. Each thread keeps a small cache of its own per pool, so
// acquiring and releasing on the packet paths takes no shared lock in the common case; the
// caches trade buffers with the shared list in batches. A buffer may be released on any
// thread: the I/O thread fills buffers that a connection's task releases. A thread's cached
// buffers go back to the shared list when the thread ends, and are freed with the pool when
// the pool goes first. The pool must outlive every buffer it hands out.
class PacketPool {
 public:
  struct Return {
    PacketPool* pool;
    void operator()(PacketBuffer* b) const { pool->Release(b); }
  };
  using Handle = std::unique_ptr<PacketBuffer, Return>;

  // At most `max_free` buffers wait in the shared list; each thread caches at most
  // min(max_free, kThreadCache) more.
  static constexpr size_t kThreadCache = 32;

  explicit PacketPool(size_t max_free = 1024, size_t payload = PacketBuffer::kDefaultPayload);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // An empty buffer with the default headroom.
  Handle Acquire();
  // Buffers waiting in the shared list (not in any thread's cache).
  size_t SharedFree() const;

  struct CacheSlot;  // one thread's cache for one pool

 private:
  friend struct ThreadCaches;
  void Release(PacketBuffer* b);
  CacheSlot& Slot();
  // Moves buffers from the end of `slot` to the shared list (freeing what does not fit)
  // until `keep` remain.
  void Spill(CacheSlot& slot, size_t keep);

  const size_t max_free_;
  const size_t payload_;
  const size_t cache_max_;
  mutable std::mutex mu_;  // guards free_
  std::vector<PacketBuffer*> free_;
  std::vector<CacheSlot*> slots_;  // the threads' caches for this pool; guarded by the
                                   // process-wide cache lock, never on the packet path
};

}  // namespace tavelo::dataplane
