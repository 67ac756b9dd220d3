// The failure breaker shared by every call of the coordinator client: 5 failed calls in a row,
// from whichever callers, open it; while open every call is refused without a request until
// more than 30 s have passed since the last failure. The relay manager resets it whenever a
// relay connects.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace tavelo::control {

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  CircuitBreaker(int failure_threshold, Clock::duration timeout, NowFn now = Clock::now);

  // Whether a call may go out; an open breaker whose time-out has passed turns half-open.
  bool Allow();
  void Success();
  void Failure();
  void Reset();
  // "closed", "open" or "half-open".
  std::string State() const;

 private:
  enum class Phase { kClosed, kOpen, kHalfOpen };

  const int failure_threshold_;
  const Clock::duration timeout_;
  const NowFn now_;

  mutable std::mutex mu_;  // guards the fields below
  int failures_ = 0;
  Clock::time_point last_failure_{};
  Phase phase_ = Phase::kClosed;
};

}  // namespace tavelo::control
