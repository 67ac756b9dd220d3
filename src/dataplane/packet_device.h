// A device that carries one IP packet per read or write: the TUN interface in the agent, a
// socket pair in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace tavelo::dataplane {

// What WriteBatch did: the packet bytes written, and the packets refused with the first
// refusal's error.
struct BatchWritten {
  uint64_t bytes = 0;
  size_t failed = 0;
  std::optional<Error> error;
};

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // One packet into `buffer`; blocks until one arrives. After Close it fails at once, also
  // when it was already waiting.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // A packet that is already waiting, without blocking; 0 when none is. Lets a reader take
  // what queued up in one go. A device that cannot tell says 0.
  virtual Result<size_t> ReadWaiting(std::span<uint8_t> buffer) {
    (void)buffer;
    return size_t{0};
  }
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // The packets in their order, each as Write would take it; a device that can merge
  // packets for the kernel does so. Counts what went and what was refused.
  virtual BatchWritten WriteBatch(std::span<const std::span<const uint8_t>> packets) {
    BatchWritten done;
    for (auto p : packets) {
      if (auto w = Write(p); w) {
        done.bytes += p.size();
      } else {
        ++done.failed;
        if (!done.error) done.error = w.error();
      }
    }
    return done;
  }
  virtual Result<void> Close() = 0;
  virtual const std::string& Name() const = 0;
  virtual int MTU() const = 0;
};

}  // namespace tavelo::dataplane
