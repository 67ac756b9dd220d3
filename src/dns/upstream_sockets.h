// Connected UDP sockets to upstreams, shared by the forwards of the UDP server so a forwarded
// query costs one send and a share of one receive instead of a socket of its own. Each query
// goes out under a fresh random message ID (the client's is put back on the reply), and a
// datagram is taken as the reply only when its ID and first question are the query's; anything
// else arriving on the socket is dropped. A socket carries a bounded number of queries and
// lives a bounded time, so its random source port changes often; it closes once its last query
// has ended. Lives on the server's one Asio thread; nothing here locks.
#pragma once

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/net/udp_batch_receiver.h"

namespace tavelo::dns {

// The first question of a query as a reply must echo it: the name in wire form (lower case,
// since upstreams may change the letter case), the type and the class.
struct upstreamQuestion {
  std::vector<uint8_t> bytes;
  size_t name_length = 0;
};
// None when the query counts no question or its first name is not a plain run of labels.
std::optional<upstreamQuestion> upstreamQuestionOf(std::span<const uint8_t> query);
// Whether `reply` carries message ID `id` and echoes `question` first.
bool upstreamReplyMatches(std::span<const uint8_t> reply, uint16_t id,
                          const upstreamQuestion& question);

class UpstreamSockets {
 public:
  // A socket takes at most this many queries, and new ones only for this long.
  static constexpr uint32_t kQueriesPerSocket = 256;
  static constexpr std::chrono::seconds kSocketLifetime{5};

  explicit UpstreamSockets(boost::asio::any_io_executor ex);
  ~UpstreamSockets();
  UpstreamSockets(const UpstreamSockets&) = delete;
  UpstreamSockets& operator=(const UpstreamSockets&) = delete;

  // A handle a race uses to stop an exchange still waiting.
  struct Exchange;
  using Cancel = std::weak_ptr<Exchange>;

  // Sends `query` to `upstream` and waits until `deadline` for its reply: the reply's bytes
  // with the query's own ID, or none (no socket, a failed send, the deadline, or `on_start`'s
  // handle cancelled). `query` must hold a header and a first question. `on_start`, when
  // given, receives the handle before the wait starts.
  boost::asio::awaitable<std::optional<std::string>> Forward(
      const boost::asio::ip::udp::endpoint& upstream, std::span<const uint8_t> query,
      std::chrono::steady_clock::time_point deadline, std::vector<Cancel>* on_start = nullptr);
  static void CancelExchange(const Cancel& c);

  // Sockets open now (for tests and the descriptor check).
  size_t OpenSockets() const;

 private:
  struct Socket;
  std::shared_ptr<Socket> SocketFor(const boost::asio::ip::udp::endpoint& upstream);
  boost::asio::awaitable<void> Read(std::shared_ptr<Socket> s);
  void Deliver(Socket& s, std::span<const uint8_t> datagram);
  void Release(const std::shared_ptr<Socket>& s);

  static constexpr int kReadBatch = 16;
  static constexpr size_t kMaxDatagram = 65535;

  boost::asio::any_io_executor ex_;
  // upstream -> the socket taking its new queries
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<Socket>> current_;
  size_t open_ = 0;
  std::shared_ptr<bool> alive_;  // false once the pool is gone; readers stop on it
  // The batch receiver shared by every socket's reader (one thread): each batch is handed
  // out before the next read.
  std::unique_ptr<base::UdpBatchReceiver> rx_;
};

}  // namespace tavelo::dns
