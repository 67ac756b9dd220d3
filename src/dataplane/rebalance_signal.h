// The relay manager's one-slot rebalance request: raised by the stream dispatch when a relay
// sends a REDIRECT with a target, never making the raiser wait; a request raised while one is
// pending is dropped. The relay manager (planned) owns it and takes the request.
#pragma once

#include <atomic>

namespace tavelo::dataplane {

class RebalanceSignal {
 public:
  // False when a request was already pending (this one is dropped).
  bool Raise() { return !pending_.exchange(true); }
  // Takes the pending request; false when none was pending.
  bool Take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

}  // namespace tavelo::dataplane
