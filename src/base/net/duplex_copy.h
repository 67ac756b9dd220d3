// Relaying one connection between two byte ends (a TCP socket, a QUIC stream) in both
// directions, as the service bridge and mesh service publishing do. The end of one side's
// input is passed on as the end of the other side's output (a half-close), and the other
// direction goes on until it ends too, so a client that finishes sending still gets its
// whole reply. A failure in either direction, or the caller's stop, ends both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavelo::base {

// One side of a relayed connection. Read and Write may run at once on two threads; Abort
// may be called from any thread, any number of times.
class ByteEnd {
 public:
  virtual ~ByteEnd() = default;
  // Up to buf.size() bytes; 0 at the end of this side's input.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of `data`, or an error.
  virtual Result<void> Write(std::span<const uint8_t> data) = 0;
  // Nothing more will be written (TCP: shutdown for writing; QUIC stream: FIN).
  virtual void CloseWrite() = 0;
  // Ends every read and write in progress or to come.
  virtual void Abort() = 0;
};

// A connected TCP socket. `idle` bounds every wait for a read or a write (zero: no bound);
// a wait that passes it fails with "i/o timeout".
class TcpEnd final : public ByteEnd {
 public:
  TcpEnd(UniqueFd fd, std::chrono::milliseconds idle);
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<void> Write(std::span<const uint8_t> data) override;
  void CloseWrite() override;
  void Abort() override;
  int fd() const { return fd_.get(); }

 private:
  Result<void> WaitFor(short events);

  UniqueFd fd_;
  const std::chrono::milliseconds idle_;
};

// Copies from `src` to `dst` in 32 KiB pieces until `src` ends (then `dst` is closed for
// writing) or either fails: the bytes written, or the first error.
Result<uint64_t> CopyToEnd(ByteEnd& dst, ByteEnd& src);

// Both directions of one relayed connection; returns when both have ended. a→b runs on a
// thread of its own, b→a on the caller's. The first error (none after two clean ends; none
// either when `stop` ended the copy) is returned; it aborts both ends.
std::optional<Error> CopyDuplex(ByteEnd& a, ByteEnd& b, std::stop_token stop);

}  // namespace tavelo::base
