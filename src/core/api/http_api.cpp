#include "core/api/http_api.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/crypto/crypto.h"
#include "base/json/json_writer.h"
#include "base/logger.h"
#include "core/build_info.h"

namespace tavelo::core {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An IP address: IPv4 in 4 bytes (IPv4-mapped IPv6 is folded to IPv4) or IPv6 in 16.
struct Ip {
  bool v4 = false;
  std::array<uint8_t, 16> b{};
  size_t len() const { return v4 ? 4 : 16; }
  bool operator==(const Ip& o) const {
    return v4 == o.v4 && std::equal(b.begin(), b.begin() + len(), o.b.begin());
  }
};

// Parses a plain IP literal (no zone, no brackets); IPv4-mapped addresses become IPv4.
std::optional<Ip> ParsePlainIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, ip.b.begin())) {
    std::copy(ip.b.begin() + 12, ip.b.end(), ip.b.begin());
    ip.v4 = true;
  }
  return ip;
}

std::string FormatIp(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b.data(), buf, sizeof buf);
  return buf;
}

struct Network {
  Ip base;
  int bits = 0;
  bool Contains(const Ip& ip) const {
    if (ip.v4 != base.v4) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((ip.b[byte] >> bit) & 1) != ((base.b[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<Network> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
    return std::nullopt;
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  auto ip = ParsePlainIp(addr);
  if (!ip) return std::nullopt;
  int n = std::stoi(std::string(bits));
  // A v4-mapped network written in IPv6 form keeps its IPv6 prefix length.
  bool written_v6 = addr.find(':') != std::string_view::npos;
  if (ip->v4 && written_v6) {
    if (n > 128) return std::nullopt;
    if (n < 96) return std::nullopt;  // wider than the mapped range: matches no IPv4 address
    n -= 96;
  }
  if (n > int(ip->len() * 8)) return std::nullopt;
  return Network{*ip, n};
}

// net.SplitHostPort: "host:port" or "[host]:port"; false when the text has no port.
bool SplitHostPort(std::string_view hostport, std::string_view& host) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = hostport.substr(1, end - 1);
    return host.find_first_of("[]") == std::string_view::npos;
  }
  host = hostport.substr(0, colon);
  return host.find(':') == std::string_view::npos &&
         host.find_first_of("[]") == std::string_view::npos;
}

std::optional<Ip> ExtractIp(std::string_view remote) {
  std::string_view host;
  if (!SplitHostPort(remote, host)) host = remote;
  host = TrimBlanks(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  size_t zone = host.find('%');
  if (zone != std::string_view::npos) {
    // A zoned address parses, but writing it back keeps the zone, which fails the
    // plain parse: no IP.
    return std::nullopt;
  }
  return ParsePlainIp(host);
}

bool IsLoopbackIp(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kLoop;
}

// The body seen by handlers after the request-log wrapper: counts what they read.
class CountingBody : public base::BodyReader {
 public:
  explicit CountingBody(std::shared_ptr<base::BodyReader> inner) : inner_(std::move(inner)) {}
  size_t Read(char* out, size_t n) override {
    if (!inner_) return 0;
    size_t got = inner_->Read(out, n);
    count_ += got;
    return got;
  }
  uint64_t count() const { return count_; }

 private:
  std::shared_ptr<base::BodyReader> inner_;
  uint64_t count_ = 0;
};

// The request-log wrapper's view of the response: the status and body bytes.
class RecordingWriter : public base::ResponseWriter {
 public:
  explicit RecordingWriter(base::ResponseWriter& inner) : inner_(inner) {}
  base::HttpHeaders& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override {
    size_t n = inner_.Write(data);
    bytes_ += n;
    return n;
  }
  void Flush() override { inner_.Flush(); }
  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }

 private:
  base::ResponseWriter& inner_;
  int status_ = 200;
  uint64_t bytes_ = 0;
};

}  // namespace

std::shared_ptr<base::ServeMux> NewMuxWithReady(std::string service, ReadyCheck ready) {
  auto mux = std::make_shared<base::ServeMux>();
  auto run_check = [ready]() -> Result<> {
    if (!ready) return {};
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
  std::vector<Network> networks;
  std::vector<Ip> addresses;
  for (const auto& item : allowed) {
    std::string_view s = TrimBlanks(item);
    if (s.empty()) continue;
    if (auto net = ParseCidr(s)) {
      networks.push_back(*net);
    } else if (auto ip = ParsePlainIp(s)) {
      addresses.push_back(*ip);
    }
  }
  std::string want = token.empty() ? "" : "Bearer " + token;
  return [inner = std::move(inner), want, is_public, networks, addresses](base::ResponseWriter& w,
                                                                          base::HttpRequest& r) {
    if (is_public) return inner(w, r);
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
                                   [&](const Network& n) { return n.Contains(*ip); }));
      if (!ok) return w.WriteHeader(403);
      return inner(w, r);
    }
    if (!IsLoopbackRemote(r.remote_addr)) return w.WriteHeader(403);
    inner(w, r);
  };
}

base::HttpHandler WrapHandlerWithSecurityHeaders(base::HttpHandler inner) {
  return [inner = std::move(inner)](base::ResponseWriter& w, base::HttpRequest& r) {
    base::HttpHeaders& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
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
    std::shared_ptr<CountingBody> counted;
    if (r.body) {
      counted = std::make_shared<CountingBody>(r.body);
      r.body = counted;
    }
    auto start = std::chrono::steady_clock::now();
    RecordingWriter rw(w);
    inner(rw, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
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
  std::string_view host;
  if (!SplitHostPort(remote, host)) host = remote;
  host = TrimBlanks(host);
  if (host.empty() || EqualFold(host, "localhost")) return true;
  auto ip = ExtractIp(host);
  return ip && IsLoopbackIp(*ip);
}

std::optional<std::string> ExtractRemoteIP(std::string_view remote) {
  auto ip = ExtractIp(remote);
  if (!ip) return std::nullopt;
  return FormatIp(*ip);
}

std::string NewRequestID() {
  uint8_t b[16];
  if (!base::RandomBytes(b)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "fallback-" + std::to_string(ns);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

}  // namespace tavelo::core
