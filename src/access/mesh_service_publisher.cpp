/*
 * Keeps one listening TCP socket for each pair of valid service and mesh address, and relays
 * accepted connections, up to a cap, to the service's target. Update builds the wanted set, closes
 * listeners that left it or changed, then opens the absent ones; start and close do the socket
 * work while the caller holds mu_. Accept loops share the single thread of IoThread, while each
 * relay runs as a task in proxies_ and can outlast its listener. At destruction the listeners go
 * first, then the relays, then the io thread.
 */
#include "access/mesh_service_publisher.h"

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
// clang-format on
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <future>

#include "base/net/duplex_copy.h"
#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/tcp_accept_loop.h"
#include "base/net/tcp_dial.h"
#include "base/text.h"

namespace tavelo::access {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string publishedService::String() const {
  return fmt::format("{}:{}->{}", ID, ListenPort, Target);
}

bool publishableProtocol(std::string_view protocol) {
  return protocol.empty() || protocol == "tcp" || protocol == "tls" || protocol == "http" ||
         protocol == "https" || protocol == "tls-passthrough";
}

std::string canonicalPublishIP(std::string_view text) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(text));
  if (!ip) return "";
  return ip->Unmap().ToString();
}

std::string listenerKey(std::string_view id, std::string_view ip) {
  return fmt::format("{}|{}", id, ip);
}

namespace {

// The whole text must parse as an int; trailing characters or overflow give nullopt. Leading zeros
// are accepted, so "08080" gives 8080. The port range is not checked.
std::optional<int> NumericPort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::string ListenText(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                           : fmt::format("{}:{}", ip, port);
}

}  // namespace

bool validPublishedService(const publishedService& s) {
  if (base::TrimSpace(s.ID).empty()) return false;
  // Besides the range, ports 53 and 8853 are never published. The bounds also keep start's cast to
  // uint16_t from wrapping.
  if (s.ListenPort < 1 || s.ListenPort > 65535 || s.ListenPort == 53 || s.ListenPort == 8853) {
    return false;
  }
  if (base::TrimSpace(s.Target).empty() || !base::SplitHostPort(s.Target)) return false;
  return publishableProtocol(base::ToLowerASCII(base::TrimSpace(s.Protocol)));
}

bool samePublishedService(const publishedService& a, const publishedService& b) {
  return a.ID == b.ID && a.ListenPort == b.ListenPort && a.Target == b.Target &&
         base::ToLowerASCII(a.Protocol) == base::ToLowerASCII(b.Protocol);
}

// The io_context of the listeners' accept loops and its one thread.
struct meshServicePublishManager::IoThread {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  // Declared last, so that io and work exist before the thread starts, and the jthread joins
  // before they are destroyed.
  std::jthread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
  }
  // Runs `fn` on the loop's thread and waits for it: acceptors are touched only there.
  template <typename Fn>
  auto Run(Fn fn) {
    // The posted lambda borrows the task from this stack frame, and get() waits for its result.
    // Calling this from the io thread, or after io has stopped, would wait forever.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    net::post(io, [&task] { task(); });
    return done.get();
  }
};

struct meshServicePublishManager::Listener {
  publishedService service;
  std::string listenIP;
  std::string listen;  // address:port
  std::shared_ptr<tcp::acceptor> acceptor;
  // Connections this listener relays now; shared with its proxies, which outlive it.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
};

meshServicePublishManager::meshServicePublishManager(std::stop_token ctx,
                                                     std::vector<std::string> ips,
                                                     base::StructuredLogger* logger,
                                                     publishLimits limits)
    : listen_ips_(std::move(ips)),
      logger_(logger),
      limits_(limits),
      ctx_(std::move(ctx)),
      io_(std::make_unique<IoThread>()) {}

meshServicePublishManager::~meshServicePublishManager() {
  (void)Close();
  // Close waits on the io thread to shut the acceptors, so io_ must still run then and is released
  // last. Relay tasks hold a pointer to this object and are stopped before its members go.
  proxies_.Stop();
  io_.reset();
}

std::unique_ptr<meshServicePublishManager> meshServicePublishManager::newMeshServicePublisherForIPs(
    std::stop_token ctx, const std::vector<std::string>& ips, base::StructuredLogger* logger,
    publishLimits limits) {
  std::vector<std::string> kept;
  for (const auto& ip : ips) {
    std::string c = canonicalPublishIP(ip);
    if (c.empty()) {
      if (logger) {
        logger->Warn("mesh_service_publish_address_skipped",
                     {{"reason", "invalid_mesh_ip"}, {"mesh_ip", base::TrimSpace(ip)}});
      }
      continue;
    }
    if (std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    if (logger) logger->Warn("mesh_service_publish_disabled", {{"reason", "no_valid_mesh_ips"}});
    return nullptr;
  }
  return std::unique_ptr<meshServicePublishManager>(
      new meshServicePublishManager(std::move(ctx), std::move(kept), logger, limits));
}

bool meshServicePublishManager::targetWouldLoop(const publishedService& s) const {
  auto split = base::SplitHostPort(base::TrimSpace(s.Target));
  if (!split) return false;
  std::string host = canonicalPublishIP(split->first);
  if (host.empty()) return false;
  auto port = NumericPort(split->second);
  if (!port || *port != s.ListenPort) return false;
  return std::find(listen_ips_.begin(), listen_ips_.end(), host) != listen_ips_.end();
}

void meshServicePublishManager::Update(const std::vector<publishedService>& services) {
  struct Wanted {
    publishedService service;
    std::string ip;
  };
  std::map<std::string, Wanted> wanted;
  for (const auto& s : services) {
    if (!validPublishedService(s)) continue;
    if (targetWouldLoop(s)) {
      if (logger_) {
        logger_->Warn(
            "mesh_service_publish_skipped",
            {{"service_id", s.ID}, {"target", s.Target}, {"reason", "target_matches_listener"}});
      }
      continue;
    }
    // The key holds the ID and not the port, so of two services with one ID the later in the list
    // wins.
    for (const auto& ip : listen_ips_) wanted[listenerKey(s.ID, ip)] = Wanted{s, ip};
  }

  std::lock_guard lock(mu_);
  // Closing comes before opening so that a port can change hands in one call: if service a leaves
  // port 443 and b takes it, a's socket must be gone before b binds.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second.ip == it->second->listenIP &&
        samePublishedService(w->second.service, it->second->service)) {
      ++it;
      continue;
    }
    (void)close(*it->second);
    it = listeners_.erase(it);
  }
  for (const auto& [key, w] : wanted) {
    if (listeners_.contains(key)) continue;
    auto l = start(w.service, w.ip);
    // A failed key stays out of listeners_, so the next Update that still wants it tries again,
    // while the other listeners carry on.
    if (!l) {
      if (logger_) {
        logger_->Error("mesh_service_publish_error",
                       {{"service_id", w.service.ID},
                        {"listen", ListenText(w.ip, w.service.ListenPort)},
                        {"target", w.service.Target},
                        {"error", l.error()}});
      }
      continue;
    }
    listeners_.emplace(key, std::move(*l));
  }
}

Result<std::unique_ptr<meshServicePublishManager::Listener>> meshServicePublishManager::start(
    const publishedService& s, const std::string& ip) {
  auto l = std::make_unique<Listener>();
  l->service = s;
  l->listenIP = ip;
  l->listen = ListenText(ip, s.ListenPort);
  boost::system::error_code ec;
  auto addr = net::ip::make_address(ip, ec);
  if (ec) return fail(fmt::format("listen tcp {}: {}", l->listen, base::ErrnoText(ec)));
  // Set up on the calling thread, since no accept loop knows the acceptor until co_spawn below;
  // from then on only the io thread uses it.
  auto acceptor = std::make_shared<tcp::acceptor>(io_->io);
  tcp::endpoint ep(addr, static_cast<uint16_t>(s.ListenPort));
  acceptor->open(ep.protocol(), ec);
  // Both options must be set before bind. reuse_address lets a port be bound again while relayed
  // connections of a closed listener still use it. Each step runs only while ec is clear, so the
  // first error is the one reported.
  if (!ec && addr.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen tcp {}: {}", l->listen, base::ErrnoText(ec)));
  l->acceptor = acceptor;

  // Each accepted connection is relayed on a task of its own, as plain blocking sockets.
  auto on_accept = [this, service = s, live = l->live](tcp::socket sock) {
    // Only this handler raises live, and it runs on the one io thread, so the check and the later
    // add cannot take a listener past its cap; relay tasks only lower it. With a cap of 1024, a
    // connection arriving while 1024 are live is closed.
    if (live->load() >= limits_.max_connections) {
      refused_->fetch_add(1);
      boost::system::error_code ignored;
      sock.close(ignored);
      return;
    }
    base::UniqueFd accepted(sock.release());
    ::fcntl(accepted.get(), F_SETFL, ::fcntl(accepted.get(), F_GETFL) | O_NONBLOCK);
    live->fetch_add(1);
    auto fd = std::make_shared<base::UniqueFd>(std::move(accepted));
    proxies_.Spawn(ctx_, [this, service, live, fd](std::stop_token stop) {
      proxy(stop, service, std::move(*fd));
      live->fetch_sub(1);
    });
  };
  // The coroutine holds its own reference to the acceptor, since the Listener may be erased while
  // the loop is still unwinding after close.
  net::co_spawn(
      io_->io, [acceptor, on_accept]() { return base::AcceptLoop(*acceptor, on_accept); },
      net::detached);
  if (logger_) {
    logger_->Info("mesh_service_published", {{"service_id", s.ID},
                                             {"name", s.Name},
                                             {"listen", l->listen},
                                             {"target", s.Target},
                                             {"protocol", s.Protocol}});
  }
  return l;
}

void meshServicePublishManager::proxy(std::stop_token stop, const publishedService& s,
                                      base::UniqueFd accepted) {
  base::TcpEnd client(std::move(accepted), limits_.idle);
  auto target = base::DialTCP(base::TrimSpace(s.Target), limits_.dial, stop);
  if (!target) {
    if (logger_ && !stop.stop_requested()) {
      logger_->Error("mesh_service_dial_error",
                     {{"service_id", s.ID}, {"target", s.Target}, {"error", target.error()}});
    }
    return;
  }
  base::TcpEnd upstream(std::move(*target), limits_.idle);
  if (auto err = base::CopyDuplex(client, upstream, stop); err && logger_) {
    logger_->Error("mesh_service_proxy_error",
                   {{"service_id", s.ID}, {"target", s.Target}, {"error", *err}});
  }
}

Result<void> meshServicePublishManager::close(Listener& l) {
  if (logger_) {
    logger_->Info("mesh_service_unpublished", {{"service_id", l.service.ID}, {"listen", l.listen}});
  }
  boost::system::error_code ec;
  auto acceptor = l.acceptor;
  // Waits until the io thread has closed the socket, so the port is released when this returns and
  // Update can bind it again.
  io_->Run([&] { acceptor->close(ec); });
  if (ec) return fail(base::ErrnoText(ec));
  return {};
}

// Tries every listener even after a failure and returns the first error. A second call finds the
// map empty and succeeds, so the destructor can follow an explicit Close. Running relays are left
// alone.
Result<void> meshServicePublishManager::Close() {
  std::lock_guard lock(mu_);
  Result<void> first;
  for (auto& [_, l] : listeners_) {
    auto r = close(*l);
    if (!r && first) first = r;
  }
  listeners_.clear();
  return first;
}

std::vector<std::string> meshServicePublishManager::activeListeners() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, _] : listeners_) keys.push_back(k);
  return keys;
}

std::string meshServicePublishManager::listenerAddress(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(key);
  return it == listeners_.end() ? "" : it->second->listen;
}

}  // namespace tavelo::access
