/*
 * Calls HTTP handlers directly, with no socket involved. Serve builds a GET request, runs the
 * handler against a recording writer and returns the status, headers and body for comparison. On
 * that base the tests check the metrics guard, the health and readiness routes and the wrapping
 * handlers, while the peer address helpers are tested on plain strings.
 */
#include "core/api/http_api.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tavelo::core {
namespace {

// A response as the handlers leave it.
class CapturedWriter : public base::ResponseWriter {
 public:
  base::HttpHeaders& Header() override { return headers; }
  // The first status stands and later ones are ignored; 0 means that none has been set.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // Writing a body before any status implies 200, so handlers that only write still count as
  // successful.
  size_t Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return d.size();
  }
  base::HttpHeaders headers;
  int status = 0;
  std::string body;
};

// The request lives only for this call, so a handler has to be done with it when it returns. The
// default peer is loopback.
CapturedWriter Serve(const base::HttpHandler& h, std::string path,
                     std::string remote = "127.0.0.1:5000",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::HttpRequest r;
  r.method = "GET";
  r.path = r.target = std::move(path);
  r.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  CapturedWriter w;
  h(w, r);
  return w;
}

TEST(RemoteAddressTest, ExtractAndLoopback) {
  struct Case {
    std::string remote;
    std::optional<std::string> ip;
    bool loopback;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:5000", "127.0.0.1", true},
      {"127.8.9.10:1", "127.8.9.10", true},
      {"[::1]:443", "::1", true},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1", true},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3", false},
      {"10.1.2.3", "10.1.2.3", false},
      {" [fd00::1] ", "fd00::1", false},
      {"[fe80::1%eth0]:80", std::nullopt, false},
      {"localhost:80", std::nullopt, true},
      {"LocalHost", std::nullopt, true},
      {"", std::nullopt, true},
      {"example.com:80", std::nullopt, false},
      {"garbage", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(ExtractRemoteIP(c.remote), c.ip);
    EXPECT_EQ(IsLoopbackRemote(c.remote), c.loopback);
  }
}

TEST(MetricsGuardTest, RulesInOrder) {
  base::HttpHandler inner = [](base::ResponseWriter& w, base::HttpRequest&) { w.Write("metrics"); };
  struct Case {
    const char* name;
    std::string token;
    bool is_public;
    std::vector<std::string> allowed;
    std::string remote;
    std::string auth;
    int status;
  };
  std::vector<Case> cases = {
      {"public wins", "t", true, {}, "192.0.2.7:1", "", 200},
      {"token missing from loopback", "t", false, {}, "127.0.0.1:1", "", 401},
      {"token right", "t", false, {"10.0.0.0/8"}, "192.0.2.7:1", "Bearer t", 200},
      {"token case counts", "t", false, {}, "127.0.0.1:1", "bearer t", 401},
      {"list network", "", false, {"10.0.0.0/8", " 192.0.2.7 "}, "10.1.2.3:1", "", 200},
      {"list address", "", false, {"10.0.0.0/8", "192.0.2.7"}, "192.0.2.7:1", "", 200},
      {"list mapped", "", false, {"10.0.0.0/8"}, "[::ffff:10.1.2.3]:1", "", 200},
      {"list excludes loopback", "", false, {"10.0.0.0/8"}, "127.0.0.1:1", "", 403},
      {"unparsable list keeps loopback", "", false, {"nope"}, "127.0.0.1:1", "", 200},
      {"unparsable list refuses others", "", false, {"nope"}, "192.0.2.7:1", "", 403},
      {"no list v6 loopback", "", false, {}, "[::1]:1", "", 200},
      {"zoned link-local", "", false, {"fe80::/10"}, "[fe80::1%eth0]:1", "", 403},
      {"unreadable peer", "", false, {}, "", "", 403},
      {"unreadable peer with list", "", false, {"0.0.0.0/0"}, "", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ProtectMetricsWithIPAllowlist(inner, c.token, c.is_public, c.allowed);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    auto w = Serve(h, "/metrics", c.remote, headers);
    EXPECT_EQ(w.status, c.status);
    // A refusal carries no body, and the inner handler's text must not appear in it.
    EXPECT_EQ(w.body, c.status == 200 ? "metrics" : "");
  }
}

TEST(MuxTest, ReadinessInfoAndNotFound) {
  // Captured by reference, so flipping it changes the answers of the mux already built.
  bool ready = false;
  auto mux =
      NewMuxWithReady("agent", [&](std::chrono::steady_clock::time_point deadline) -> Result<> {
        // Only a lower bound: the check must be given more than 1.5 seconds from the moment it is
        // called.
        EXPECT_GT(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
        if (ready) return {};
        return fail("not_ready: tun_not_ready");
      });
  auto h = mux->AsHandler();
  auto healthz = Serve(h, "/healthz");
  EXPECT_EQ(healthz.status, 503);
  EXPECT_EQ(healthz.body, "not ready: not_ready: tun_not_ready\n");
  EXPECT_EQ(healthz.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // Same failed check, but this route leaves out the reason that /healthz reports.
  auto readyz = Serve(h, "/readyz");
  EXPECT_EQ(readyz.status, 503);
  EXPECT_EQ(readyz.body, "not ready\n");
  ready = true;
  EXPECT_EQ(Serve(h, "/healthz").body, "ok");
  EXPECT_EQ(Serve(h, "/readyz").body, "ready");
  // Paths match exactly, so a trailing slash, a longer path or other letter case is not found.
  for (auto path : {"/healthz/", "/metrics/x", "/", "/HEALTHZ"}) {
    auto nf = Serve(h, path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.body, "404 page not found\n");
  }
  // A null check counts as ready.
  auto always = NewMuxWithReady("agent", nullptr)->AsHandler();
  EXPECT_EQ(Serve(always, "/healthz").body, "ok");
}

TEST(WrappersTest, SecurityHeadersOnTlsAndRequestIds) {
  // The inner handler sets nothing but a 401, so the headers found below come from the wrapper and
  // are present on error answers too.
  auto h = WrapHandlerWithSecurityHeaders(
      [](base::ResponseWriter& w, base::HttpRequest&) { w.WriteHeader(401); });
  base::HttpRequest r;
  r.tls = true;
  CapturedWriter w;
  h(w, r);
  EXPECT_EQ(w.headers.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(w.headers.Get("X-Frame-Options"), "DENY");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewRequestID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
  }
  // The set drops repeats, so a size of 100 means that no two ids were equal.
  EXPECT_EQ(ids.size(), 100u);
  // Without a logger the chain is the inner handler alone.
  auto plain = WrapHandlerWithLogging(
      nullptr, [](base::ResponseWriter& w, base::HttpRequest&) { w.Write("x"); });
  // The logging wrapper would add this header, so its absence shows that the wrapper was left out.
  EXPECT_FALSE(Serve(plain, "/").headers.Has("X-Request-Id"));
}

}  // namespace
}  // namespace tavelo::core
