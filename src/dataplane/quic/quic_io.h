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
#include <utility>  // before asio: Boost 1.74 misses it

#include "base/result.h"

namespace tavelo::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The QUIC I/O thread: socket reads and timers of every connection.
class QuicIoLoop {
 public:
  QuicIoLoop();
  ~QuicIoLoop();
  QuicIoLoop(const QuicIoLoop&) = delete;
  QuicIoLoop& operator=(const QuicIoLoop&) = delete;

  asio::io_context& context() { return *io_; }

  static std::shared_ptr<QuicIoLoop> Shared();

 private:
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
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

// Reads `socket` on the loop until it is closed, handing every datagram to `on_packet`
// (which, with what it captures, lives until then). Call on the loop thread.
void ReadUdp(std::shared_ptr<UdpSocket> socket, PacketHandler on_packet);

}  // namespace tavelo::dataplane
