#include "dns/upstream_sockets.h"

#include <stdlib.h>  // arc4random
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <unordered_map>

namespace tavelo::dns {
namespace {

namespace net = boost::asio;
using net::awaitable;
using net::use_awaitable;
using net::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 12;

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

std::optional<upstreamQuestion> upstreamQuestionOf(std::span<const uint8_t> query) {
  if (query.size() < kHeader || (query[4] == 0 && query[5] == 0)) return std::nullopt;
  size_t i = kHeader;
  for (;;) {
    if (i >= query.size()) return std::nullopt;
    const uint8_t len = query[i];
    if (len > 63) return std::nullopt;  // a pointer or a reserved label type
    i += 1 + len;
    if (len == 0) break;
  }
  if (i + 4 > query.size()) return std::nullopt;
  upstreamQuestion q;
  q.name_length = i - kHeader;
  q.bytes.assign(query.begin() + kHeader, query.begin() + i + 4);
  for (size_t k = 0; k < q.name_length; ++k) q.bytes[k] = Lower(q.bytes[k]);
  return q;
}

bool upstreamReplyMatches(std::span<const uint8_t> reply, uint16_t id,
                          const upstreamQuestion& question) {
  if (reply.size() < kHeader + question.bytes.size()) return false;
  if ((reply[0] << 8 | reply[1]) != id || (reply[4] == 0 && reply[5] == 0)) return false;
  for (size_t i = 0; i < question.bytes.size(); ++i) {
    const uint8_t c = reply[kHeader + i];
    if ((i < question.name_length ? Lower(c) : c) != question.bytes[i]) return false;
  }
  return true;
}

struct UpstreamSockets::Exchange {
  explicit Exchange(const net::any_io_executor& ex, Clock::time_point deadline)
      : wake(ex, deadline) {}
  uint8_t client_id[2] = {0, 0};
  upstreamQuestion question;
  std::optional<std::string> reply;
  bool done = false;
  net::steady_timer wake;  // the deadline; cancelled to wake the waiting forward early
};

struct UpstreamSockets::Socket {
  explicit Socket(const net::any_io_executor& ex) : sock(ex), expiry(ex) {}
  udp::socket sock;
  net::steady_timer expiry;
  // message ID on the wire -> the query waiting for it
  std::unordered_map<uint16_t, std::shared_ptr<Exchange>> inflight;
  uint32_t used = 0;
  bool retired = false;  // takes no new queries; closes with its last
  bool reading = false;
};

UpstreamSockets::UpstreamSockets(net::any_io_executor ex)
    : ex_(std::move(ex)), alive_(std::make_shared<bool>(true)) {}

UpstreamSockets::~UpstreamSockets() {
  *alive_ = false;
  for (auto& [_, s] : current_) {
    boost::system::error_code ec;
    s->expiry.cancel();
    s->sock.close(ec);
  }
}

size_t UpstreamSockets::OpenSockets() const { return open_; }

void UpstreamSockets::CancelExchange(const Cancel& c) {
  if (auto e = c.lock(); e && !e->done) {
    e->done = true;
    e->wake.cancel();
  }
}

std::shared_ptr<UpstreamSockets::Socket> UpstreamSockets::SocketFor(const udp::endpoint& upstream) {
  auto it = current_.find(upstream);
  if (it != current_.end()) {
    if (!it->second->retired) return it->second;
    current_.erase(it);
  }
  auto s = std::make_shared<Socket>(ex_);
  boost::system::error_code ec;
  s->sock.open(upstream.protocol(), ec);
  // Unbound: the kernel picks a random source port at connect.
  if (!ec) s->sock.connect(upstream, ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (ec) return nullptr;
  ++open_;
  current_.emplace(upstream, s);
  // Past its lifetime a socket takes no new queries; an idle one closes then.
  s->expiry.expires_after(kSocketLifetime);
  s->expiry.async_wait(
      [this, alive = alive_, w = std::weak_ptr<Socket>(s), upstream](boost::system::error_code e) {
        auto s = w.lock();
        if (e || !*alive || !s) return;
        s->retired = true;
        if (auto it = current_.find(upstream); it != current_.end() && it->second == s)
          current_.erase(it);
        Release(s);
      });
  return s;
}

void UpstreamSockets::Release(const std::shared_ptr<Socket>& s) {
  if (!s->retired || !s->inflight.empty() || !s->sock.is_open()) return;
  boost::system::error_code ec;
  s->expiry.cancel();
  s->sock.close(ec);
  --open_;
}

awaitable<std::optional<std::string>> UpstreamSockets::Forward(const udp::endpoint& upstream,
                                                               std::span<const uint8_t> query,
                                                               Clock::time_point deadline,
                                                               std::vector<Cancel>* on_start) {
  auto question = upstreamQuestionOf(query);
  if (!question) co_return std::nullopt;
  std::shared_ptr<Socket> s = SocketFor(upstream);
  if (!s) co_return std::nullopt;

  auto e = std::make_shared<Exchange>(ex_, deadline);
  e->client_id[0] = query[0];
  e->client_id[1] = query[1];
  e->question = std::move(*question);
  // A fresh unpredictable ID per query: with the random source port it is what an off-path
  // sender has to guess.
  uint16_t id = 0;
  do {
    id = static_cast<uint16_t>(arc4random());
  } while (s->inflight.contains(id));
  std::string wire(reinterpret_cast<const char*>(query.data()), query.size());
  wire[0] = static_cast<char>(id >> 8);
  wire[1] = static_cast<char>(id & 0xFF);
  // Registered before the send, which may wait, so no reply can come back unclaimed.
  s->inflight.emplace(id, e);
  if (++s->used >= kQueriesPerSocket) s->retired = true;
  if (on_start) on_start->push_back(e);
  if (!s->reading) {
    s->reading = true;
    net::co_spawn(ex_, Read(s), net::detached);
  }

  boost::system::error_code ec;
  s->sock.send(net::buffer(wire), 0, ec);
  if (ec == net::error::would_block) {
    ec.clear();
    co_await s->sock.async_send(net::buffer(wire), net::redirect_error(use_awaitable, ec));
  }
  if (!ec && !e->done) {
    co_await e->wake.async_wait(net::redirect_error(use_awaitable, ec));
  }
  e->done = true;
  if (auto it = s->inflight.find(id); it != s->inflight.end() && it->second == e)
    s->inflight.erase(it);
  Release(s);
  co_return std::move(e->reply);
}

// Takes what the socket holds a batch per call, each time it is readable, and hands each
// datagram that matches a query in flight to it. An unreachable upstream ends every query in
// flight on its socket, as it would have ended each query's own socket. After a bounded number
// of full batches the server gets its turn; the socket is edge-triggered, so reading then goes
// on without waiting.
awaitable<void> UpstreamSockets::Read(std::shared_ptr<Socket> s) {
  constexpr int kRounds = 8;
  auto alive = alive_;
  auto ex = co_await net::this_coro::executor;
  if (!rx_) rx_ = std::make_unique<base::UdpBatchReceiver>(kReadBatch, kMaxDatagram);
  bool queued = false;
  while (*alive && s->sock.is_open()) {
    boost::system::error_code ec;
    if (queued) {
      co_await net::post(ex, use_awaitable);
    } else {
      co_await s->sock.async_wait(udp::socket::wait_read, net::redirect_error(use_awaitable, ec));
    }
    if (!*alive || !s->sock.is_open()) break;
    queued = false;
    for (int round = 0; round < kRounds; ++round) {
      auto got = rx_->Receive(s->sock.native_handle());
      if (!got) {
        if (got.error() == EINTR) continue;
        if (got.error() != ECONNREFUSED) break;
        for (auto& [_, e] : s->inflight) {
          e->done = true;
          e->wake.cancel();
        }
        s->inflight.clear();
        continue;
      }
      const int n = static_cast<int>(*got);
      for (int i = 0; i < n; ++i) Deliver(*s, (*rx_)[i].bytes);
      if (n < kReadBatch) break;
      queued = round == kRounds - 1;
    }
  }
  s->reading = false;
}

void UpstreamSockets::Deliver(Socket& s, std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeader) return;
  auto it = s.inflight.find(static_cast<uint16_t>(datagram[0] << 8 | datagram[1]));
  if (it == s.inflight.end()) return;
  Exchange& e = *it->second;
  if (!upstreamReplyMatches(datagram, it->first, e.question)) return;
  e.reply.emplace(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  (*e.reply)[0] = static_cast<char>(e.client_id[0]);
  (*e.reply)[1] = static_cast<char>(e.client_id[1]);
  e.done = true;
  e.wake.cancel();
  s.inflight.erase(it);
}

}  // namespace tavelo::dns
