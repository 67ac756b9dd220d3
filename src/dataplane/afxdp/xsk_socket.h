// XskSocket: the one adapter over libxdp's AF_XDP socket. One socket on one receive queue of
// an interface with its UMEM (the frame memory shared with the kernel) and its four rings,
// plus the redirect program that hands the queue's frames to the socket instead of the
// host's stack. Plain types: frames are offsets into the UMEM, descriptors are (offset,
// length). Used only by the AF_XDP `Consumer`.
//
// Rings and their one user each (the socket itself takes no lock):
//   fill (producer)        Fill          the frame owner's refill
//   rx (consumer)          TakeReceived  the receive task
//   completion (consumer)  TakeCompleted the frame owner
//   tx (producer)          QueueTx/Kick  the sender
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavelo::dataplane::afxdp {

struct XskDesc {
  uint64_t addr = 0;  // offset of the frame in the UMEM
  uint32_t len = 0;
};

// The redirect program and its queue table, attached to one interface.
class XdpRedirect {
 public:
  // Makes the program with room for `queues` queues (nothing attached yet).
  static Result<std::unique_ptr<XdpRedirect>> Make(uint32_t queues);
  Result<void> Attach(int ifindex);
  // Removes the program from the interface it was attached to (none: nothing).
  Result<void> Detach();
  Result<void> Register(uint32_t queue, int socket_fd);
  Result<void> Unregister(uint32_t queue);

 private:
  XdpRedirect(base::UniqueFd map, base::UniqueFd prog)
      : map_(std::move(map)), prog_(std::move(prog)) {}
  base::UniqueFd map_;
  base::UniqueFd prog_;
  base::UniqueFd link_;  // the attachment
};

class XskSocket {
 public:
  struct Options {
    std::string ifname;
    uint32_t queue = 0;
    bool zero_copy = false;
    uint32_t frames = 128;
    uint32_t frame_size = 2048;
    uint32_t ring_size = 64;  // each of the four rings
  };

  // The UMEM and the socket bound to the interface's queue, in the mode asked for.
  static Result<std::unique_ptr<XskSocket>> Create(const Options& o);
  ~XskSocket();
  XskSocket(const XskSocket&) = delete;
  XskSocket& operator=(const XskSocket&) = delete;

  int Fd() const;
  uint32_t FrameSize() const { return frame_size_; }
  uint32_t Frames() const { return frames_; }
  // The frame memory at `addr`, `len` bytes clamped to the UMEM.
  std::span<uint8_t> Frame(uint64_t addr, uint32_t len);

  // Free places in the fill ring (at most the ring size), and putting frames there (no more
  // than that).
  uint32_t FillFree();
  void Fill(std::span<const uint64_t> addrs);

  // Waits up to `limit` for received frames; the number of received descriptors ready. Once
  // the kernel has reported an error on the socket (its interface went away: the socket is
  // unbound for good) every poll fails.
  Result<uint32_t> Poll(std::chrono::milliseconds limit);
  // Takes the received descriptors (up to `out`'s free room) and releases their ring places.
  void TakeReceived(std::vector<XskDesc>& out, uint32_t max);
  // Takes transmitted frames back; appends their offsets to `out`.
  void TakeCompleted(std::vector<uint64_t>& out);

  // Queues one frame for transmission; false when the tx ring has no room.
  bool QueueTx(XskDesc d);
  // Wakes the kernel to send; "try again", "busy" and "interrupted" count as success.
  Result<void> Kick();

 private:
  struct Rings;
  XskSocket() = default;
  std::unique_ptr<Rings> r_;
  uint8_t* area_ = nullptr;
  size_t area_size_ = 0;
  uint32_t frames_ = 0;
  uint32_t frame_size_ = 0;
  uint32_t ring_size_ = 0;
  int dead_ = 0;  // the errno the kernel reported on the socket, kept
};

}  // namespace tavelo::dataplane::afxdp
