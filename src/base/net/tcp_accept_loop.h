// The TCP accept loop of the agent's Asio servers (the HTTP server and mesh DNS over TCP),
// and the way they write Asio's error texts. Each server keeps its own sessions and log
// lines; only the loop and its back-off live here.
#pragma once

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

namespace tavelo::base {

// Accepts on `acceptor` until it is closed, handing every connection to `on_accept`. A
// failed accept (too many open files, no buffers) does not end the loop: the next try waits
// a pause that doubles from 5 ms to 1 s and starts again at 0 after a success, so the loop
// never spins on it. Runs on the executor it is spawned on; logs nothing.
boost::asio::awaitable<void> AcceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<void(boost::asio::ip::tcp::socket)> on_accept);

// A system error's text as the agent's logs write it, lower-case first letter: "address
// already in use".
std::string ErrnoText(const boost::system::error_code& ec);

}  // namespace tavelo::base
