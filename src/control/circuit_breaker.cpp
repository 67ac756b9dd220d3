/*
 * Tracks failed calls under one mutex and refuses new ones for a while after too many in a row;
 * callers ask Allow first and then report Success or Failure.
 */
#include "control/circuit_breaker.h"

#include <utility>

namespace tavelo::control {

CircuitBreaker::CircuitBreaker(int failure_threshold, Clock::duration timeout, NowFn now)
    : failure_threshold_(failure_threshold), timeout_(timeout), now_(std::move(now)) {}

bool CircuitBreaker::Allow() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::kOpen) return true;
  // Strictly more than the time-out must pass: with 30 s, a call at exactly 30 s is still refused.
  if (now_() - last_failure_ > timeout_) {
    phase_ = Phase::kHalfOpen;
    return true;
  }
  return false;
}

void CircuitBreaker::Success() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  phase_ = Phase::kClosed;
}

void CircuitBreaker::Failure() {
  std::lock_guard lock(mu_);
  ++failures_;
  last_failure_ = now_();
  // In the half-open phase one failure reopens the breaker, whatever the count.
  if (phase_ == Phase::kHalfOpen || failures_ >= failure_threshold_) phase_ = Phase::kOpen;
}

void CircuitBreaker::Reset() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  last_failure_ = {};
  phase_ = Phase::kClosed;
}

std::string CircuitBreaker::State() const {
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::kClosed:
      return "closed";
    case Phase::kOpen:
      return "open";
    case Phase::kHalfOpen:
      return "half-open";
  }
  return "closed";
}

}  // namespace tavelo::control
