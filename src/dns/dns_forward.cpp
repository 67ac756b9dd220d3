/*
 * Forwards raw DNS queries to upstream servers over UDP or TCP and returns the raw reply, or
 * nothing when no upstream gave one. Over UDP several upstreams are asked at once and the first
 * non-empty reply wins; the attempts share a Race, through which the winner closes the others and
 * wakes the waiting caller. Over TCP the upstreams are tried one after another in list order. Each
 * attempt first resolves its upstream, passing over addresses that are this server, and timers
 * bound the waits by closing the socket. The blocking forms run the same coroutines on a private
 * io_context.
 */
#include "dns/dns_forward.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "base/net/host_port.h"

namespace tavelo::dns {
namespace {

namespace net = boost::asio;
using net::awaitable;
using net::use_awaitable;
using net::ip::tcp;
using net::ip::udp;
using Clock = std::chrono::steady_clock;

// Lets resolved addresses be put to the self filter, which takes base::IPAddr.
base::IPAddr FromAsio(const net::ip::address& a) {
  if (a.is_v4()) return base::IPAddr::V4(a.to_v4().to_bytes());
  return base::IPAddr::V6(a.to_v6().to_bytes());
}

net::ip::address ToAsio(const base::IPAddr& ip) {
  if (ip.Is4()) return net::ip::address_v4(ip.As4());
  return net::ip::address_v6(ip.bytes());
}

// The upstream's address: an IP literal directly, a name through the resolver before
// `deadline`; addresses that are this server are passed over.
template <typename Protocol>
awaitable<std::optional<typename Protocol::endpoint>> ResolveUpstream(
    const std::string& upstream, Clock::time_point deadline,
    const std::shared_ptr<const SelfAddressFilter>& self) {
  using Endpoint = typename Protocol::endpoint;
  // The parameters are references, so a caller must await this at once while its own copies live,
  // as both forwarders do.
  auto hp = base::SplitHostPort(upstream);
  if (!hp) co_return std::nullopt;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The whole port text must be a number that fits 16 bits: "53" passes, while "53a", "70000" and
  // an empty port give no endpoint.
  if (ec != std::errc() || p != hp->second.data() + hp->second.size()) co_return std::nullopt;
  if (auto ip = base::IPAddr::Parse(hp->first)) {
    if (self && self->IsSelf(*ip, port)) co_return std::nullopt;
    co_return Endpoint(ToAsio(*ip), port);
  }
  auto ex = co_await net::this_coro::executor;
  auto resolver = std::make_shared<typename Protocol::resolver>(ex);
  auto timer = std::make_shared<net::steady_timer>(ex, deadline);
  // A cancelled timer completes with an error, so the lookup is cancelled only on real expiry. The
  // handler's copy of the pointer keeps the resolver alive until it has run.
  timer->async_wait([resolver](boost::system::error_code e) {
    if (!e) resolver->cancel();
  });
  boost::system::error_code rec;
  auto results = co_await resolver->async_resolve(std::string(hp->first), std::string(hp->second),
                                                  net::redirect_error(use_awaitable, rec));
  timer->cancel();
  if (rec) co_return std::nullopt;
  for (const auto& r : results) {
    // A name may resolve to several addresses, so one that is this server is skipped and the next
    // is tried, where a literal fails outright.
    if (self && self->IsSelf(FromAsio(r.endpoint().address()), port)) continue;
    co_return r.endpoint();
  }
  co_return std::nullopt;
}

std::span<const uint8_t> AsQueryBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The sockets of a race still running, so the winner can close the others.
struct Race {
  // The expiry is never reached in practice: the timer serves as a wake-up, and a wait on it ends
  // by cancel().
  explicit Race(const net::any_io_executor& ex) : signal(ex, Clock::time_point::max()) {}
  // Clears both lists after closing, so a repeated call finds nothing to do. An attempt that
  // registers later would be missed, which is why attempts check `winner` before they register.
  void CloseAll() {
    for (auto& w : sockets) {
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        s->close(ec);
      }
    }
    sockets.clear();
    for (auto& e : exchanges) UpstreamSockets::CancelExchange(e);
    exchanges.clear();
  }
  net::steady_timer signal;
  // Attempts that have not finished yet; at zero without a winner the race is lost.
  size_t pending = 0;
  std::optional<std::string> winner;
  // Weak, so the list keeps no socket open after its attempt has ended.
  std::vector<std::weak_ptr<udp::socket>> sockets;
  std::vector<UpstreamSockets::Cancel> exchanges;  // attempts on pooled sockets
};

// One attempt at one upstream. `race` is null for a lone upstream, and `pool` null means a socket
// of its own. `query` is taken by value so that its bytes stay in the coroutine frame while a send
// or the pool views them.
awaitable<std::optional<std::string>> ForwardUDPOnce(std::string query, std::string upstream,
                                                     std::shared_ptr<Race> race,
                                                     std::shared_ptr<const SelfAddressFilter> self,
                                                     UpstreamSockets* pool) {
  // One deadline covers the lookup, the send and the wait for the reply together.
  auto deadline = Clock::now() + kForwardTimeout;
  auto ep = co_await ResolveUpstream<udp>(upstream, deadline, self);
  if (!ep) co_return std::nullopt;
  if (pool) {
    // The race may have been decided during the lookup, after CloseAll has run; starting now would
    // leave an exchange that nobody cancels.
    if (race && race->winner) co_return std::nullopt;
    co_return co_await pool->Forward(*ep, AsQueryBytes(query), deadline,
                                     race ? &race->exchanges : nullptr);
  }
  auto ex = co_await net::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(ep->protocol(), ec);
  // Connecting a UDP socket sends nothing, but limits what it receives to datagrams from this
  // upstream.
  if (!ec) sock->connect(*ep, ec);
  if (ec) co_return std::nullopt;
  if (race) {
    // No suspension lies between this check and the registration, so CloseAll cannot slip in
    // between on the same executor.
    if (race->winner) co_return std::nullopt;
    race->sockets.push_back(sock);
  }
  auto timer = std::make_shared<net::steady_timer>(ex, deadline);
  // Closing the socket makes the pending send or wait complete with an error, which the code below
  // turns into no answer.
  timer->async_wait([sock](boost::system::error_code e) {
    if (!e) sock->close(e);
  });
  co_await sock->async_send(net::buffer(query), net::redirect_error(use_awaitable, ec));
  if (ec) {
    timer->cancel();
    co_return std::nullopt;
  }
  // The buffer is made once the reply is there, of its size: a forward waiting on a silent
  // upstream holds no memory for a reply.
  co_await sock->async_wait(udp::socket::wait_read, net::redirect_error(use_awaitable, ec));
  size_t queued = ec ? 0 : sock->available(ec);
  if (ec) {
    timer->cancel();
    co_return std::nullopt;
  }
  // At least one byte, as zero queued bytes may mean an empty datagram or a pending socket error;
  // receive() then tells which.
  std::string reply(std::max<size_t>(queued, 1), '\0');
  size_t n = sock->receive(net::buffer(reply), 0, ec);
  timer->cancel();
  if (ec) co_return std::nullopt;
  // An empty datagram comes back as an empty string, not as nullopt; the race treats the two
  // alike.
  reply.resize(n);
  co_return reply;
}

awaitable<std::optional<std::string>> ForwardTCPOnce(
    std::string query, std::string upstream, std::shared_ptr<const SelfAddressFilter> self) {
  // The length prefix has two bytes, so a longer query cannot be framed.
  if (query.size() > 0xFFFF) co_return std::nullopt;
  auto ex = co_await net::this_coro::executor;
  auto ep = co_await ResolveUpstream<tcp>(upstream, Clock::now() + kForwardTimeout, self);
  if (!ep) co_return std::nullopt;
  auto sock = std::make_shared<tcp::socket>(ex);
  // Lookup, connect and exchange each get a fresh kForwardTimeout, so one attempt may take up to
  // about three of them.
  auto timer = std::make_shared<net::steady_timer>(ex, Clock::now() + kForwardTimeout);
  timer->async_wait([sock](boost::system::error_code e) {
    if (!e) sock->close(e);
  });
  boost::system::error_code ec;
  co_await sock->async_connect(*ep, net::redirect_error(use_awaitable, ec));
  timer->cancel();
  if (ec) co_return std::nullopt;
  timer = std::make_shared<net::steady_timer>(ex, Clock::now() + kForwardTimeout);
  timer->async_wait([sock](boost::system::error_code e) {
    if (!e) sock->close(e);
  });
  // DNS over TCP puts a big-endian length before each message: a 300-byte query is preceded by
  // 0x01 0x2C. Prefix and query go out in one write.
  std::string framed;
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xFF));
  framed += query;
  co_await net::async_write(*sock, net::buffer(framed), net::redirect_error(use_awaitable, ec));
  uint8_t len[2];
  if (!ec)
    co_await net::async_read(*sock, net::buffer(len), net::redirect_error(use_awaitable, ec));
  // After a failed write or read `len` holds nothing usable, so the size becomes 0 and the second
  // read is skipped.
  size_t n = ec ? 0 : (size_t(len[0]) << 8 | len[1]);
  std::string reply(n, '\0');
  if (!ec && n > 0)
    co_await net::async_read(*sock, net::buffer(reply), net::redirect_error(use_awaitable, ec));
  timer->cancel();
  // A zero-length reply counts as no answer, so the caller moves on to the next upstream.
  if (ec || n == 0) co_return std::nullopt;
  co_return reply;
}

}  // namespace

awaitable<std::optional<std::string>> forwardDNSQuery(std::string query,
                                                      std::vector<std::string> upstreams,
                                                      std::shared_ptr<const SelfAddressFilter> self,
                                                      UpstreamSockets* sockets) {
  if (upstreams.empty()) co_return std::nullopt;
  // A lone upstream needs no race, and its reply is returned even when empty.
  if (upstreams.size() == 1) {
    co_return co_await ForwardUDPOnce(std::move(query), upstreams[0], nullptr, self, sockets);
  }
  auto ex = co_await net::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  // Set to the full count before the first spawn, so an attempt that ends early cannot bring it to
  // zero while others are still to start.
  race->pending = upstreams.size();
  for (auto& u : upstreams) {
    // The attempts are detached and may still be unwinding after this function has returned. They
    // share ownership of the race, but `sockets` is a plain pointer, so the pool must outlive
    // them.
    net::co_spawn(
        ex,
        [race, query, u, self, sockets]() -> awaitable<void> {
          auto r = co_await ForwardUDPOnce(query, u, race, self, sockets);
          --race->pending;
          // An empty reply is passed over: another upstream may still answer.
          if (r && !r->empty() && !race->winner) {
            race->winner = std::move(r);
            race->CloseAll();
          }
          // With three upstreams, a first failure leaves 2 pending and wakes nobody; a reply from
          // the second wakes the caller at once. The third's later cancel() finds no waiter and
          // does nothing.
          if (race->winner || race->pending == 0) race->signal.cancel();
        },
        net::detached);
  }
  // The attempts run on this executor only when this coroutine waits, so the check and the
  // wait cannot miss a wake-up.
  while (!race->winner && race->pending > 0) {
    boost::system::error_code ec;
    co_await race->signal.async_wait(net::redirect_error(use_awaitable, ec));
  }
  race->CloseAll();
  // Still empty when every attempt failed.
  co_return std::move(race->winner);
}

awaitable<std::optional<std::string>> forwardDNSTCPQuery(
    std::string query, std::vector<std::string> upstreams,
    std::shared_ptr<const SelfAddressFilter> self) {
  for (const auto& u : upstreams) {
    // `query` is copied for each attempt because the next upstream may need it again.
    if (auto r = co_await ForwardTCPOnce(query, u, self)) co_return r;
  }
  co_return std::nullopt;
}

namespace {

// Runs one forward on an io_context of its own until it has an answer or none.
std::optional<std::string> RunBlocking(
    awaitable<std::optional<std::string>> (*forward)(std::string, std::vector<std::string>,
                                                     std::shared_ptr<const SelfAddressFilter>),
    std::string query, std::vector<std::string> upstreams,
    std::shared_ptr<const SelfAddressFilter> self) {
  net::io_context io(1);
  std::optional<std::string> out;
  // Capturing by reference works because io.run() below does not return before the coroutine is
  // done, so the locals outlive it.
  net::co_spawn(
      io,
      [&]() -> awaitable<void> {
        out = co_await forward(std::move(query), std::move(upstreams), self);
      },
      net::detached);
  // Returns when no work is left, which includes attempts that lost a race and are still
  // finishing.
  io.run();
  return out;
}

}  // namespace

std::optional<std::string> forwardDNSQueryBlocking(std::string query,
                                                   std::vector<std::string> upstreams,
                                                   std::shared_ptr<const SelfAddressFilter> self) {
  // forwardDNSQuery has a fourth parameter and a function pointer carries no default arguments, so
  // this captureless lambda adapts it to the three that RunBlocking passes.
  return RunBlocking(
      [](std::string q, std::vector<std::string> u, std::shared_ptr<const SelfAddressFilter> s) {
        return forwardDNSQuery(std::move(q), std::move(u), std::move(s));
      },
      std::move(query), std::move(upstreams), std::move(self));
}

std::optional<std::string> forwardDNSTCPQueryBlocking(
    std::string query, std::vector<std::string> upstreams,
    std::shared_ptr<const SelfAddressFilter> self) {
  return RunBlocking(forwardDNSTCPQuery, std::move(query), std::move(upstreams), std::move(self));
}

}  // namespace tavelo::dns
