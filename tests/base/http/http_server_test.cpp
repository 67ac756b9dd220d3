/*
 * Runs the HTTP server on loopback ports and talks to it from outside with curl, openssl, nghttp,
 * h2load, Python and plain sockets, over HTTP/1.1, HTTP/2 and TLS 1.3. A helper serves on a
 * background thread and closes and joins it when the test ends; handlers run on the server's side,
 * so they report back through atomics or through the reply itself. Counting handler calls shows
 * whether a refused request was stopped before reaching the handler. The tests also cover start-up
 * errors, graceful shutdown and the limits on bodies, chunk lines, streams and connections.
 */
#include "base/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "core/api/http_api.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A server on 127.0.0.1 with an ephemeral port, serving on its own thread.
class RunningServer {
 public:
  // Returns once the server has a port, so a test can connect right away. A constructor cannot use
  // ASSERT_ macros, hence the EXPECT_ checks.
  RunningServer(HttpHandler handler, std::optional<TlsSettings> tls = {}, ServerLimits limits = {},
                std::string addr = "127.0.0.1:0") {
    auto s = HttpServer::Create(addr, std::move(handler), std::move(tls), limits);
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Serve blocks until the server is closed or fails, so it gets its own thread, which stores
    // the outcome in result_.
    thread_ = std::thread([this] { result_ = server_->Serve(); });
    // The port reads 0 until the listener is bound; with ":0" the kernel chooses the number.
    EXPECT_TRUE(testing::WaitFor([&] { return server_->port() != 0; }));
  }
  ~RunningServer() {
    // Close must come before the join, since it is what makes Serve return. The joinable check
    // allows for a test that has already called Join.
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  HttpServer& server() { return *server_; }
  int port() const { return server_->port(); }
  void Join() { thread_.join(); }
  // Written by the serving thread without a lock, so read it only after Join.
  const Result<>& result() const { return result_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Result<> result_;
};

// Runs curl without its progress display but with error messages, and gives up after 10 seconds so
// that a stuck server fails the test instead of hanging it.
testing::ProgramResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv);
}

TEST(HttpServerTest, ServesRequestsWithBodiesHeadersAndKeepAlive) {
  std::atomic<int> calls = 0;
  RunningServer s([&](ResponseWriter& w, HttpRequest& r) {
    ++calls;
    std::string body = r.ReadAll();
    // Headers are set before WriteHeader, which settles the status and sends the head on its way.
    w.Header().Set("X-Echo-Path", r.path);
    w.Header().Set("X-Remote", r.remote_addr);
    w.WriteHeader(r.path == "/teapot" ? 418 : 200);
    w.WriteHeader(500);  // a second status is ignored by the server
    w.Write(r.method + " " + body);
  });
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  auto r = Curl({"-i", "-d", "hello", base + "/a%20b?q=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;
  // The handler sees the path decoded and without the query: "/a%20b?q=1" arrives as "/a b".
  EXPECT_NE(r.out.find("X-Echo-Path: /a b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Remote: 127.0.0.1:"), std::string::npos) << r.out;
  // The handler sets no content type, so this one is the server's default.
  EXPECT_NE(r.out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\nPOST hello"), std::string::npos) << r.out;

  // Two requests on one connection: curl reports reusing it.
  auto two = Curl({"-v", "-o", "/dev/null", "-o", "/dev/null", base + "/teapot", base + "/x"});
  EXPECT_NE(two.err.find("< HTTP/1.1 418"), std::string::npos) << two.err;
  // This matches curl's own wording in its -v output, so it depends on the installed curl.
  EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;

  // A malformed escape in the path is a bad request that never reaches the handler.
  int before = calls;
  auto bad = Curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/%zz"});
  EXPECT_EQ(bad.out, "400");
  EXPECT_EQ(calls, before);
}

TEST(HttpServerTest, ListenErrorIsReturned) {
  RunningServer first([](ResponseWriter& w, HttpRequest&) { w.Write("x"); });
  auto second = HttpServer::Create("127.0.0.1:" + std::to_string(first.port()),
                                   [](ResponseWriter&, HttpRequest&) {});
  // Create succeeds although the port is taken, because binding happens in Serve; that is where
  // the error must appear.
  ASSERT_TRUE(second);
  auto r = (*second)->Serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                     ": bind: address already in use");
}

TEST(HttpServerTest, GracefulShutdownWaitsForRequestInProgress) {
  // Two gates make the order certain: entered tells the test that the handler is running, and
  // release lets the handler finish.
  std::atomic<bool> entered = false, release = false;
  RunningServer s([&](ResponseWriter& w, HttpRequest&) {
    entered = true;
    // The time limit keeps a failed test from holding the handler for good.
    testing::WaitFor([&] { return release.load(); }, 20s);
    w.Write("finished");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/slow";
  testing::ProgramResult slow;
  std::thread client([&] { slow = Curl({"-v", url}); });
  ASSERT_TRUE(testing::WaitFor([&] { return entered.load(); }));

  Result<> shutdown;
  std::atomic<bool> shut = false;
  // Shutdown blocks until the request is done, so it runs on its own thread while this one watches
  // and then opens the gate.
  std::thread stopper([&] {
    shutdown = s.server().Shutdown(std::chrono::steady_clock::now() + 20s);
    shut = true;
  });
  // New connections are refused while the request finishes.
  ASSERT_TRUE(testing::WaitFor([&] { return !testing::Accepting("127.0.0.1", s.port()); }));
  // The listener is already closed, yet Shutdown has not returned, as the handler is still held.
  EXPECT_FALSE(shut);
  release = true;
  client.join();
  stopper.join();
  // shutdown and slow are plain variables filled by other threads; the joins above make reading
  // them sound.
  EXPECT_TRUE(shutdown) << shutdown.error().message();
  EXPECT_EQ(slow.out, "finished") << slow.err;
  // A graceful stop ends Serve without an error, which can be read only once its thread is joined.
  s.Join();
  EXPECT_TRUE(s.result());
}

TEST(HttpServerTest, ShutdownPastDeadlineFails) {
  std::atomic<bool> entered = false, release = false;
  RunningServer s([&](ResponseWriter& w, HttpRequest&) {
    entered = true;
    testing::WaitFor([&] { return release.load(); }, 20s);
    w.Write("late");
  });
  std::thread client([&] { Curl({"http://127.0.0.1:" + std::to_string(s.port()) + "/"}); });
  ASSERT_TRUE(testing::WaitFor([&] { return entered.load(); }));
  auto r = s.server().Shutdown(std::chrono::steady_clock::now() + 200ms);
  // Opened only after Shutdown has given up at 200 ms; otherwise the request might end in time. It
  // also frees the client, which the next line waits for.
  release = true;
  client.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

// Gives each test its own CA and a server leaf for localhost signed by it, written to a temporary
// folder. The folder is declared before the PKI that writes into it, so it is created first and
// removed last.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = pki_.MakeCA("ca");
    leaf_ = pki_.MakeLeaf("leaf", ca_, testing::LocalServer());
  }
  TlsSettings Files() {
    TlsSettings t;
    t.cert_file = leaf_.cert;
    t.key_file = leaf_.key;
    return t;
  }
  testing::ProgramResult SClient(int port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        "openssl",     "s_client",  "-connect", "127.0.0.1:" + std::to_string(port),
        "-servername", "localhost", "-CAfile",  ca_.cert.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // s_client keeps the connection open until its input ends, so empty input makes it leave after
    // the handshake.
    return testing::Run(argv, {.stdin_data = "", .timeout = 20s});
  }
  TempDir dir_;
  testing::TestPki pki_{dir_.path()};
  testing::CertFiles ca_, leaf_;
};

TEST_F(TlsServerTest, Tls13OnlyWithAlpnAndHsts) {
  RunningServer s([](ResponseWriter& w, HttpRequest& r) { w.Write(r.tls ? "tls" : "plain"); },
                  Files());
  // The client offers TLS 1.2 alone, so a server that takes only 1.3 must fail the handshake.
  auto v12 = SClient(s.port(), {"-tls1_2"});
  EXPECT_NE(v12.exit_code, 0) << v12.out;
  auto v13 = SClient(s.port(), {"-tls1_3", "-alpn", "h2,http/1.1"});
  EXPECT_EQ(v13.exit_code, 0) << v13.out << v13.err;
  EXPECT_NE(v13.out.find("New, TLSv1.3"), std::string::npos) << v13.out;
  // Offered both protocols, the server picks h2; offered only http/1.1 below, it settles for that.
  EXPECT_NE(v13.out.find("ALPN protocol: h2"), std::string::npos) << v13.out;
  EXPECT_NE(v13.out.find("Verify return code: 0 (ok)"), std::string::npos) << v13.out;
  auto h1 = SClient(s.port(), {"-tls1_3", "-alpn", "http/1.1"});
  EXPECT_NE(h1.out.find("ALPN protocol: http/1.1"), std::string::npos) << h1.out;

  auto r =
      Curl({"--cacert", ca_.cert.string(), "https://localhost:" + std::to_string(s.port()) + "/"});
  EXPECT_EQ(r.out, "tls") << r.err;
}

TEST_F(TlsServerTest, MismatchedKeyAndMissingFilesFailServe) {
  auto other = pki_.MakeLeaf("other", ca_, testing::LocalServer());
  struct Case {
    std::string cert, key, want;
  };
  std::vector<Case> cases = {
      {leaf_.cert, other.key, "tls: private key does not match public key"},
      {(dir_ / "absent.pem").string(), leaf_.key,
       "open " + (dir_ / "absent.pem").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    TlsSettings t;
    t.cert_file = c.cert;
    t.key_file = c.key;
    // Create accepts these settings without complaint; the certificate and key are loaded in
    // Serve, where both errors show.
    auto s = HttpServer::Create(
        "127.0.0.1:0", [](ResponseWriter&, HttpRequest&) {}, t);
    ASSERT_TRUE(s);
    auto r = (*s)->Serve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(TlsServerTest, OptionalClientCertificates) {
  auto other_ca = pki_.MakeCA("other-ca");
  auto good_client = pki_.MakeLeaf("client-good", ca_, testing::LocalServer());
  auto bad_client = pki_.MakeLeaf("client-bad", other_ca, testing::LocalServer());
  TlsSettings t = Files();
  // Setting a client CA makes the server check a certificate that is presented, but does not make
  // one compulsory: the request without any still gets its answer.
  t.client_ca_file = ca_.cert;
  RunningServer s([](ResponseWriter& w, HttpRequest&) { w.Write("hi"); }, t);
  std::string url = "https://localhost:" + std::to_string(s.port()) + "/";
  EXPECT_EQ(Curl({"--cacert", ca_.cert.string(), url}).out, "hi");
  EXPECT_EQ(Curl({"--cacert", ca_.cert.string(), "--cert", good_client.cert.string(), "--key",
                  good_client.key.string(), url})
                .out,
            "hi");
  auto bad = Curl({"--cacert", ca_.cert.string(), "--cert", bad_client.cert.string(), "--key",
                   bad_client.key.string(), url});
  // In TLS 1.3 the client can finish its side before the server rejects its certificate, so the
  // test asks only that the answer never arrives.
  EXPECT_NE(bad.out, "hi");

  struct Case {
    std::string content, want;
  };
  for (const Case& c :
       std::vector<Case>{{"", "read ca cert: open "}, {"garbage", "invalid ca cert"}}) {
    // Empty content stands for a missing file: the file is removed and not written again. The
    // second case leaves a file that holds no certificate.
    TlsSettings bad_ca = Files();
    bad_ca.client_ca_file = dir_ / "client-ca.pem";
    std::filesystem::remove(bad_ca.client_ca_file);
    if (!c.content.empty()) testing::WriteFile(bad_ca.client_ca_file, c.content);
    auto created = HttpServer::Create(
        "127.0.0.1:0", [](ResponseWriter&, HttpRequest&) {}, bad_ca);
    // Unlike the server's own certificate and key, the client CA is read in Create, so the error
    // comes before Serve.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message().rfind(c.want, 0), 0u) << created.error().message();
  }
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, and char may be signed, hence the cast.
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// What a handler saw, echoed back so both protocols can be compared.
void Echo(ResponseWriter& w, HttpRequest& r) {
  std::string body = r.ReadAll();
  // Set before either reply is written, so the 404 carries it too.
  w.Header().Set("X-Echo", r.method + " " + r.path + " " + r.headers.Get("X-Probe"));
  if (r.path == "/missing") {
    WriteHttpError(w, "404 page not found", 404);
    return;
  }
  w.Write(r.method + ":" + body + ":" + (r.tls ? "tls" : "plain"));
}

TEST_F(TlsServerTest, Http2AndHttp11ServeTheSameAnswersOnOnePort) {
  RunningServer s(Echo, Files());
  std::string url = "https://localhost:" + std::to_string(s.port());
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string want_status, want_body, want_echo;
  } cases[] = {
      {{}, "/a%20b?q=1", "200", "GET::tls", "GET /a b p"},
      {{"-d", "hello"}, "/post", "200", "POST:hello:tls", "POST /post p"},
      {{}, "/missing", "404", "404 page not found\n", "GET /missing p"},
      {{"-I", "-o", "/dev/null"}, "/head", "200", "", "HEAD /head p"},
  };
  for (const auto& c : cases) {
    for (const char* proto : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(std::string(proto) + " " + c.path);
      // Headers go to stderr and the -w line to stdout, after the body, so the two can be checked
      // apart.
      std::vector<std::string> args = {
          proto,         "--cacert",   ca_.cert.string(),
          "-H",          "X-Probe: p", "-D",
          "/dev/stderr", "-w",         "\n%{http_version} %{http_code}"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(url + c.path);
      auto r = Curl(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::string want_version = std::string(proto) == "--http2" ? "2" : "1.1";
      // For "/post" over HTTP/2 the output is "POST:hello:tls", a line break and "2 200". For HEAD
      // the body part is empty although the handler writes one.
      EXPECT_EQ(r.out, c.want_body + "\n" + want_version + " " + c.want_status);
      // Header names are lower case on HTTP/2; compare without regard to case.
      std::string headers = r.err;
      for (char& ch : headers) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(headers.find("x-echo: " + Lower(c.want_echo)), std::string::npos) << r.err;
      EXPECT_NE(headers.find("content-type: text/plain; charset=utf-8"), std::string::npos)
          << r.err;
      // The handler sets no date, so the server must add it on both protocols.
      EXPECT_NE(headers.find("date: "), std::string::npos) << r.err;
    }
  }
  // nghttp, another HTTP/2 client, sees our settings and the same answer.
  auto nghttp = testing::Run({"nghttp", "-nv", "-H", "X-Probe: p", url + "/a%20b"});
  EXPECT_EQ(nghttp.exit_code, 0) << nghttp.out << nghttp.err;
  // 100 is the number of streams a client may have open at once on a connection.
  EXPECT_NE(nghttp.out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100"), std::string::npos)
      << nghttp.out;
  EXPECT_NE(nghttp.out.find(":status: 200"), std::string::npos) << nghttp.out;
  EXPECT_NE(nghttp.out.find("x-echo: GET /a b p"), std::string::npos) << nghttp.out;
}

TEST_F(TlsServerTest, Http2CapsBodiesHeadersAndStreams) {
  std::atomic<int> calls = 0;
  RunningServer s(
      [&](ResponseWriter& w, HttpRequest& r) {
        ++calls;
        w.Write(std::to_string(r.ReadAll().size()));
      },
      Files());
  std::string url = "https://localhost:" + std::to_string(s.port()) + "/";
  std::string big = (dir_ / "big").string();
  // 1,048,577 bytes, one more than 1 MiB, which is just enough for a 413.
  testing::WriteFile(big, std::string((1 << 20) + 1, 'x'));
  auto r = Curl({"--http2", "--cacert", ca_.cert.string(), "-o", "/dev/null", "-w",
                 "%{http_version} %{http_code}", "--data-binary", "@" + big, url});
  EXPECT_EQ(r.out, "2 413") << r.err;
  EXPECT_EQ(calls, 0);
  auto header = Curl({"--http2", "--cacert", ca_.cert.string(), "-o", "/dev/null", "-w",
                      "%{http_version} %{http_code}", "-H",
                      "X-Big: " + std::string((1 << 20) + 16, 'h'), url});
  EXPECT_NE(header.out, "2 200") << header.err;
  EXPECT_EQ(calls, 0);

  // Many streams at once: the client is held to 100 and every request is answered.
  auto load =
      testing::Run({"h2load", "-n", "2000", "-c", "4", "-m", "500", url}, {.timeout = 120s});
  EXPECT_EQ(load.exit_code, 0) << load.out << load.err;
  EXPECT_NE(load.out.find("2000 succeeded"), std::string::npos) << load.out;
  // The oversized body left the counter at 0, so exactly the 2000 load requests reached the
  // handler. Four connections trying 500 streams each had to queue behind the limit of 100.
  EXPECT_EQ(calls, 2000);
}

TEST(HttpServerTest, Http11RequestWithoutHostIsRefused) {
  std::atomic<int> calls = 0;
  RunningServer s([&](ResponseWriter& w, HttpRequest&) {
    ++calls;
    w.Write("ok");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  // curl sends no Host field when it is given empty.
  auto none = Curl({"-H", "Host:", "-w", "\n%{http_code}", url});
  EXPECT_EQ(none.out, "400 Bad Request: missing required Host header\n400");
  EXPECT_EQ(calls, 0);
  // HTTP/1.0 does not require a Host field, so the same request passes there.
  auto old = Curl({"--http1.0", "-H", "Host:", "-w", "\n%{http_code}", url});
  EXPECT_EQ(old.out, "ok\n200");
}

// Sends `request` as it stands and returns the status line of the answer ("" without one).
std::string RawStatusLine(int port, const std::string& request) {
  // A plain socket is used because curl composes its own headers. Python's print ends the line, so
  // expected values carry a final line break.
  auto r = testing::Run({"/usr/bin/python3", "-c",
                         "import socket,sys\n"
                         "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),10)\n"
                         "s.sendall(sys.argv[2].encode())\n"
                         "s.settimeout(10)\n"
                         "print(s.recv(4096).split(b'\\r\\n')[0].decode())\n",
                         std::to_string(port), request});
  return r.out;
}

// RFC 9112: more than one Host field is a bad request, however the values compare.
TEST(HttpServerTest, TwoHostFieldsAreRefused) {
  std::atomic<int> calls = 0;
  RunningServer s([&](ResponseWriter& w, HttpRequest&) {
    ++calls;
    w.Write("ok");
  });
  // The three cases are equal values, names that differ in case, and fields that are not
  // neighbours with the last one empty.
  for (std::string hosts : {"Host: a\r\nHost: a\r\n", "Host: a\r\nhost: evil.example\r\n",
                            "HOST: a\r\nX-Other: 1\r\nHost: \r\n"}) {
    SCOPED_TRACE(hosts);
    EXPECT_EQ(RawStatusLine(s.port(), "GET /healthz HTTP/1.1\r\n" + hosts + "\r\n"),
              "HTTP/1.1 400 Bad Request\n");
  }
  EXPECT_EQ(calls, 0);
  // The same request with a single Host is served, so the refusals above come from the second
  // field.
  EXPECT_EQ(RawStatusLine(s.port(), "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 200 OK\n");
  EXPECT_EQ(calls, 1);
}

// A chunk-size line whose extension never ends is cut off after a bounded read and answered
// 400, instead of being buffered whole; ordinary chunked bodies still arrive.
TEST(HttpServerTest, ChunkExtensionsAreBounded) {
  std::atomic<int> calls = 0;
  std::string got;
  RunningServer s([&](ResponseWriter& w, HttpRequest& r) {
    ++calls;
    got = r.ReadAll();
    w.Write("ok");
  });
  const std::string port = std::to_string(s.port());
  // Sends up to 64 MiB of one extension on one thread while another waits for the answer.
  auto r = testing::Run(
      {"/usr/bin/python3", "-c",
       "import socket,sys,threading\n"
       "s=socket.create_connection(('127.0.0.1'," +
           port +
           "),10)\n"
           "s.sendall(b'POST / HTTP/1.1\\r\\nHost: x\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
           "5;ext=')\n"
           "sent=[0]\n"
           "def pump():\n"
           "  try:\n"
           "    while sent[0] < 64<<20:\n"
           "      s.sendall(b'a'*65536); sent[0]+=65536\n"
           "  except OSError: pass\n"
           "t=threading.Thread(target=pump,daemon=True); t.start()\n"
           "s.settimeout(20)\n"
           "try: reply=s.recv(100)\n"
           "except OSError: reply=b''\n"
           "t.join(20)\n"
           "print(sent[0]>>20, reply.split(b'\\r\\n')[0].decode())\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script prints the MiB sent and then the status line, as in "3 HTTP/1.1 400 Bad Request";
  // stoi stops at the space.
  int mib = std::stoi(r.out);
  // Bytes resting in socket buffers count as sent though the server never read them, so the bound
  // is loose: half of the 64 MiB the client would send if nothing stopped it.
  EXPECT_LT(mib, 32) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 400"), std::string::npos) << r.out;
  EXPECT_EQ(calls, 0);

  auto ok = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "hello", "-w",
                  "\n%{http_code}", "http://127.0.0.1:" + port + "/"});
  EXPECT_EQ(ok.out, "ok\n200");
  EXPECT_EQ(got, "hello");
}

TEST(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerLimits limits;
  limits.max_connections = 4;
  RunningServer s([](ResponseWriter& w, HttpRequest&) { w.Write("ok"); }, {}, limits);
  // Opens a connection without sending anything; the caller owns the descriptor and must close it.
  auto connect_idle = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET,
                  .sin_port = htons(uint16_t(s.port())),
                  .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Four connections the server has certainly taken: each was answered once and stays open.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_idle();
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
    std::string got;
    char buf[512];
    // A reply may arrive in pieces, so reading goes on until the blank line and the body are in.
    // Waiting for it matters: connect alone succeeds once the kernel has queued the connection,
    // before the server has taken it.
    while (got.find("\r\n\r\nok") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    idle.push_back(fd);
  }
  // The fifth is accepted and closed: it reads end of input long before any time limit.
  int extra = connect_idle();
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  // With the timeout a connection left open would make read return -1 after 3 seconds, so the 0
  // expected below can only mean that the server closed it.
  setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(read(extra, &c, 1), 0);
  close(extra);
  // A slot freed is a slot served.
  close(idle.back());
  // Taken off the list so that the loop at the end does not close the same descriptor twice.
  idle.pop_back();
  // The server notices the closed connection a little later, so curl is tried again until a slot
  // is free.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return Curl({"http://127.0.0.1:" + std::to_string(s.port()) + "/"}).out == "ok"; }));
  for (int fd : idle) close(fd);
}

}  // namespace
}  // namespace tavelo::base
