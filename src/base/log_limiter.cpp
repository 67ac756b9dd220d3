#include "base/log_limiter.h"

namespace tavelo::base {

logLimiter::logLimiter(std::chrono::nanoseconds interval, size_t max_keys, Clock clock)
    : interval_(interval), max_keys_(max_keys), clock_(std::move(clock)) {}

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
  std::string key;
  key.reserve(reason.size() + 1 + peer.size());
  key.append(reason).append(1, '\n').append(peer);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) Prune(now);
    if (entries_.size() >= max_keys_) {
      key.resize(reason.size() + 1);  // the reason's shared key
      it = entries_.find(key);
    }
    if (it == entries_.end()) {
      entries_.emplace(std::move(key), Entry{now, 0});
      return 0;
    }
  }
  Entry& e = it->second;
  if (now - e.written < interval_) {
    ++e.held;
    return std::nullopt;
  }
  uint64_t held = e.held;
  e = Entry{now, 0};
  return held;
}

}  // namespace tavelo::base
