#include "dns/magic_dns_server.h"

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
// clang-format on
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/tcp_accept_loop.h"
#include "base/net/udp_batch_receiver.h"
#include "base/task_group.h"
#include "base/text.h"
#include "core/mesh_addressing.h"
#include "dns/dns_forward.h"
#include "dns/dns_names.h"
#include "dns/dns_sync.h"
#include "dns/dns_upstreams.h"
#include "dns/doh_stub.h"
#include "dns/magic_dns_state.h"

namespace tavelo::dns {
namespace {

namespace net = boost::asio;
using net::awaitable;
using net::use_awaitable;
using net::ip::tcp;
using net::ip::udp;

// Open DNS-over-TCP connections; one more is closed as soon as it is accepted.
constexpr size_t kMaxTCPConnections = 256;
constexpr std::chrono::seconds kTCPDeadline{5};

base::IPAddr FromAsio(const net::ip::address& a) {
  if (a.is_v4()) return base::IPAddr::V4(a.to_v4().to_bytes());
  return base::IPAddr::V6(a.to_v6().to_bytes());
}

// Replies gathered to go out with one call: the local replies of one receive batch, or the
// forwarded replies that arrived together.
class ReplyBatch {
 public:
  static constexpr int kSize = 32;
  bool Full() const { return count_ == kSize; }
  void Add(std::string reply, const udp::endpoint& to) {
    if (reply.empty()) return;
    replies_[count_] = std::move(reply);
    to_[count_] = to;
    ++count_;
  }
  // Send failures are not retried; a datagram the socket cannot take now is dropped.
  void Flush(udp::socket& sock) {
    std::array<mmsghdr, kSize> msgs{};
    std::array<iovec, kSize> iov{};
    for (int i = 0; i < count_; ++i) {
      iov[i] = {replies_[i].data(), replies_[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = to_[i].data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_[i].size());
    }
    for (int sent = 0; sent < count_;) {
      int n = ::sendmmsg(sock.native_handle(), msgs.data() + sent, unsigned(count_ - sent),
                         MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // A datagram that failed is skipped; the rest still go.
      sent += n > 0 ? n : 1;
    }
    count_ = 0;
  }

 private:
  std::array<std::string, kSize> replies_;
  std::array<udp::endpoint, kSize> to_;
  int count_ = 0;
};

// What the serving coroutines share; lives in magicDNSLoop's frame while its loop runs.
struct Serving {
  std::shared_ptr<magicDNSState> state;
  std::string domain;
  uint32_t ttl = 0;
  std::vector<std::string> upstreams;
  std::atomic<std::shared_ptr<const SelfAddressFilter>> self;
  base::StructuredLogger* log = nullptr;
  std::unique_ptr<UpstreamSockets> sockets;  // UDP forwards; on the loop's thread only
  ReplyBatch forwarded;                      // forwarded replies not sent yet
  bool forwarded_flush_posted = false;
  // The descriptor budget is shared out once: a quarter (at most kMaxTCPConnections) for
  // accepted TCP connections, so mesh names still answer over TCP while forwards fill theirs,
  // the rest for forwards to upstreams (one per upstream raced over UDP, whose shared sockets
  // never outnumber them, and one per TCP forward).
  size_t tcp_connections = 0;  // on the loop's thread only
  size_t max_tcp_connections = 0;
  size_t forward_descriptors = 0;  // on the loop's thread only
  size_t max_forward_descriptors = 0;
  bool TakeForward(size_t n) {
    if (forward_descriptors + n > max_forward_descriptors) return false;
    forward_descriptors += n;
    return true;
  }
};

std::string RefusedFor(std::span<const uint8_t> query) {
  auto r = buildDNSResponseHeaderRefused(query);
  return r ? std::move(*r) : std::string();
}

awaitable<void> ForwardUDP(Serving& s, udp::socket& sock, std::string query,
                           std::vector<std::string> upstreams, udp::endpoint from) {
  const size_t held = upstreams.size();
  auto r = co_await forwardDNSQuery(query, std::move(upstreams), s.self.load(), s.sockets.get());
  s.forward_descriptors -= held;
  std::string reply = r ? std::move(*r) : RefusedFor(AsBytes(query));
  // Replies that arrive together leave together: the flush runs after the forwards woken with
  // this one.
  if (s.forwarded.Full()) s.forwarded.Flush(sock);
  s.forwarded.Add(std::move(reply), from);
  if (!s.forwarded_flush_posted) {
    s.forwarded_flush_posted = true;
    net::post(sock.get_executor(), [&s, &sock] {
      s.forwarded_flush_posted = false;
      s.forwarded.Flush(sock);
    });
  }
}

void HandleUDP(Serving& s, udp::socket& sock, const net::any_io_executor& ex,
               std::span<const uint8_t> query, const udp::endpoint& from, ReplyBatch& out) {
  bool allowed = queryAllowedFrom(FromAsio(from.address()));
  dnsResolution res = s.state->resolveDNSQuery(query, s.domain, s.ttl, s.upstreams, allowed);
  switch (res.kind) {
    case dnsResolveLocal:
      out.Add(std::move(res.response), from);
      break;
    case dnsResolveForward:
      if (!s.TakeForward(res.upstreams.size())) {
        out.Add(RefusedFor(query), from);
        break;
      }
      net::co_spawn(ex,
                    ForwardUDP(s, sock, std::string(query.begin(), query.end()),
                               std::move(res.upstreams), from),
                    net::detached);
      break;
    case dnsResolveRefused:
      out.Add(RefusedFor(query), from);
      break;
    case dnsResolveDrop:
      break;
  }
}

// Waits until the socket is readable, then takes what is queued a batch per call and answers
// each batch's local replies with one send. After a bounded number of full batches it lets TCP
// and forwarding replies have their turn, and comes back without waiting: the socket is
// edge-triggered, so what is still queued would raise no new wake-up.
awaitable<void> ServeUDP(Serving& s, udp::socket& sock, const std::stop_token& stop) {
  constexpr int kBatch = ReplyBatch::kSize;
  constexpr int kRounds = 8;
  constexpr size_t kMaxDatagram = 65535;
  auto ex = co_await net::this_coro::executor;
  base::UdpBatchReceiver rx(kBatch, kMaxDatagram);
  ReplyBatch out;
  bool queued = false;  // the last round left datagrams in the socket
  for (;;) {
    boost::system::error_code ec;
    if (queued) {
      co_await net::post(ex, use_awaitable);
    } else {
      co_await sock.async_wait(udp::socket::wait_read, net::redirect_error(use_awaitable, ec));
    }
    if (ec || !sock.is_open()) {
      if (stop.stop_requested() || !sock.is_open()) co_return;
      s.log->Error("magic_dns_read_error", {{"error", base::ErrnoText(ec)}});
      continue;
    }
    queued = false;
    for (int round = 0; round < kRounds; ++round) {
      auto got = rx.Receive(sock.native_handle());
      if (!got) {
        const int err = got.error();
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR) continue;
        if (stop.stop_requested() || !sock.is_open()) co_return;
        s.log->Error("magic_dns_read_error", {{"error", base::ErrnoText(err)}});
        break;
      }
      const int n = static_cast<int>(*got);
      for (int i = 0; i < n; ++i) {
        const auto d = rx[i];
        udp::endpoint source;
        std::memcpy(source.data(), d.from, d.from_len);
        source.resize(d.from_len);
        HandleUDP(s, sock, ex, d.bytes, source, out);
      }
      out.Flush(sock);
      if (n < kBatch) break;
      queued = round == kRounds - 1;
    }
  }
}

awaitable<void> HandleTCP(Serving& s, std::shared_ptr<tcp::socket> sock) {
  auto ex = co_await net::this_coro::executor;
  // One deadline from acceptance covers every read and write.
  auto timer = std::make_shared<net::steady_timer>(ex, kTCPDeadline);
  timer->async_wait([sock](boost::system::error_code e) {
    if (!e) sock->close(e);
  });
  boost::system::error_code ec;
  uint8_t len[2];
  co_await net::async_read(*sock, net::buffer(len), net::redirect_error(use_awaitable, ec));
  size_t n = ec ? 0 : (size_t(len[0]) << 8 | len[1]);
  std::string query(n, '\0');
  if (n > 0) {
    co_await net::async_read(*sock, net::buffer(query), net::redirect_error(use_awaitable, ec));
  }
  std::string reply;
  if (!ec && n > 0) {
    auto remote = sock->remote_endpoint(ec);
    bool allowed = !ec && queryAllowedFrom(FromAsio(remote.address()));
    ec.clear();
    dnsResolution res =
        s.state->resolveDNSQuery(AsBytes(query), s.domain, s.ttl, s.upstreams, allowed);
    switch (res.kind) {
      case dnsResolveLocal:
        reply = std::move(res.response);
        break;
      case dnsResolveForward:
        if (!s.TakeForward(1)) {
          reply = RefusedFor(AsBytes(query));
          break;
        }
        if (auto r = co_await forwardDNSTCPQuery(query, std::move(res.upstreams), s.self.load()))
          reply = std::move(*r);
        s.forward_descriptors -= 1;
        break;
      case dnsResolveRefused:
        reply = RefusedFor(AsBytes(query));
        break;
      case dnsResolveDrop:
        break;
    }
  }
  if (!reply.empty() && reply.size() <= 0xFFFF && sock->is_open()) {
    std::string framed;
    framed.push_back(static_cast<char>(reply.size() >> 8));
    framed.push_back(static_cast<char>(reply.size() & 0xFF));
    framed += reply;
    co_await net::async_write(*sock, net::buffer(framed), net::redirect_error(use_awaitable, ec));
  }
  timer->cancel();
  sock->close(ec);
  --s.tcp_connections;
}

awaitable<void> AcceptTCP(Serving& s, tcp::acceptor& acceptor) {
  auto ex = co_await net::this_coro::executor;
  co_await base::AcceptLoop(acceptor, [&s, ex](tcp::socket sock) {
    if (s.tcp_connections >= s.max_tcp_connections) {
      boost::system::error_code ec;
      sock.close(ec);
      return;
    }
    ++s.tcp_connections;
    net::co_spawn(ex, HandleTCP(s, std::make_shared<tcp::socket>(std::move(sock))), net::detached);
  });
}

// The listen text as an address: an IP literal, an empty host (every address) or a name.
Result<net::ip::address> ListenAddress(std::string_view host, std::string_view port) {
  host = base::TrimBrackets(host, base::BracketTrim::kEnclosing);
  if (host.empty()) return net::ip::address(net::ip::address_v6::any());
  boost::system::error_code ec;
  auto a = net::ip::make_address(std::string(host), ec);
  if (!ec) return a;
  net::io_context io;
  udp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) return fail("lookup " + std::string(host) + ": " + ec.message());
  return results.begin()->endpoint().address();
}

}  // namespace

bool isLoopbackOrWildcardHost(std::string_view host) {
  host = base::TrimBrackets(base::TrimSpace(host), base::BracketTrim::kEnclosing);
  if (host.empty() || host == "0.0.0.0" || host == "::") return true;
  auto ip = base::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

std::string effectiveMagicDNSListenAddr(std::string_view configured, std::string_view mesh_ip) {
  auto hp = base::SplitHostPort(base::TrimSpace(configured));
  if (!hp) return std::string(configured);
  auto ip = base::IPAddr::Parse(base::TrimSpace(mesh_ip));
  if (!ip) return std::string(configured);
  if (!isLoopbackOrWildcardHost(hp->first)) return std::string(configured);
  std::string m(base::TrimSpace(mesh_ip));
  if (m.find(':') != std::string::npos) return "[" + m + "]:" + std::string(hp->second);
  return m + ":" + std::string(hp->second);
}

size_t dnsForwardDescriptorBudget(uint64_t soft_limit) {
  if (soft_limit == RLIM_INFINITY) return kMaxForwardDescriptors;
  const uint64_t reserve = std::max(kForwardDescriptorReserve, soft_limit / 2);
  if (soft_limit <= reserve) return 0;
  return static_cast<size_t>(std::min<uint64_t>(soft_limit - reserve, kMaxForwardDescriptors));
}

bool queryAllowedFrom(const base::IPAddr& source) {
  base::IPAddr ip = source.Unmap();
  return ip.IsLoopback() || core::meshSubnet().Contains(ip) || core::meshIPv6Subnet().Contains(ip);
}

void magicDNSLoop(std::stop_token stop, core::Config cfg, control::Client* client,
                  std::string mesh_ip, base::StructuredLogger* log, MagicDNSOptions opts) {
  // 1. Domain and listen address.
  std::string domain = normalizeDNSDomain(cfg.MagicDNSDomain);
  if (domain.empty()) domain = "tavelo.mesh";
  const std::string listen = effectiveMagicDNSListenAddr(cfg.MagicDNSAddr, mesh_ip);

  // 2. The UDP socket. The mesh address appears only once the TUN device is configured, so
  //    an address that is not there yet is tried again with a growing pause; any other
  //    failure ends the task and nothing else of mesh DNS starts.
  net::io_context io(1);
  udp::socket udp_sock(io);
  udp::endpoint endpoint;
  {
    auto hp = base::SplitHostPort(base::TrimSpace(listen));
    uint16_t port = 0;
    Result<net::ip::address> addr = fail("");
    if (hp) {
      auto [p, ec] =
          std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
      addr = (ec == std::errc() && p == hp->second.data() + hp->second.size())
                 ? ListenAddress(hp->first, hp->second)
                 : Result<net::ip::address>(fail("invalid port " + std::string(hp->second)));
    } else {
      addr = fail(hp.error().message());
    }
    if (!addr) {
      log->Error(
          "magic_dns_error",
          {{"error", "listen udp " + listen + ": " + addr.error().message()}, {"addr", listen}});
      return;
    }
    endpoint = udp::endpoint(*addr, port);
    // The socket is opened once; only the bind is tried again, so waiting costs no
    // descriptors.
    boost::system::error_code ec;
    udp_sock.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified())
      udp_sock.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      log->Error("magic_dns_error",
                 {{"error", "listen udp " + listen + ": socket: " + base::ErrnoText(ec)},
                  {"addr", listen}});
      return;
    }
    // Only the node's own mesh address is waited for (the TUN device brings it), quietly:
    // that is the normal start. No error text is made while waiting, since doing so needs
    // the category's virtual calls on every try.
    std::optional<base::IPAddr> mesh = base::IPAddr::Parse(base::TrimSpace(mesh_ip));
    const bool awaiting_mesh = mesh && base::IPAddr::Parse(endpoint.address().to_string()) == mesh;
    std::chrono::milliseconds pause{250};
    for (;;) {
      udp_sock.bind(endpoint, ec);
      if (!ec) break;
      if (!awaiting_mesh || ec.value() != EADDRNOTAVAIL) {
        log->Error("magic_dns_error",
                   {{"error", "listen udp " + listen + ": bind: " + base::ErrnoText(ec)},
                    {"addr", listen}});
        return;
      }
      if (opts.on_bind_wait) opts.on_bind_wait();
      if (!WaitFor(stop, pause)) return;
      pause = std::min(pause * 2, opts.bind_retry_max);
    }
    udp_sock.non_blocking(true);
  }
  boost::system::error_code ignored;
  const std::string bound = [&] {
    auto ep = udp_sock.local_endpoint(ignored);
    auto a = ep.address().to_string();
    return ep.address().is_v6() ? "[" + a + "]:" + std::to_string(ep.port())
                                : a + ":" + std::to_string(ep.port());
  }();

  // 3. Ready.
  log->Info("magic_dns_ready",
            {{"addr", listen}, {"configured_addr", cfg.MagicDNSAddr}, {"domain", domain}});

  // 4. The state, published for the exposure code.
  Serving s;
  s.state = std::make_shared<magicDNSState>();
  s.domain = domain;
  s.ttl = static_cast<uint32_t>(cfg.MagicDNSTTL);
  s.log = log;
  s.sockets = std::make_unique<UpstreamSockets>(io.get_executor());
  {
    rlimit nofile{};
    const size_t budget =
        dnsForwardDescriptorBudget(::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? nofile.rlim_cur : 0);
    s.max_tcp_connections = std::min(kMaxTCPConnections, budget / 4);
    s.max_forward_descriptors = budget - s.max_tcp_connections;
  }
  std::vector<base::IPAddr> mesh_addrs;
  if (auto ip = base::IPAddr::Parse(base::TrimSpace(mesh_ip))) mesh_addrs.push_back(*ip);
  auto make_filter = [bound, mesh_addrs] {
    return std::make_shared<const SelfAddressFilter>(bound, mesh_addrs);
  };
  s.self.store(make_filter());
  if (opts.exposure) opts.exposure->publish(s.state);

  SystemResolver resolver(opts.resolver, log);
  // The peer refresh and the sync both point the host resolver at the server. One at a time,
  // each with the mesh domain and the synced domains as they stand then, so a late start-up
  // call can never leave the synced domains off the host's list.
  std::mutex resolver_mu;
  auto point_resolver = [&](std::stop_token st) {
    std::lock_guard lock(resolver_mu);
    resolver.ensureSystemResolver(st, listen, cfg.TunName,
                                  dnsSystemDomains(domain, s.state->dnsSyncDomains()));
  };
  base::TaskGroup tasks;

  // 5. Peer refresh, after the one-time host-resolver set-up.
  const auto refresh = std::chrono::seconds(cfg.MagicDNSRefresh > 0 ? cfg.MagicDNSRefresh : 30);
  tasks.Spawn(stop, [&, refresh](std::stop_token st) {
    point_resolver(st);
    do {
      auto peers = client->FetchPeers(st);
      if (peers) {
        s.state->replace(magicDNSRecordsFromPeers(*peers, domain));
      } else if (!st.stop_requested()) {
        log->Error("magic_dns_peers_error", {{"error", peers.error()}});
      }
    } while (WaitFor(st, refresh));
  });

  // 6. Static upstreams, without this server itself.
  s.upstreams =
      s.self.load()->Filter(getUpstreamDNSServers(cfg.MagicDNSUpstreams, opts.resolv_conf));
  log->Info("magic_dns_upstreams", {{"count", static_cast<int64_t>(s.upstreams.size())},
                                    {"explicit", !base::TrimSpace(cfg.MagicDNSUpstreams).empty()},
                                    {"fail_closed", s.upstreams.empty()},
                                    {"non_mesh_policy", "refused-when-empty"}});

  // 7. DNS sync; a change of the synced domains re-points the host resolver.
  tasks.Spawn(stop, [&, refresh](std::stop_token st) {
    dnsSyncLoop(
        st, [client](std::stop_token t, int64_t v) { return client->FetchDNSSync(t, v); }, *s.state,
        {opts.sync_first_delay, refresh},
        [&, st](const std::vector<std::string>&) { point_resolver(st); }, log,
        [&] { s.self.store(make_filter()); });
  });

  // 8. TCP on the same address.
  tcp::acceptor acceptor(io);
  {
    boost::system::error_code ec;
    tcp::endpoint tep(endpoint.address(), endpoint.port());
    acceptor.open(tep.protocol(), ec);
    if (!ec && tep.address().is_v6() && tep.address().is_unspecified())
      acceptor.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      log->Error(
          "magic_dns_tcp_listen_error",
          {{"error", "listen tcp " + listen + ": " + base::ErrnoText(ec)}, {"addr", listen}});
      acceptor.close(ignored);
    } else {
      net::co_spawn(io, AcceptTCP(s, acceptor), net::detached);
    }
  }

  // 9. The loopback DNS-over-HTTP stub.
  if (!base::TrimSpace(cfg.MagicDNSDoHAddr).empty()) {
    DoHContext ctx{s.state, domain, s.ttl, s.upstreams, s.self.load()};
    tasks.Spawn(stop, [ctx, addr = cfg.MagicDNSDoHAddr, log](std::stop_token st) {
      startDoHStubLoopback(st, addr, ctx, log);
    });
  }

  // 10. UDP until the agent stops.
  if (opts.on_ready) opts.on_ready(bound);
  net::co_spawn(io, ServeUDP(s, udp_sock, stop), net::detached);
  std::stop_callback on_stop(stop, [&] {
    net::post(io, [&] {
      boost::system::error_code e;
      udp_sock.close(e);
      acceptor.close(e);
      io.stop();
    });
  });
  io.run();
  tasks.Stop();
}

}  // namespace tavelo::dns
