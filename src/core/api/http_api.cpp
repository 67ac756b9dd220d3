/*
 * Builds the route table, wraps handlers in layers and turns remote addresses into comparable IPs.
 * Each wrapper takes the inner handler, keeps it inside the handler it returns and decides what
 * runs before and after it, so a request meets the outermost layer first. The logging layer swaps
 * the request body and the response writer for counting ones before the inner call and reads the
 * counts when that call has returned. IP comparisons use ExtractIp, which unmaps IPv4-mapped IPv6,
 * so listed networks and addresses are brought to the same form before they are matched.
 */
#include "core/api/http_api.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/json/json_writer.h"
#include "base/logger.h"
#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/text.h"
#include "core/build_info.h"

namespace tavelo::core {

namespace {

// The host part of a remote address: "host:port" split by the standard rule, else the
// whole text; blanks around it and stray brackets are dropped.
std::string_view RemoteHost(std::string_view remote) {
  std::string_view host = remote;
  if (auto hp = base::SplitHostPort(remote)) host = hp->first;
  return base::TrimBrackets(base::TrimSpace(host));
}

// The remote's plain IP (a zoned address gives none), IPv4-mapped IPv6 as IPv4.
std::optional<base::IPAddr> ExtractIp(std::string_view remote) {
  auto ip = base::IPAddr::Parse(RemoteHost(remote));
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

// An allow-list network. Remote addresses are compared unmapped, so a network written in
// the IPv4-mapped IPv6 form stands for its IPv4 part; one wider than the mapped range
// matches no IPv4 address and is dropped.
std::optional<base::IPPrefix> ParseAllowedNetwork(std::string_view text) {
  auto prefix = base::IPPrefix::Parse(text);
  if (!prefix) return std::nullopt;
  auto addr = base::IPAddr::Parse(text.substr(0, text.rfind('/')));
  if (!addr->Is4In6()) return prefix;
  // The first 96 bits of a mapped address are the fixed "::ffff:" part, so a shorter prefix leaves
  // a negative IPv4 length after the subtraction below.
  if (prefix->bits() < 96) return std::nullopt;
  return base::IPPrefix(addr->Unmap(), prefix->bits() - 96);
}

// The body seen by handlers after the request-log wrapper: counts what they read.
class CountingBody : public base::BodyReader {
 public:
  explicit CountingBody(std::shared_ptr<base::BodyReader> inner) : inner_(std::move(inner)) {}
  size_t Read(char* out, size_t n) override {
    // A missing inner body reads as an empty one.
    if (!inner_) return 0;
    size_t got = inner_->Read(out, n);
    // Adds what was delivered, not what was asked for, so a body the handler leaves partly unread
    // counts only up to where it stopped.
    count_ += got;
    return got;
  }
  uint64_t count() const { return count_; }

 private:
  std::shared_ptr<base::BodyReader> inner_;
  uint64_t count_ = 0;
};

}  // namespace

std::shared_ptr<base::ServeMux> NewMuxWithReady(std::string service, ReadyCheck ready) {
  auto mux = std::make_shared<base::ServeMux>();
  // Both probe handlers hold their own copy of this and run the check anew on each request; no
  // result is cached.
  auto run_check = [ready]() -> Result<> {
    if (!ready) return {};
    // The limit is only handed over as a deadline. The check itself has to honour it, since
    // nothing here interrupts one that runs longer.
    return ready(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  };
  mux->Handle("/healthz", [run_check](base::ResponseWriter& w, base::HttpRequest&) {
    auto r = run_check();
    if (!r) {
      base::WriteHttpError(w, "not ready: " + r.error().message(), 503);
      return;
    }
    w.WriteHeader(200);
    w.Write("ok");
  });
  // Unlike "/healthz", a failure here is answered without the error's message.
  mux->Handle("/readyz", [run_check](base::ResponseWriter& w, base::HttpRequest&) {
    if (!run_check()) {
      base::WriteHttpError(w, "not ready", 503);
      return;
    }
    w.WriteHeader(200);
    w.Write("ready");
  });
  mux->Handle("/info", [service](base::ResponseWriter& w, base::HttpRequest&) {
    base::JsonWriter j;
    j.BeginObject()
        .Key("service")
        .String(service)
        .Key("version")
        .String(build_info::Version)
        .Key("commit")
        .String(build_info::Commit)
        .Key("date")
        .String(build_info::Date)
        .EndObject();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(j.Take() + "\n");
  });
  return mux;
}

base::HttpHandler ProtectMetricsWithIPAllowlist(base::HttpHandler inner, std::string token,
                                                bool is_public,
                                                const std::vector<std::string>& allowed) {
  std::vector<base::IPPrefix> networks;
  std::vector<base::IPAddr> addresses;
  // Each entry is tried as a network first and as a single address second. Blank entries and ones
  // that parse as neither are dropped, so a list with no usable entry leaves both vectors empty
  // and the guard falls back to loopback only.
  for (const auto& item : allowed) {
    std::string_view s = base::TrimSpace(item);
    if (s.empty()) continue;
    if (auto net = ParseAllowedNetwork(s)) {
      networks.push_back(*net);
    } else if (auto ip = base::IPAddr::Parse(s)) {
      addresses.push_back(ip->Unmap());
    }
  }
  // An empty string here marks that no token is configured, which is what the guard tests before
  // it looks at the Authorization header.
  std::string want = token.empty() ? "" : "Bearer " + token;
  return [inner = std::move(inner), want, is_public, networks, addresses](base::ResponseWriter& w,
                                                                          base::HttpRequest& r) {
    if (is_public) return inner(w, r);
    // With a token configured the decision ends in this branch: the right token is served from any
    // address, and the allow-list and the loopback rule are not consulted.
    if (!want.empty()) {
      std::string got = r.headers.Get("Authorization");
      // Constant time over the token's length, so timing does not reveal a prefix.
      bool ok = base::ConstantTimeEqual(base::AsBytes(got), base::AsBytes(want));
      if (!ok) return w.WriteHeader(401);
      return inner(w, r);
    }
    // A peer address the server could not read is never taken for loopback.
    if (r.remote_addr.empty()) return w.WriteHeader(403);
    if (!networks.empty() || !addresses.empty()) {
      auto ip = ExtractIp(r.remote_addr);
      bool ok = ip && (std::find(addresses.begin(), addresses.end(), *ip) != addresses.end() ||
                       std::any_of(networks.begin(), networks.end(),
                                   [&](const base::IPPrefix& n) { return n.Contains(*ip); }));
      if (!ok) return w.WriteHeader(403);
      return inner(w, r);
    }
    // Reached only when there is neither a token nor a usable allow-list entry.
    if (!IsLoopbackRemote(r.remote_addr)) return w.WriteHeader(403);
    inner(w, r);
  };
}

base::HttpHandler WrapHandlerWithSecurityHeaders(base::HttpHandler inner) {
  return [inner = std::move(inner)](base::ResponseWriter& w, base::HttpRequest& r) {
    // Set before the inner handler runs, so the headers are already in place when it sends its
    // status. A handler that sets the same name afterwards replaces the value.
    base::HttpHeaders& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    // Browsers ignore this header over plain HTTP, so it is sent only on TLS requests. 63072000 s
    // is 730 days.
    if (r.tls) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
    inner(w, r);
  };
}

base::HttpHandler WrapHandlerWithLogging(base::StructuredLogger* logger, base::HttpHandler inner) {
  if (logger == nullptr) return inner;
  return [logger, inner = std::move(inner)](base::ResponseWriter& w, base::HttpRequest& r) {
    std::string id = r.headers.Get("X-Request-Id");
    if (id.empty()) id = NewRequestID();
    w.Header().Set("X-Request-Id", id);
    // Kept outside the if so the count can still be read after the inner handler returns; it stays
    // null for a request without a body, which is then logged as 0 bytes in.
    std::shared_ptr<CountingBody> counted;
    if (r.body) {
      counted = std::make_shared<CountingBody>(r.body);
      r.body = counted;
    }
    auto start = std::chrono::steady_clock::now();
    base::StatusRecorder rw(w);
    inner(rw, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // Written after the inner handler has returned, when status and byte counts are final. Latency
    // is cut to whole milliseconds, so 1.9 ms is logged as 1.
    logger->Info("http_request", {{"method", r.method},
                                  {"path", r.path},
                                  {"status", rw.status()},
                                  {"latency_ms", int64_t(ms)},
                                  {"bytes_in", counted ? counted->count() : uint64_t(0)},
                                  {"bytes_out", rw.bytes()},
                                  {"request_id", id}});
  };
}

bool IsLoopbackRemote(std::string_view remote) {
  std::string_view host = remote;
  if (auto hp = base::SplitHostPort(remote)) host = hp->first;
  host = base::TrimSpace(host);
  // An empty host counts as loopback here, so a caller that must not accept an unknown peer has to
  // reject an empty address first, as the metrics guard does.
  if (host.empty() || base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = ExtractIp(host);
  return ip && ip->IsLoopback();
}

std::optional<std::string> ExtractRemoteIP(std::string_view remote) {
  auto ip = ExtractIp(remote);
  if (!ip) return std::nullopt;
  return ip->ToString();
}

std::string NewRequestID() {
  uint8_t b[16];
  if (!base::RandomBytes(b)) {
    // Without random bytes the id rests on the clock alone, so two requests that read the same
    // clock value share an id.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "fallback-" + std::to_string(ns);
  }
  return base::HexEncode(b);
}

}  // namespace tavelo::core
