#include "base/net/udp_batch_receiver.h"

#include <cerrno>

namespace tavelo::base {

UdpBatchReceiver::UdpBatchReceiver(size_t batch, size_t slot_size)
    : slot_size_(slot_size),
      buf_(new uint8_t[batch * slot_size]),
      msgs_(batch),
      iov_(batch),
      from_(batch) {}

std::expected<size_t, int> UdpBatchReceiver::Receive(int fd) {
  count_ = 0;
  // The kernel rewrites the lengths and flags of every header it fills, so all are set again.
  for (size_t i = 0; i < msgs_.size(); ++i) {
    iov_[i] = {buf_.get() + i * slot_size_, slot_size_};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
  }
  int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
  if (n < 0) return std::unexpected(errno);
  count_ = static_cast<size_t>(n);
  return count_;
}

UdpBatchReceiver::Datagram UdpBatchReceiver::operator[](size_t i) const {
  const msghdr& h = msgs_[i].msg_hdr;
  return {{static_cast<const uint8_t*>(iov_[i].iov_base), msgs_[i].msg_len},
          reinterpret_cast<const sockaddr*>(&from_[i]),
          h.msg_namelen,
          (h.msg_flags & MSG_TRUNC) != 0};
}

}  // namespace tavelo::base
