// A TCP service for relay tests: listens on a loopback address, accepts in a thread of its
// own and runs `serve` on each connection in a thread of its own. Header only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tavelo::testing {

class TcpTarget {
 public:
  using Serve = std::function<void(int fd)>;

  // `ip` is "127.0.0.1", "::1" or any local address; port 0 picks one.
  explicit TcpTarget(Serve serve, const std::string& ip = "127.0.0.1", int port = 0)
      : serve_(std::move(serve)) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof(*a);
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 1024) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    address_ = v6 ? "[" + ip + "]:" + std::to_string(port_) : ip + ":" + std::to_string(port_);
    accepter_ = std::thread([this] { AcceptAll(); });
  }
  ~TcpTarget() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  TcpTarget(const TcpTarget&) = delete;
  TcpTarget& operator=(const TcpTarget&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  int accepted() const { return accepted_.load(); }

  // Echoes until the client ends, then ends its side.
  static void Echo(int fd) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      if (::send(fd, buf, n, MSG_NOSIGNAL) != n) break;
    }
  }
  // Reads the whole request up to the client's end, then answers with `reply` (a reply that
  // needs the client's half-close to come at all).
  static Serve ReplyAfterEnd(std::string reply) {
    return [reply](int fd) {
      char buf[16384];
      while (::recv(fd, buf, sizeof(buf), 0) > 0) {
      }
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
    };
  }

 private:
  void AcceptAll() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::mutex mu_;  // guards conns_
  std::list<std::thread> conns_;
};

}  // namespace tavelo::testing
