// The one place where Beast, Asio and OpenSSL's TLS server side meet.
#include "base/http/http_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "base/crypto/openssl_error.h"
#include "base/file.h"
#include "base/http/h2_session.h"
#include "base/net/host_port.h"
#include "base/net/tcp_accept_loop.h"
#include "base/text.h"

namespace tavelo::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// ---- TLS certificates -------------------------------------------------------------------

struct TlsCertificate::Impl {
  // All three pointers start null and are owned here. FromPem may give up with only some of them
  // set, and the free functions accept null, so the destructor also works for a half-filled Impl.
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

TlsCertificate::TlsCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
TlsCertificate::~TlsCertificate() = default;

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from the caller's bytes without copying them, so the string behind `s`
// must outlive the returned BIO.
BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), int(s.size())), BIO_free);
}

}  // namespace

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPem(std::string_view chain_pem,
                                                                      std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  auto bio = MemBio(chain_pem);
  // The first certificate in the text is taken as the leaf. The same BIO then goes on from where
  // this read stopped, so a file with three certificates gives one leaf and a chain of two.
  impl->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!impl->leaf) return fail("tls: failed to find any PEM data in certificate input");
  impl->chain = sk_X509_new_null();
  // The push stores the pointer without taking a reference, so the chain now owns the certificate
  // and nothing is freed in the loop.
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(impl->chain, c);
  }
  // The loop ends on a failed read, which leaves an error in this thread's OpenSSL queue. Left
  // there, it could be taken for the error of a later TLS call on the same thread.
  ERR_clear_error();
  auto kbio = MemBio(key_pem);
  impl->key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (!impl->key) return fail("tls: failed to find any PEM data in key input");
  // Catches a key that belongs to another certificate here, rather than at the first handshake.
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const TlsCertificate>(new TlsCertificate(std::move(impl)));
}

// ---- The server -------------------------------------------------------------------------

namespace {

// Unparsed bytes a request body may leave in the read buffer: one read's worth, which holds
// any honest chunk-size line with its extensions.
constexpr size_t kBodyReadWindow = 64 * 1024;

// Hands out an in-memory body piece by piece; 0 means the end. A body of 10 bytes read with n = 4
// gives 4, 4, 2 and then 0.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  size_t Read(char* out, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(out, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Uses gmtime_r with its own buffer because sessions on several pool threads may format a date at
// the same time.
std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Fills in the answer for a request that does not reach the handler. The header only announces the
// close: the caller must also clear its keep_alive flag, which decides whether the session loop
// ends.
void WriteBadRequest(BufferedResponse& out, std::string_view text) {
  out.Header().Set("Content-Type", "text/plain; charset=utf-8");
  out.Header().Set("Connection", "close");
  out.WriteHeader(400);
  out.Write(text);
}

// The decoded path of a request target without its query; nullopt for a malformed one.
std::optional<std::string> TargetPath(std::string_view target) {
  if (target == "*") return std::string("*");
  if (target.empty()) return std::nullopt;
  if (target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut off before decoding, so an encoded question mark (%3F) in the path stays part
  // of the path. Without a '?', find gives npos and substr keeps the whole target.
  return PercentDecode(target.substr(0, target.find('?')));
}

// Programs the agent starts must not inherit its sockets: an inherited listener would
// keep accepting after a shutdown.
void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Brackets keep the port's colon apart from those of an IPv6 address. An IPv4 client of the
// dual-stack listener shows up as an IPv4-mapped IPv6 address, so it is bracketed too.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Reads a 16-bit big-endian length-prefixed list from a ClientHello extension.
bool ReadU16(const unsigned char*& p, const unsigned char* end, size_t& v) {
  // Reads only the length; the caller checks that as many bytes follow. On failure `p` and `v` are
  // unchanged, on success `p` has moved on by two: bytes 0x01 0x02 give 258.
  if (end - p < 2) return false;
  v = (size_t(p[0]) << 8) | p[1];
  p += 2;
  return true;
}

// Walks the server_name extension: a two-byte list length, then entries of a type byte, a two-byte
// length and the name. A missing extension and a malformed one both give "", so the caller cannot
// tell them apart.
std::string ClientHelloServerName(SSL* ssl) {
  const unsigned char* p;
  size_t len;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1) return "";
  const unsigned char* end = p + len;
  size_t list;
  if (!ReadU16(p, end, list) || size_t(end - p) < list) return "";
  // From here on the list's own length is the bound, so bytes after the list are not read as
  // entries.
  end = p + list;
  // An entry needs at least three bytes, its type and its length. Type 0 is a host name; other
  // types are skipped by their length.
  while (end - p >= 3) {
    unsigned type = *p++;
    size_t n;
    if (!ReadU16(p, end, n) || size_t(end - p) < n) return "";
    if (type == 0) return std::string(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return "";
}

// ALPN names have a one-byte length in front, unlike the two-byte one of server names. A length
// that runs past the list ends the search with false, even if later bytes would have matched.
bool ClientHelloOffersAlpn(SSL* ssl, std::string_view want) {
  const unsigned char* p;
  size_t len;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) != 1)
    return false;
  const unsigned char* end = p + len;
  size_t list;
  if (!ReadU16(p, end, list) || size_t(end - p) < list) return false;
  end = p + list;
  while (p < end) {
    size_t n = *p++;
    if (size_t(end - p) < n) return false;
    if (std::string_view(reinterpret_cast<const char*>(p), n) == want) return true;
    p += n;
  }
  return false;
}

}  // namespace

struct HttpServer::Impl {
  std::string addr;
  HttpHandler handler;
  std::optional<TlsSettings> tls;
  ServerLimits limits;

  // Declared before the acceptor so that it is destroyed after it: an Asio socket object must not
  // outlive its io_context.
  net::io_context io;
  std::unique_ptr<net::ssl::context> ssl_ctx;
  std::optional<tcp::acceptor> acceptor;
  // Atomic because port() may be called from another thread while Serve is setting it.
  std::atomic<int> bound_port{0};

  // Connections by id: whether a request is in progress, and how to close the socket.
  struct Conn {
    bool active = false;
    int fd = -1;  // open for as long as the connection is registered
  };
  std::mutex conns_mu;  // guards conns, next_id, shutting_down, closed
  std::condition_variable conns_cv;
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;
  bool shutting_down = false;
  bool closed = false;

  Result<> SetUpTls();
  Result<> Listen();
  awaitable<void> Accept();
  // A template so that one HTTP/1.x loop serves both a bare TCP stream and a TLS stream.
  template <typename Stream>
  awaitable<void> Session(Stream& stream, uint64_t id, std::string remote, bool is_tls);
  awaitable<void> H2Session(beast::ssl_stream<beast::tcp_stream>& stream, uint64_t id,
                            std::string remote);
  // Runs the handler chain on one request; false when the handler threw (the connection
  // ends without an answer, as a panicking handler's does).
  bool Handle(HttpRequest& req, BufferedResponse& out);
  awaitable<void> PlainSession(tcp::socket socket);
  awaitable<void> TlsSession(tcp::socket socket);

  // 0 when the server already holds its cap of open connections: the caller closes at once.
  uint64_t Register(int fd) {
    // The count and the insert share one lock, so two connections accepted on different threads
    // cannot both take the last place. With a cap of 256, the 257th gets 0. Ids start at 1, which
    // keeps 0 free for that answer.
    std::lock_guard lock(conns_mu);
    if (conns.size() >= limits.max_connections) return 0;
    uint64_t id = ++next_id;
    conns.emplace(id, Conn{false, fd});
    return id;
  }
  // Called before the socket is closed, so a registered fd is always the connection's.
  void Unregister(uint64_t id) {
    // Wakes Shutdown, which waits for the map to become empty.
    std::lock_guard lock(conns_mu);
    conns.erase(id);
    conns_cv.notify_all();
  }
  // Ends a connection from outside its own task: the socket sees end of input and its
  // task winds down and closes it. A shutdown(2) is safe beside the task's own I/O.
  // Called with conns_mu held.
  static void Hangup(const Conn& c) { ::shutdown(c.fd, SHUT_RDWR); }
  // Marks a connection busy; false when the server is shutting down (do not start).
  bool SetActive(uint64_t id, bool active) {
    // The flag is set and shutting_down is read under the lock that Shutdown holds while it does
    // the opposite. So either Shutdown sees the connection busy and leaves it alone, or the
    // session sees the shutdown here. The flag is changed even when the result is false.
    std::lock_guard lock(conns_mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.active = active;
    return !shutting_down;
  }
  // The close is posted to the loop instead of being done on the caller's thread, because the
  // accept loop uses the acceptor there. Before Listen has succeeded there is no acceptor and the
  // posted call does nothing.
  void StopAccepting() {
    net::post(io, [this] {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close does not wait for Serve, which still uses the Impl until it returns. The owner must let
// Serve return before destroying the server.
HttpServer::~HttpServer() { Close(); }

int HttpServer::port() const { return impl_->bound_port.load(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Create(std::string addr, HttpHandler handler,
                                                       std::optional<TlsSettings> tls,
                                                       ServerLimits limits) {
  // SetUpTls gives OpenSSL callbacks a raw pointer to this Impl. It lives on the heap and keeps
  // its address when the unique_ptr moves into the HttpServer.
  auto impl = std::make_unique<Impl>();
  impl->addr = std::move(addr);
  impl->handler = std::move(handler);
  impl->tls = std::move(tls);
  impl->limits = limits;
  if (impl->tls) {
    if (auto r = impl->SetUpTls(); !r) return std::unexpected(r.error());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Result<> HttpServer::Impl::SetUpTls() {
  ssl_ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX* ctx = ssl_ctx->native_handle();
  // Clients that cannot speak TLS 1.3 fail the handshake.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!tls->client_ca_file.empty()) {
    auto pem = ReadFile(tls->client_ca_file);
    if (!pem) return fail(pem.error(), "read ca cert");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    auto bio = MemBio(*pem);
    int added = 0;
    // The store takes its own reference and the name is duplicated, so `c` can be freed in each
    // turn.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, c);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
      X509_free(c);
      ++added;
    }
    ERR_clear_error();
    if (added == 0) {
      // The context has not taken over the list yet, so it must be freed here. After
      // SSL_CTX_set_client_CA_list it belongs to the context.
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return fail("invalid ca cert");
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT this asks for a certificate but lets a client
    // continue without one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  // The outer loop runs over the server's list, so its order wins: with {"h2", "http/1.1"} here
  // and a client offering "http/1.1" first and "h2" second, "h2" is chosen. A protocol missing
  // from the settings, "acme-tls/1" included, is not selected.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void* arg) -> int {
        auto* self = static_cast<Impl*>(arg);
        for (const auto& proto : self->tls->alpn) {
          for (unsigned i = 0; i < inlen;) {
            unsigned n = in[i];
            if (i + 1 + n > inlen) break;
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == proto) {
              *out = in + i + 1;
              *outlen = static_cast<unsigned char>(n);
              return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + n;
          }
        }
        // No common protocol does not fail the handshake. TlsSession then sees an empty name and
        // serves HTTP/1.1.
        return SSL_TLSEXT_ERR_NOACK;
      },
      this);
  if (tls->certificate_for) {
    // This callback runs early in the handshake, before OpenSSL has processed the extensions, so
    // the server name and the ALPN offer are read from the raw ClientHello.
    SSL_CTX_set_client_hello_cb(
        ctx,
        [](SSL* ssl, int* alert, void* arg) -> int {
          auto* self = static_cast<Impl*>(arg);
          std::string name = ClientHelloServerName(ssl);
          bool acme = ClientHelloOffersAlpn(ssl, "acme-tls/1");
          auto cert = self->tls->certificate_for(name, acme);
          if (!cert) {
            *alert = SSL_AD_UNRECOGNIZED_NAME;
            return SSL_CLIENT_HELLO_ERROR;
          }
          const auto& c = (*cert)->impl();
          // OpenSSL takes its own references to the leaf, key and chain, so the shared certificate
          // may be released when the callback returns. The last argument lets it replace a
          // certificate that is already set.
          if (SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) != 1) {
            ERR_clear_error();
            *alert = SSL_AD_INTERNAL_ERROR;
            return SSL_CLIENT_HELLO_ERROR;
          }
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        this);
  }
  return {};
}

Result<> HttpServer::Impl::Listen() {
  auto hp = SplitHostPort(addr, HostPortRule::kLastColon);
  if (!hp) return fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host(hp->first), port(hp->second);
  boost::system::error_code ec;
  tcp::endpoint ep;
  // An empty host listens on the IPv6 wildcard, which the option below opens to IPv4 as well. The
  // port is 0 for now and is filled in after it has been parsed.
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(io);
    auto results =
        resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return fail("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
    ep = results.begin()->endpoint();
  }
  unsigned long p = 0;
  try {
    // An empty port counts as 0, which lets the system choose one. stoul throws both for text that
    // is no number and for one too large for its type.
    p = std::stoul(port.empty() ? "0" : port);
  } catch (...) {
    return fail("listen tcp " + addr + ": address " + port + ": invalid port");
  }
  // Checked before the cast, which would wrap silently: 70000 would become port 4464.
  if (p > 65535) return fail("listen tcp " + addr + ": address " + port + ": invalid port");
  ep.port(static_cast<unsigned short>(p));
  tcp::acceptor a(io);
  a.open(ep.protocol(), ec);
  if (!ec) SetCloseOnExec(a.native_handle());
  // The IPv6 wildcard also takes IPv4 connections, as an empty host does.
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    a.set_option(net::ip::v6_only(false), ec);
  }
  // Has to come before bind. It lets a restarted server take the port while old connections on it
  // are still in TIME_WAIT.
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) {
    a.bind(ep, ec);
    if (ec) return fail("listen tcp " + addr + ": bind: " + ErrnoText(ec));
  }
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + addr + ": " + ErrnoText(ec));
  // Read back from the socket because the requested port may have been 0. It is set only after
  // listen has succeeded, so a nonzero port() means clients can already connect.
  bound_port = a.local_endpoint().port();
  acceptor.emplace(std::move(a));
  return {};
}

// Each connection gets its own strand, so its coroutine does not run on two pool threads at once,
// while different connections can be served in parallel.
awaitable<void> HttpServer::Impl::Accept() {
  return AcceptLoop(*acceptor, [this](tcp::socket socket) {
    SetCloseOnExec(socket.native_handle());
    auto strand = net::make_strand(io);
    if (tls) {
      net::co_spawn(strand, TlsSession(std::move(socket)), net::detached);
    } else {
      net::co_spawn(strand, PlainSession(std::move(socket)), net::detached);
    }
  });
}

awaitable<void> HttpServer::Impl::PlainSession(tcp::socket socket) {
  boost::system::error_code ec;
  // The lookup fails if the client is already gone. The session then goes on with an empty remote
  // address and ends at its first read.
  auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? "" : FormatEndpoint(ep);
  beast::tcp_stream stream(std::move(socket));
  uint64_t id = Register(stream.socket().native_handle());
  if (id == 0) {
    stream.close();
    co_return;
  }
  co_await Session(stream, id, remote, false);
  Unregister(id);
  // Sends the end of the stream after the last answer. An error here is ignored, since the socket
  // is closed next in any case.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

awaitable<void> HttpServer::Impl::TlsSession(tcp::socket socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? "" : FormatEndpoint(ep);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl_ctx);
  uint64_t id = Register(beast::get_lowest_layer(stream).socket().native_handle());
  if (id == 0) {
    beast::get_lowest_layer(stream).close();
    co_return;
  }
  // The handshake gets the header time limit, so a client that connects and stays silent does not
  // keep its place under the connection cap.
  beast::get_lowest_layer(stream).expires_after(limits.read_header);
  co_await stream.async_handshake(net::ssl::stream_base::server,
                                  net::redirect_error(use_awaitable, ec));
  if (!ec) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // The name has no terminating zero and must be used with its length, which is 0 when no
    // protocol was agreed.
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    std::string_view alpn(reinterpret_cast<const char*>(proto), len);
    // A TLS-ALPN-01 validation only needs the handshake.
    if (alpn == "h2") {
      co_await H2Session(stream, id, remote);
    } else if (alpn != "acme-tls/1") {
      co_await Session(stream, id, remote, true);
    }
    // Allows two seconds for the TLS closing exchange, so a client that does not answer it cannot
    // hold the connection open.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(net::redirect_error(use_awaitable, ec));
  }
  Unregister(id);
  beast::get_lowest_layer(stream).close();
}

template <typename Stream>
awaitable<void> HttpServer::Impl::Session(Stream& stream, uint64_t id, std::string remote,
                                          bool is_tls) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    // Pipelined bytes of the next request may already be in the buffer; waiting for more would
    // then stall a request that has fully arrived. The first request skips this wait too, so a new
    // connection falls under the shorter header limit.
    if (!first && buffer.size() == 0) {
      // Idle keep-alive: wait for the next request's first bytes.
      lowest.expires_after(limits.idle);
      size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                 net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    // From the first bytes of a request the connection counts as busy and Shutdown waits for it.
    // If the shutdown came first, the request is not started.
    if (!SetActive(id, true)) co_return;
    auto start = std::chrono::steady_clock::now();
    // A Beast parser handles a single message, so each turn makes a new one. Header and body are
    // limited to 1 MiB (1 << 20 bytes) each.
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(1 << 20);
    lowest.expires_after(limits.read_header);
    // Lifts the cap that the previous request on this connection put on the buffer for its body.
    buffer.max_size(std::numeric_limits<size_t>::max());  // the header limit applies
    co_await http::async_read_header(stream, buffer, parser,
                                     net::redirect_error(use_awaitable, ec));
    if (!ec) {
      // Body bytes leave the buffer as they are parsed, but a chunk-size line stays until its
      // end arrives: the window bounds its extensions (a full buffer fails the read).
      buffer.max_size(buffer.size() + kBodyReadWindow);
      // An absolute deadline counted from the start of the request: if the header took 4 of the 30
      // seconds, 26 are left for the body.
      lowest.expires_at(start + limits.read);
      co_await http::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
    }
    if (ec) {
      // 0 means closing without an answer, as for timeouts and clients that hung up. Exceeded
      // limits give 413 or 431; other errors give 400, but only while unparsed bytes are in the
      // buffer.
      int status = 0;
      if (ec == http::error::body_limit)
        status = 413;
      else if (ec == http::error::header_limit)
        status = 431;
      else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
               ec != net::error::eof && ec != net::error::operation_aborted &&
               ec != net::error::connection_reset && ec != net::ssl::error::stream_truncated &&
               buffer.size() > 0)
        status = 400;
      if (status != 0) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() =
            std::to_string(status) + " " + std::string(http::obsolete_reason(res.result()));
        res.prepare_payload();
        lowest.expires_after(limits.write);
        co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
      }
      co_return;
    }
    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.remote_addr = remote;
    req.tls = is_tls;
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    // An empty body leaves req.body as it was constructed. The move empties the parser's message,
    // so the body must not be read from `msg` after this.
    if (!msg.body().empty()) req.body = std::make_shared<StringBody>(std::move(msg.body()));
    auto path = TargetPath(req.target);
    BufferedResponse out;
    bool keep_alive = msg.keep_alive();
    // The refusals below skip the handler and end the connection after the answer. The Host rule
    // starts at version 11, so an HTTP/1.0 request without Host still reaches the handler.
    if (!path) {
      WriteBadRequest(out, "400 Bad Request");
      keep_alive = false;
    } else if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
      // HTTP/1.1 requires a Host field; a request without one is refused as Go's server does.
      WriteBadRequest(out, "400 Bad Request: missing required Host header");
      keep_alive = false;
    } else if (msg.count(http::field::host) > 1) {
      // RFC 9112 3.2: more than one Host field is refused, whatever the values.
      WriteBadRequest(out, "400 Bad Request: too many Host headers");
      keep_alive = false;
    } else {
      req.path = *path;
      if (!Handle(req, out)) co_return;
    }
    {
      // Checked again after the handler, since a shutdown may have begun while it ran. The client
      // then learns from this answer that the connection closes.
      std::lock_guard lock(conns_mu);
      if (shutting_down) keep_alive = false;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status()), msg.version()};
    // insert keeps repeated fields such as several Set-Cookie lines, where set would leave just
    // the last one.
    for (const auto& [k, v] : out.headers().entries()) res.insert(k, v);
    if (!out.body().empty() && !out.headers().Has("Content-Type")) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res.set(http::field::date, HttpDate());
    // Taken before the body is moved away. A HEAD answer thus states the length the body would
    // have, say 120, while sending none of it.
    size_t body_size = out.body().size();
    if (req.method != "HEAD") res.body() = std::move(out.body());
    res.content_length(body_size);
    res.keep_alive(keep_alive);
    lowest.expires_after(limits.write);
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write(stream, sr, net::redirect_error(use_awaitable, ec));
    // Marks the connection idle so that a later Shutdown may hang it up. If a shutdown has already
    // begun, the result is false and the session must end itself, because Shutdown saw it as busy
    // and left it open.
    if (ec || !keep_alive || !SetActive(id, false)) co_return;
  }
}

bool HttpServer::Impl::Handle(HttpRequest& req, BufferedResponse& out) {
  // On false both session kinds return at once. For HTTP/2 this ends the whole connection,
  // including its other streams.
  try {
    handler(out, req);
    return true;
  } catch (const std::exception&) {
    // The server keeps serving others.
    return false;
  }
}

// HTTP/2 over an established TLS stream: every complete request goes through the same
// handler chain as HTTP/1.1, one at a time on this connection's strand.
awaitable<void> HttpServer::Impl::H2Session(beast::ssl_stream<beast::tcp_stream>& stream,
                                            uint64_t id, std::string remote) {
  // The H2ServerSession does no socket I/O itself: this loop feeds it received bytes through
  // Receive, answers the requests that come out, and writes what TakeOutput returns.
  auto& lowest = beast::get_lowest_layer(stream);
  auto created = H2ServerSession::Create(H2Limits{});
  if (!created) co_return;
  H2ServerSession& h2 = **created;
  boost::system::error_code ec;
  // The output stays in this coroutine's frame until the write is done, as Asio requires of the
  // buffer. Having nothing to send counts as success.
  auto flush = [&]() -> awaitable<bool> {
    std::string out = h2.TakeOutput();
    if (out.empty()) co_return true;
    lowest.expires_after(limits.write);
    co_await net::async_write(stream, net::buffer(out), net::redirect_error(use_awaitable, ec));
    co_return !ec;
  };
  // Sends what the new session has queued before the first read.
  if (!co_await flush()) co_return;
  std::vector<char> buf(16384);
  bool first = true;
  bool going_away = false;
  while (h2.Alive()) {
    // The preface and first request within the header limit; later, the idle limit while
    // no stream is open and the request limit while one is.
    lowest.expires_after(first ? limits.read_header
                               : (h2.OpenStreams() == 0 ? limits.idle : limits.read));
    size_t n =
        co_await stream.async_read_some(net::buffer(buf), net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    first = false;
    std::vector<H2ServerSession::Request> ready;
    auto received = h2.Receive(std::string_view(buf.data(), n), ready);
    // Requests that are already complete still get their answers when a shutdown has begun; only
    // the flag for winding down is set.
    if (!ready.empty() && !SetActive(id, true)) going_away = true;
    for (auto& r : ready) {
      BufferedResponse out;
      HttpRequest req;
      req.method = r.method;
      req.target = r.target;
      req.remote_addr = remote;
      req.tls = true;
      req.headers = std::move(r.headers);
      if (!r.body.empty()) req.body = std::make_shared<StringBody>(std::move(r.body));
      auto path = TargetPath(req.target);
      // A request that arrives with a refuse_status is answered with it and does not reach the
      // handler.
      if (r.refuse_status != 0) {
        out.Header().Set("Content-Type", "text/plain; charset=utf-8");
        out.WriteHeader(r.refuse_status);
        out.Write(std::to_string(r.refuse_status) + " " +
                  std::string(http::obsolete_reason(static_cast<http::status>(r.refuse_status))));
      } else if (!path) {
        out.Header().Set("Content-Type", "text/plain; charset=utf-8");
        out.WriteHeader(400);
        out.Write("400 Bad Request");
      } else {
        req.path = *path;
        if (!Handle(req, out)) co_return;
      }
      if (!out.body().empty() && !out.headers().Has("Content-Type")) {
        out.headers().Set("Content-Type", "text/plain; charset=utf-8");
      }
      out.headers().Set("Date", HttpDate());
      h2.Respond(r.stream_id, out.status(), out.headers(), std::move(out.body()),
                 req.method == "HEAD");
    }
    // Catches a shutdown that began while the handlers ran.
    if (!ready.empty() && !SetActive(id, false)) going_away = true;
    // While streams are open the flag just stays set, and a later turn of the loop sends the
    // GoAway.
    if (going_away && h2.OpenStreams() == 0) h2.GoAway();
    if (!co_await flush()) co_return;
    // Checked after the flush, so answers and anything the session queued on a failed Receive go
    // out before the connection ends.
    if (!received) co_return;
  }
}

Result<> HttpServer::Serve() {
  Impl& s = *impl_;
  {
    // A Shutdown or Close that came before Serve makes it return success without opening a port.
    std::lock_guard lock(s.conns_mu);
    if (s.shutting_down || s.closed) return {};
  }
  // The certificate files are read only without a certificate_for callback; with one, cert_file
  // and key_file are ignored.
  if (s.tls && !s.tls->certificate_for) {
    SSL_CTX* ctx = s.ssl_ctx->native_handle();
    auto chain = ReadFile(s.tls->cert_file);
    if (!chain) return std::unexpected(chain.error());
    auto key = ReadFile(s.tls->key_file);
    if (!key) return std::unexpected(key.error());
    auto cert = TlsCertificate::FromPem(*chain, *key);
    if (!cert) return std::unexpected(cert.error());
    const auto& c = (*cert)->impl();
    if (SSL_CTX_use_cert_and_key(ctx, c.leaf, c.key, c.chain, 1) != 1) {
      return fail(TakeOpenSslError("tls: cannot use certificate"));
    }
  }
  if (auto r = s.Listen(); !r) return r;
  net::co_spawn(s.io, s.Accept(), net::detached);
  {
    // A shutdown that raced with the listen above must still stop the acceptor.
    std::lock_guard lock(s.conns_mu);
    if (s.shutting_down || s.closed) s.StopAccepting();
  }
  // Between two and four threads: 1 core gives 2, 8 cores give 4, and an unknown count, reported
  // as 0, gives 2. The calling thread is one of them, so the loop below starts at 1.
  unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&s] { s.io.run(); });
  // Blocks while the acceptor or a session has work pending. It returns when they have all ended
  // or when Close stops the loop.
  s.io.run();
  // No pool thread may still use the Impl once Serve has returned.
  for (auto& t : pool) t.join();
  return {};
}

Result<> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::unique_lock lock(s.conns_mu);
  s.shutting_down = true;
  s.StopAccepting();
  // Only idle connections are hung up. Their pending read ends, and the session then unregisters
  // itself.
  for (auto& [id, c] : s.conns) {
    if (!c.active) Impl::Hangup(c);
  }
  // The wait releases the lock while it sleeps, which Unregister needs to remove connections. At
  // the deadline it returns whether the map is empty.
  bool drained = s.conns_cv.wait_until(lock, deadline, [&] {
    // Connections that went idle after their last answer close themselves.
    return s.conns.empty();
  });
  // Close takes the same non-recursive mutex and would deadlock if it were still held.
  lock.unlock();
  Close();
  if (!drained) return fail("context deadline exceeded");
  return {};
}

// May run more than once: Shutdown calls it at its end, even after a clean drain, and the
// destructor calls it again.
void HttpServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.conns_mu);
    s.closed = true;
    s.shutting_down = true;
    for (auto& [id, c] : s.conns) Impl::Hangup(c);
  }
  // Stopping the loop ends Serve once handlers still running return; the sessions left
  // are destroyed with the loop.
  s.io.stop();
}

}  // namespace tavelo::base
