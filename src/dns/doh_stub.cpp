/*
 * Answers DNS messages carried in plain HTTP requests to /dns-query. startDoHStubLoopback admits
 * only a loopback bind address, runs the server on a second thread and holds its caller until
 * stop. For each request dohHandler extracts the raw message, asks the shared DNS state for a
 * decision, forwards the message if told to, and hands the bytes to WriteReply. An empty reply
 * string means there is nothing to send back as DNS, and it becomes an HTTP error.
 */
#include "dns/doh_stub.h"

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
// clang-format on
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/http/http_server.h"
#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/text.h"
#include "dns/dns_forward.h"

namespace tavelo::dns {
namespace {

// A DNS-level refusal still has bytes, so it goes out with status 200. Only a dropped query, or
// one for which no refusal could be built, arrives empty and gets the 400.
void WriteReply(base::ResponseWriter& w, const std::string& reply) {
  if (reply.empty()) {
    base::WriteHttpError(w, "refused", 400);
    return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.Header().Set("Content-Length", std::to_string(reply.size()));
  w.WriteHeader(200);
  w.Write(reply);
}

}  // namespace

bool isLoopbackDoHHost(std::string_view host) {
  host = base::TrimBrackets(base::TrimSpace(host), base::BracketTrim::kEnclosing);
  if (base::ToLowerASCII(host) == "localhost") return true;
  auto ip = base::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

std::optional<std::string> QueryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  for (auto pair : base::Split(query, '&')) {
    size_t eq = pair.find('=');
    // Without a '=', eq is npos and substr takes the whole pair, so a bare "dns" matches the key
    // and yields an empty value.
    auto k = base::PercentDecode(pair.substr(0, eq), base::PlusAs::kSpace);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return std::string();
    auto v = base::PercentDecode(pair.substr(eq + 1), base::PlusAs::kSpace);
    // A value that does not decode is passed over, so a later pair with the same key can still
    // supply one.
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

base::HttpHandler dohHandler(DoHContext ctx) {
  // Copies of the returned handler share this one read-only context.
  auto shared = std::make_shared<const DoHContext>(std::move(ctx));
  return [c = shared](base::ResponseWriter& w, base::HttpRequest& r) {
    if (r.path != "/dns-query") {
      base::WriteHttpError(w, "404 page not found", 404);
      return;
    }
    std::string query;
    if (r.method == "GET") {
      auto param = QueryParam(r.target, "dns");
      std::string_view v = param ? base::TrimSpace(*param) : std::string_view();
      if (v.empty()) {
        base::WriteHttpError(w, "missing dns parameter", 400);
        return;
      }
      auto decoded = base::Base64UrlDecode(v);
      if (!decoded) {
        base::WriteHttpError(w, "invalid dns parameter", 400);
        return;
      }
      query.assign(decoded->begin(), decoded->end());
    } else if (r.method == "POST") {
      std::string ct = r.headers.Get("Content-Type");
      // A missing header is accepted; the prefix match leaves room for parameters after the media
      // type.
      if (r.headers.Has("Content-Type") && !ct.starts_with("application/dns-message")) {
        base::WriteHttpError(w, "unsupported content type", 415);
        return;
      }
      if (r.body) {
        char buf[4096];
        for (size_t n; (n = r.body->Read(buf, sizeof buf)) > 0;) {
          query.append(buf, n);
          // Stopping here bounds the buffer at 65535 + 4096 = 69631 bytes. The size stays over the
          // limit, so the check below rejects the body instead of resolving a truncated message.
          if (query.size() > dohMaxBodyBytes) break;
        }
      }
      if (query.empty() || query.size() > dohMaxBodyBytes) {
        base::WriteHttpError(w, "invalid body", 400);
        return;
      }
    } else {
      w.Header().Set("Allow", "GET, POST");
      base::WriteHttpError(w, "method not allowed", 405);
      return;
    }
    // The stub listens on loopback only, so its clients may use the forwarders.
    dnsResolution res =
        c->state->resolveDNSQuery(AsBytes(query), c->domain, c->ttl, c->upstreams, true);
    std::string reply;
    switch (res.kind) {
      case dnsResolveLocal:
        reply = std::move(res.response);
        break;
      case dnsResolveForward:
        // Blocks this request until forwarding ends. On failure the client gets a DNS refusal
        // built from its own query.
        if (auto f = forwardDNSQueryBlocking(query, res.upstreams, c->self)) {
          reply = std::move(*f);
        } else if (auto refused = buildDNSResponseHeaderRefused(AsBytes(query))) {
          reply = std::move(*refused);
        }
        break;
      case dnsResolveRefused:
        if (auto refused = buildDNSResponseHeaderRefused(AsBytes(query)))
          reply = std::move(*refused);
        break;
      case dnsResolveDrop:
        break;
    }
    WriteReply(w, reply);
  };
}

// Blocks until `stop`, so it needs a thread of its own, and `log` must outlive the call.
void startDoHStubLoopback(std::stop_token stop, std::string_view setting, DoHContext ctx,
                          base::StructuredLogger* log) {
  std::string addr(base::TrimSpace(setting));
  if (addr.empty()) return;
  auto hp = base::SplitHostPort(addr);
  if (!hp || !isLoopbackDoHHost(hp->first)) {
    log->Error("magic_dns_doh_refused", {{"addr", addr}, {"reason", "non-loopback bind refused"}});
    return;
  }
  // A name ("localhost") is resolved here, so the listener gets an address that was checked.
  std::string host(base::TrimBrackets(hp->first, base::BracketTrim::kEnclosing));
  std::string port(hp->second);
  if (!base::IPAddr::Parse(host)) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      log->Error("magic_dns_doh_listen_error",
                 {{"error", "listen tcp " + addr + ": lookup " + host + ": " + ec.message()},
                  {"addr", addr}});
      return;
    }
    // Only the first result is used: a name with both IPv4 and IPv6 addresses is served on
    // whichever comes first.
    auto ip = results.begin()->endpoint().address();
    host = ip.to_string();
    if (!ip.is_loopback()) {
      log->Error("magic_dns_doh_refused",
                 {{"addr", host + ":" + port}, {"reason", "resolved non-loopback"}});
      return;
    }
  }
  std::string listen =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  base::ServerLimits limits;
  limits.read_header = std::chrono::seconds(5);
  limits.read = std::chrono::seconds(5);
  limits.write = std::chrono::seconds(10);
  limits.idle = std::chrono::seconds(60);
  auto server = base::HttpServer::Create(listen, dohHandler(std::move(ctx)), std::nullopt, limits);
  if (!server) {
    log->Error("magic_dns_doh_listen_error", {{"error", server.error()}, {"addr", addr}});
    return;
  }
  // These locals are declared before the thread that refers to them, so they are destroyed only
  // after it has been joined.
  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  Result<> serve_result;
  std::jthread serving([&] {
    auto r = (*server)->Serve();
    std::lock_guard lock(mu);
    serve_result = r;
    served = true;
    cv.notify_all();
  });
  {
    // The server reports its port once it listens; a listen failure ends Serve at once.
    std::unique_lock lock(mu);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Only the end of Serve signals cv, not the port becoming known, hence the short polling
    // waits. Each wait releases mu so that the thread can record its result.
    while (!served && (*server)->port() == 0 && std::chrono::steady_clock::now() < limit) {
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    if (served && !serve_result) {
      log->Error("magic_dns_doh_listen_error", {{"error", serve_result.error()}, {"addr", addr}});
      return;
    }
  }
  // The port is read back from the server, so a setting with port 0 logs the one actually bound.
  std::string bound = host.find(':') != std::string::npos
                          ? "[" + host + "]:" + std::to_string((*server)->port())
                          : host + ":" + std::to_string((*server)->port());
  log->Info("magic_dns_doh_ready", {{"addr", bound}});
  std::condition_variable_any stopped;
  std::mutex stop_mu;
  std::unique_lock lock(stop_mu);
  // The predicate is always false, so only the stop request ends this wait, at once if it was
  // already made. Shutdown has to follow before `serving` goes out of scope, because its
  // destructor joins the thread still inside Serve.
  stopped.wait(lock, stop, [] { return false; });
  lock.unlock();
  (void)(*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace tavelo::dns
