// ReplayWindow: the 64-counter sliding window shared by the end-to-end envelope and the
// hybrid session. It accepts each counter once among the 64 highest seen and refuses
// anything older. Not synchronised: its owner's lock guards it.
#pragma once

#include <cstdint>

namespace tavelo::dataplane {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 64;

  // Starts over with `n` as the only counter seen.
  void Reset(uint64_t n) {
    max_ = n;
    bits_ = 1;
  }

  // Records `n` and returns true when it is fresh; returns false, changing nothing, when it
  // repeats a counter of the window or lies below it.
  bool Accept(uint64_t n) {
    if (n > max_) {
      const uint64_t shift = n - max_;
      bits_ = shift >= kSize ? 0 : bits_ << shift;
      bits_ |= 1;
      max_ = n;
      return true;
    }
    const uint64_t d = max_ - n;
    if (d >= kSize || (bits_ >> d) & 1) return false;
    bits_ |= uint64_t{1} << d;
    return true;
  }

  uint64_t max() const { return max_; }

 private:
  uint64_t max_ = 0;   // highest counter accepted
  uint64_t bits_ = 0;  // bit i: counter max_ - i was accepted
};

}  // namespace tavelo::dataplane
