// Reads the datagrams queued on a UDP socket a batch per system call (recvmmsg), each into a
// slot of its own, with its sender. Mesh DNS takes its queries and its upstreams' replies this
// way. The slots are allocated once; pages the kernel never writes stay unmapped, so full-size
// slots cost little. Not thread-safe: one reader at a time, and a batch's datagrams are valid
// until the next Receive.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace tavelo::base {

class UdpBatchReceiver {
 public:
  struct Datagram {
    std::span<const uint8_t> bytes;  // what fit in the slot
    const sockaddr* from;            // the sender, `from_len` bytes
    socklen_t from_len;
    bool truncated;  // longer than the slot: `bytes` hold its start, the rest is lost
  };

  UdpBatchReceiver(size_t batch, size_t slot_size);
  UdpBatchReceiver(const UdpBatchReceiver&) = delete;
  UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

  // Takes up to one batch of what is queued on `fd` without waiting: the number of datagrams
  // read, or the errno of the failed call (EAGAIN when nothing is queued, EINTR, or an error
  // the socket reports, such as ECONNREFUSED on a connected socket). A failure leaves no
  // datagrams.
  std::expected<size_t, int> Receive(int fd);

  // The datagrams of the last Receive, in the order they arrived.
  size_t size() const { return count_; }
  Datagram operator[](size_t i) const;

  size_t batch() const { return msgs_.size(); }

 private:
  const size_t slot_size_;
  std::unique_ptr<uint8_t[]> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> from_;
  size_t count_ = 0;
};

}  // namespace tavelo::base
