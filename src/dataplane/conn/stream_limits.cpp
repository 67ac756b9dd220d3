/*
 * Admits streams against two counts under one mutex, the process total and a per-peer map, and
 * hands out a Slot for each one admitted. Destroying the Slot gives the place back and wakes the
 * waiters. WaitForRoom reserves nothing, so its caller must ask Admit again and may still be
 * refused.
 */
#include "dataplane/conn/stream_limits.h"

#include <algorithm>
#include <utility>

namespace tavelo::dataplane {

std::string_view streamRefusalText(streamRefusal r) {
  return r == streamRefusal::kProcess ? "process" : "peer";
}

// Caps below 1 become 1, since a cap of 0 would refuse every stream.
StreamLimits::StreamLimits(int max_process, int max_peer)
    : max_process_(std::max(1, max_process)), max_peer_(std::max(1, max_peer)) {}

// The moved-from slot loses its owner, so the place is released once only.
StreamLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)) {}

StreamLimits::Slot::~Slot() {
  if (owner_) owner_->Release(peer_);
}

std::expected<StreamLimits::Slot, streamRefusal> StreamLimits::Admit(std::string_view peer) {
  std::lock_guard lock(mu_);
  // The peer's own cap first: a peer at its cap is told so even when the process is full.
  auto it = per_peer_.find(std::string(peer));
  if (it != per_peer_.end() && it->second >= max_peer_) {
    return std::unexpected(streamRefusal::kPeer);
  }
  if (live_ >= max_process_) return std::unexpected(streamRefusal::kProcess);
  ++live_;
  if (it == per_peer_.end()) {
    per_peer_.emplace(std::string(peer), 1);
  } else {
    ++it->second;
  }
  return Slot(this, std::string(peer));
}

void StreamLimits::Release(const std::string& peer) {
  std::lock_guard lock(mu_);
  --live_;
  auto it = per_peer_.find(peer);
  // Erasing at zero keeps the map to peers with live streams.
  if (it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
  // Wakes all, since each waiter checks its own peer and a single wake-up could reach one still at
  // its cap.
  room_.notify_all();
}

bool StreamLimits::RoomLocked(const std::string& peer) const {
  auto it = per_peer_.find(peer);
  return live_ < max_process_ && (it == per_peer_.end() || it->second < max_peer_);
}

void StreamLimits::WaitForRoom(std::string_view peer, std::chrono::nanoseconds limit,
                               std::stop_token stop) {
  const std::string key(peer);
  std::unique_lock lock(mu_);
  room_.wait_for(lock, stop, limit, [&] { return RoomLocked(key); });
}

int StreamLimits::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

int StreamLimits::LiveOf(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = per_peer_.find(std::string(peer));
  return it == per_peer_.end() ? 0 : it->second;
}

}  // namespace tavelo::dataplane
