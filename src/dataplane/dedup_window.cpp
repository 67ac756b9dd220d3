/*
 * Hashes datagrams and remembers recent hashes in a ring, searched and updated under one lock.
 */
#include "dataplane/dedup_window.h"

namespace tavelo::dataplane {

bool dedupWindow::Seen(uint64_t fp) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < count_; ++i) {
    if (window_[i] == fp) return true;
  }
  window_[head_] = fp;
  // Once the ring is full this is the oldest entry: the 65th fingerprint overwrites slot 0.
  head_ = (head_ + 1) % window_.size();
  if (count_ < window_.size()) count_++;
  return false;
}

uint64_t datagramFingerprint(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace tavelo::dataplane
