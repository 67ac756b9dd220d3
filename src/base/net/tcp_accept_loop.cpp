#include "base/net/tcp_accept_loop.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>

namespace tavelo::base {

namespace net = boost::asio;

net::awaitable<void> AcceptLoop(net::ip::tcp::acceptor& acceptor,
                                std::function<void(net::ip::tcp::socket)> on_accept) {
  std::chrono::milliseconds backoff{0};
  net::steady_timer pause(co_await net::this_coro::executor);
  for (;;) {
    boost::system::error_code ec;
    net::ip::tcp::socket socket =
        co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      pause.expires_after(backoff);
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    on_accept(std::move(socket));
  }
}

std::string ErrnoText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace tavelo::base
