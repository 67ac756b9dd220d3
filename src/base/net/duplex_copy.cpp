#include "base/net/duplex_copy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tavelo::base {

namespace {

constexpr size_t kCopyBufferBytes = 32 * 1024;

Error ErrnoError(int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return Error(std::move(m));
}

}  // namespace

TcpEnd::TcpEnd(UniqueFd fd, std::chrono::milliseconds idle) : fd_(std::move(fd)), idle_(idle) {}

// Waits until the socket is ready for `events`; an aborted socket reports ready at once
// (its next call fails or sees the end).
Result<void> TcpEnd::WaitFor(short events) {
  for (;;) {
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, idle_.count() > 0 ? static_cast<int>(idle_.count()) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError(errno));
    if (n == 0) return fail("i/o timeout");
    return {};
  }
}

Result<size_t> TcpEnd::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoError(errno));
    if (auto w = WaitFor(POLLIN); !w) return std::unexpected(w.error());
  }
}

Result<void> TcpEnd::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoError(errno));
    if (auto w = WaitFor(POLLOUT); !w) return std::unexpected(w.error());
  }
  return {};
}

void TcpEnd::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// Shutting both directions down wakes a poll or recv in progress on another thread; the
// descriptor itself is closed only when the end goes away, after both threads are done.
void TcpEnd::Abort() { ::shutdown(fd_.get(), SHUT_RDWR); }

Result<uint64_t> CopyToEnd(ByteEnd& dst, ByteEnd& src) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      dst.CloseWrite();
      return total;
    }
    if (auto w = dst.Write(std::span(buf).first(*n)); !w) return std::unexpected(w.error());
    total += *n;
  }
}

std::optional<Error> CopyDuplex(ByteEnd& a, ByteEnd& b, std::stop_token stop) {
  std::mutex mu;  // guards first
  std::optional<Error> first;
  const auto finish = [&](const Result<uint64_t>& r) {
    if (r) return;
    {
      std::lock_guard lock(mu);
      if (!first) first = r.error();
    }
    a.Abort();
    b.Abort();
  };
  std::stop_callback on_stop(stop, [&] {
    a.Abort();
    b.Abort();
  });
  {
    std::jthread forward([&] { finish(CopyToEnd(b, a)); });
    finish(CopyToEnd(a, b));
  }
  if (stop.stop_requested()) return std::nullopt;
  return first;
}

}  // namespace tavelo::base
