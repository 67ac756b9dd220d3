// The adapter's I/O side: the QUIC I/O loop thread, bound UDP sockets and the one routine
// that reads them. Private to dataplane/quic: only the adapter's sources include it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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

// A bound UDP socket. Reads happen on the loop; sends go straight to the kernel from
// whichever thread holds the sending connection's lock.
struct UdpSocket {
  explicit UdpSocket(asio::io_context& io) : sock(io) {}
  udp::socket sock;
  udp::endpoint local;
  int fd = -1;

  void SendTo(const uint8_t* data, size_t len, const udp::endpoint& to) const;
};

Result<std::shared_ptr<UdpSocket>> OpenSocket(asio::io_context& io, const udp::endpoint& bind);

// One received UDP datagram and its sender.
using PacketHandler =
    std::function<void(const uint8_t* data, size_t len, const udp::endpoint& from)>;

// A refusal the kernel reported on a connected socket (an ICMP port unreachable).
using RefusedHandler = std::function<void()>;

// Reads `socket` on the loop until it is closed, handing every datagram to `on_packet`
// (which, with what it captures, lives until then) and each refusal to `on_refused`. Call on
// the loop thread.
void ReadUdp(std::shared_ptr<UdpSocket> socket, PacketHandler on_packet,
             RefusedHandler on_refused = {});

}  // namespace tavelo::dataplane
