#include "base/net/tcp_dial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/resolve.h"

namespace tavelo::base {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_storage SockAddr(const IPAddr& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

std::string ErrnoMessage(int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// One address: a non-blocking connect, waited for until `deadline` or the stop (the eventfd).
Result<UniqueFd> ConnectOne(const IPAddr& ip, uint16_t port, Clock::time_point deadline, int wake) {
  UniqueFd fd(
      ::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(ErrnoMessage(errno));
  socklen_t len = 0;
  sockaddr_storage ss = SockAddr(ip, port, len);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(ErrnoMessage(errno));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrnoMessage(errno));
    if (fds[1].revents) return fail("operation canceled");
    if (n == 0) continue;
    int err = 0;
    socklen_t elen = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return fail(ErrnoMessage(err));
    return fd;
  }
}

}  // namespace

Result<UniqueFd> DialTCP(std::string_view hostport, std::chrono::milliseconds limit,
                         std::stop_token stop) {
  const auto wrap = [&](std::string_view why) {
    return fail(fmt::format("dial tcp {}: {}", hostport, why));
  };
  auto split = SplitHostPort(hostport);
  if (!split) return wrap(split.error().message());
  auto [host, port_text] = *split;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return wrap("invalid port");
  }
  const auto deadline = Clock::now() + limit;
  std::vector<IPAddr> addrs;
  if (auto ip = IPAddr::Parse(host)) {
    addrs.push_back(*ip);
  } else {
    auto found = ResolveHost(host, limit);
    if (!found) return wrap(found.error().message());
    addrs = std::move(*found);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return wrap(ErrnoMessage(errno));
  std::stop_callback on_stop(stop, [&] { (void)::eventfd_write(wake.get(), 1); });
  Error last("no addresses");
  for (const auto& ip : addrs) {
    auto fd = ConnectOne(ip.Unmap(), static_cast<uint16_t>(port), deadline, wake.get());
    if (fd) return fd;
    last = fd.error();
    if (stop.stop_requested() || Clock::now() >= deadline) break;
  }
  return wrap(last.message());
}

}  // namespace tavelo::base
