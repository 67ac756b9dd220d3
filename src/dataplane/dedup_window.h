// dedupWindow: the last 64 distinct fingerprints of datagrams received over relay
// connections, so that the receive path drops a datagram a relay delivers twice. Start-up
// owns the one window and hands it to every connection task; datagramFingerprint is its
// fingerprint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace tavelo::dataplane {

class dedupWindow {
 public:
  // True when `fp` is among them (nothing changes); otherwise records it and returns false.
  bool Seen(uint64_t fp);

 private:
  std::mutex mu_;  // guards the ring
  std::array<uint64_t, 64> window_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

// 64-bit FNV-1a of the bytes; 0 for none.
uint64_t datagramFingerprint(std::span<const uint8_t> data);

}  // namespace tavelo::dataplane
