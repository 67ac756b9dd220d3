// The adapter's I/O side: the QUIC I/O loop thread, bound UDP sockets and the one routine
// that reads them. Private to dataplane/quic: only the adapter's sources include it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_loop.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The loop's thread and the context its sockets and timers run on.
class QuicLoop::Io {
 public:
  Io();
  ~Io();

  asio::io_context& context() { return context_; }
  // The buffers datagrams wait in, received until their reader takes them, sent until
  // ngtcp2 has written them; they outlive every connection of the loop.
  PacketPool& datagram_pool() { return datagram_pool_; }

 private:
  // A datagram never exceeds one UDP payload of ours.
  PacketPool datagram_pool_{4096, 1536};
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::jthread thread_;  // last: stopped and joined before the context goes
};

// "host:port", or "[v6]:port".
std::string EndpointText(const udp::endpoint& ep);

// "host:port" (host a literal address, a name, or empty for any) to one UDP endpoint.
Result<udp::endpoint> ResolveAddress(asio::io_context& io, const std::string& address);

// Packets a connection wrote under its lock, waiting to be sent in one system call once
// the lock is released.
struct TxBatch {
  static constexpr size_t kSlots = 64;  // more than one send quantum of full packets
  static constexpr size_t kSlotSize = 1500;

  TxBatch() : buf(new uint8_t[kSlots * kSlotSize]) {}
  uint8_t* Slot(size_t i) { return buf.get() + i * kSlotSize; }
  const uint8_t* Slot(size_t i) const { return buf.get() + i * kSlotSize; }
  bool Full() const { return count == kSlots; }

  // Left uninitialised: every connection has two, and one that sends little touches only
  // the first slots' pages, so setting one up costs no zeroing and little memory.
  std::unique_ptr<uint8_t[]> buf;
  std::array<size_t, kSlots> len{};
  size_t count = 0;
};

// Where the run of packets that can leave as one UDP GSO message, starting at `begin`,
// ends: equal sizes, the last one possibly shorter, within the kernel's segment and byte
// limits. A run of one goes as a plain datagram.
size_t GsoRunEnd(const TxBatch& batch, size_t begin);

// A bound UDP socket. Reads happen on the loop; sends go straight to the kernel from
// whichever thread sends a connection's packets.
struct UdpSocket {
  explicit UdpSocket(asio::io_context& io) : sock(io) {}
  udp::socket sock;
  udp::endpoint local;
  int fd = -1;
  // UDP segmentation offload; off for good once the kernel or the device refuses it.
  mutable std::atomic<bool> gso{true};
  // UDP receive offload: a read may bring a run of equal-sized datagrams as one.
  bool gro = false;

  void SendTo(const uint8_t* data, size_t len, const udp::endpoint& to) const;
  // Every packet of `batch` to `to`, in order, with as few system calls as the kernel takes:
  // runs of equal-sized packets cross the stack once, as one GSO message.
  void SendBatch(const TxBatch& batch, const udp::endpoint& to) const;
};

Result<std::shared_ptr<UdpSocket>> OpenSocket(asio::io_context& io, const udp::endpoint& bind);

// One received UDP datagram and its sender; the bytes live until the handler returns.
struct RxDatagram {
  const uint8_t* data;
  size_t len;
  udp::endpoint from;
};

// The datagrams one system call read, in arrival order; never empty, none of zero length.
using PacketHandler = std::function<void(std::span<const RxDatagram> batch)>;

// A refusal the kernel reported on a connected socket (an ICMP port unreachable).
using RefusedHandler = std::function<void()>;

// Reads `socket` on the loop until it is closed, handing the datagrams to `on_packets` a
// batch at a time and each refusal to `on_refused` (which, with what they capture, live until
// then). Call on the loop thread.
void ReadUdp(std::shared_ptr<UdpSocket> socket, PacketHandler on_packets,
             RefusedHandler on_refused = {});

}  // namespace tavelo::dataplane
