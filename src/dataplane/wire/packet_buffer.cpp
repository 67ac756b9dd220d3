#include "dataplane/wire/packet_buffer.h"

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

PacketPool::PacketPool(size_t max_free, size_t payload) : max_free_(max_free), payload_(payload) {}

PacketPool::~PacketPool() {
  for (PacketBuffer* b : free_) delete b;
}

PacketPool::Handle PacketPool::Acquire() {
  PacketBuffer* b = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      b = free_.back();
      free_.pop_back();
    }
  }
  if (b == nullptr) b = new PacketBuffer(payload_);
  b->Reset();
  return Handle(b, Return{this});
}

void PacketPool::Release(PacketBuffer* b) {
  {
    std::lock_guard lock(mu_);
    if (free_.size() < max_free_) {
      free_.push_back(b);
      return;
    }
  }
  delete b;
}

}  // namespace tavelo::dataplane
