// The relay manager's one-slot rebalance request: raised by the stream dispatch when a relay
// sends a REDIRECT with a target, never making the raiser wait for the manager; a request
// raised while one is pending is dropped. The relay manager owns it and waits on it between
// its ticks, so a request wakes it early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tavelo::dataplane {

class RebalanceSignal {
 public:
  // False when a request was already pending (this one is dropped).
  bool Raise() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // Takes the pending request; false when none was pending.
  bool Take() {
    std::lock_guard lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }
  // Waits up to `limit` for a request and takes it; false when none came in time or `stop`
  // was requested.
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, limit, [this] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace tavelo::dataplane
