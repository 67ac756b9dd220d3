#include "base/log_limiter.h"

#include <algorithm>

namespace tavelo::base {

logLimiter::logLimiter(std::chrono::nanoseconds interval, size_t max_keys, Clock clock)
    : interval_(interval), max_keys_(max_keys), clock_(std::move(clock)) {}

logLimiter::~logLimiter() {
  for (auto& [_, e] : entries_) {
    if (e.held > 0 && e.trailer) e.trailer(e.held);
  }
}

std::chrono::steady_clock::time_point logLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Forgets the keys whose interval has passed with nothing held back: their next line is
// written anyway.
void logLimiter::Prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.held == 0 && now - kv.second.written >= interval_;
  });
}

std::optional<uint64_t> logLimiter::Admit(std::string_view reason, std::string_view peer) {
  const auto now = Now();
  std::optional<uint64_t> out;
  Due due;
  {
    std::lock_guard lock(mu_);
    out = AdmitLocked(now, reason, peer);
    if (now >= next_due_) due = TakeDue(now);
  }
  // Written outside the lock: a trailer writes a log line.
  for (auto& [write, held] : due) write(held);
  return out;
}

std::optional<uint64_t> logLimiter::AdmitLocked(std::chrono::steady_clock::time_point now,
                                                std::string_view reason, std::string_view peer) {
  std::string key;
  key.reserve(reason.size() + 1 + peer.size());
  key.append(reason).append(1, '\n').append(peer);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) Prune(now);
    if (entries_.size() >= max_keys_) {
      key.resize(reason.size() + 1);  // the reason's shared key
      it = entries_.find(key);
    }
    if (it == entries_.end()) {
      entries_.emplace(std::move(key), Entry{now, 0, {}});
      return 0;
    }
  }
  Entry& e = it->second;
  if (now - e.written < interval_) {
    ++e.held;
    if (e.trailer) next_due_ = std::min(next_due_, e.written + interval_);
    return std::nullopt;
  }
  uint64_t held = e.held;
  e.written = now;
  e.held = 0;
  return held;
}

logLimiter::Entry* logLimiter::Find(std::string_view reason, std::string_view peer) {
  std::string key;
  key.reserve(reason.size() + 1 + peer.size());
  key.append(reason).append(1, '\n').append(peer);
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.find(key.substr(0, reason.size() + 1));
  return it == entries_.end() ? nullptr : &it->second;
}

void logLimiter::Trail(std::string_view reason, std::string_view peer, Trailer trailer) {
  std::lock_guard lock(mu_);
  Entry* e = Find(reason, peer);
  if (!e) return;
  e->trailer = std::move(trailer);
  // Lines held back by other tasks since this one was let through wait on it too.
  if (e->held > 0) next_due_ = std::min(next_due_, e->written + interval_);
}

// The held-back counts whose interval has passed, each taken as a line written now.
logLimiter::Due logLimiter::TakeDue(std::chrono::steady_clock::time_point now) {
  Due due;
  next_due_ = std::chrono::steady_clock::time_point::max();
  for (auto& [_, e] : entries_) {
    if (e.held == 0 || !e.trailer) continue;
    if (now - e.written < interval_) {
      next_due_ = std::min(next_due_, e.written + interval_);
      continue;
    }
    due.emplace_back(e.trailer, e.held);
    e.written = now;
    e.held = 0;
  }
  return due;
}

}  // namespace tavelo::base
