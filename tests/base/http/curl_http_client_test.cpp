/*
 * Drives the libcurl-based client against a scripted HTTP server on loopback and checks both ends:
 * the response or error the client returns, and the requests the server recorded. Replies are
 * scripted by method and path before the request is sent. The failure cases cover a closed port, a
 * dropped connection, a cancelled wait and a refused scheme, with most of them pinning the error
 * text, which starts with the method and the quoted URL.
 */
#include "base/http/curl_http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testutil/coordinator_double.h"

namespace tavelo::base {
namespace {

using tavelo::testing::CoordinatorDouble;
using tavelo::testing::DoubleReply;

TEST(CurlHttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  CoordinatorDouble coord;
  coord.Script("POST", "/echo",
               {{.status = 418, .body = "short and stout", .headers = {{"X-Thing", " padded "}}}});
  CurlHttpClient http;
  auto r = http.Send({}, {.method = "POST",
                          .url = coord.url() + "/echo?a=1",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"k":"v"})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short and stout");
  // The lookup ignores case, and the spaces around the scripted value are gone.
  EXPECT_EQ(r->Header("x-thing"), "padded");
  EXPECT_FALSE(r->body_truncated);
  auto reqs = coord.Requests("POST", "/echo");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "a=1");
  EXPECT_EQ(reqs[0].body, R"({"k":"v"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a POST by itself and hold the body back for an
  // answer; none may reach the server.
  EXPECT_FALSE(reqs[0].Header("Expect").has_value());
}

TEST(CurlHttpClient, RedirectsAreNotFollowed) {
  CoordinatorDouble coord;
  coord.Script("GET", "/from",
               {{.status = 302, .body = "moved", .headers = {{"Location", coord.url() + "/to"}}}});
  CurlHttpClient http;
  auto r = http.Send({}, {.method = "GET", .url = coord.url() + "/from"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  // The 302 is handed to the caller as it is, and the server saw no request for the target.
  EXPECT_TRUE(coord.Requests("GET", "/to").empty());
}

TEST(CurlHttpClient, BodyIsReadOnlyUpToTheCap) {
  CoordinatorDouble coord;
  coord.Script("GET", "/big", {{.status = 200, .body = std::string(5000, 'x')}});
  CurlHttpClient http({.max_body = 1000});
  auto r = http.Send({}, {.method = "GET", .url = coord.url() + "/big"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Hitting the cap is not an error: of 5000 bytes the first 1000 are kept, the status stands and
  // the flag tells the caller that the rest is gone.
  EXPECT_TRUE(r->body_truncated);
  EXPECT_EQ(r->body.size(), 1000u);
  // The client stays usable after the cut transfer.
  coord.Script("GET", "/small", {{.status = 200, .body = "ok"}});
  auto again = http.Send({}, {.method = "GET", .url = coord.url() + "/small"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

TEST(CurlHttpClient, ConnectionFailureNamesMethodAndUrl) {
  // A port that was free a moment ago: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  // Port 0 lets the kernel choose a free port, which getsockname then reveals. Without a listen
  // call, and with the socket closed, a connection there is refused.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  std::string hostport = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string url = "http://" + hostport + "/x";
  CurlHttpClient http;
  auto r = http.Send({}, {.method = "POST", .url = url});
  ASSERT_FALSE(r);
  // The method appears as "Post", not as the "POST" that was passed in.
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + url + "\": ")) << r.error().message();

  // A password in the URL never reaches the error text.
  auto secret = http.Send({}, {.method = "POST", .url = "http://op:hunter2@" + hostport + "/x"});
  ASSERT_FALSE(secret);
  // Only the password is masked; user name, host and path stay readable.
  EXPECT_TRUE(secret.error().message().starts_with("Post \"http://op:***@" + hostport + "/x\": "))
      << secret.error().message();
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos);
}

TEST(CurlHttpClient, StopTokenCancelsAWaitingRequest) {
  CoordinatorDouble coord;
  coord.Script("GET", "/slow", {{.status = 200, .delay_ms = 20000}});
  CurlHttpClient http;
  std::stop_source stop;
  // Stopping waits until the server has the request, so the cancel hits a transfer that is waiting
  // for its reply, not one that has yet to start. The scripted delay of 20 seconds leaves ample
  // time for that.
  std::jthread canceller([&] {
    coord.WaitForRequests("GET", "/slow", 1);
    stop.request_stop();
  });
  auto r = http.Send(stop.get_token(), {.method = "GET", .url = coord.url() + "/slow"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + coord.url() + "/slow\": context canceled");
}

TEST(CurlHttpClient, AConnectionClosedWithoutAnswerIsATransportError) {
  CoordinatorDouble coord;
  coord.Script("POST", "/gone", {{.drop = true}});
  CurlHttpClient http;
  auto r = http.Send({}, {.method = "POST", .url = coord.url() + "/gone", .body = "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + coord.url() + "/gone\": "));
  // One arrival shows that the POST was not sent a second time after the connection closed.
  EXPECT_EQ(coord.Requests("POST", "/gone").size(), 1u);
}

TEST(CurlHttpClient, LoopbackIsNeverProxied) {
  CoordinatorDouble coord;
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  CurlHttpClient http;
  auto r = http.Send({}, {.method = "GET", .url = coord.url() + "/v1/peers"});
  // The environment belongs to the whole process, so the variable is cleared before the assertion,
  // which could leave the test early and pass the proxy on to later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(CurlHttpClient, OtherSchemesAreRefused) {
  CurlHttpClient http;
  // libcurl itself can read file URLs, so the client has to restrict the schemes.
  auto r = http.Send({}, {.method = "GET", .url = "file:///etc/passwd"});
  EXPECT_FALSE(r);
}

TEST(CurlHttpClient, StatusTextUsesTheStandardPhraseWhenTheReplyHasNone) {
  OutboundResponse r{.status = 404};
  EXPECT_EQ(r.StatusText(), "404 Not Found");
  r.reason = "Gone Fishing";
  EXPECT_EQ(r.StatusText(), "404 Gone Fishing");
  // 599 has no standard phrase, so the text is the bare number without a trailing space.
  EXPECT_EQ(OutboundResponse{.status = 599}.StatusText(), "599");
}

}  // namespace
}  // namespace tavelo::base
