// The HTTP server under every variant of the local HTTP API (plain, TLS files, ACME) and the
// ACME challenge listener: reads requests with the API's time limits and size caps, runs the
// handler chain on each, and shuts down gracefully. HTTP/1.1 on Boost.Beast; HTTP/2 over TLS
// when the client picks "h2" by ALPN (h2_session). This header and its callers see no Beast,
// Asio, nghttp2 or OpenSSL types.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http_handler.h"
#include "base/result.h"

namespace tavelo::base {

// A certificate chain with its private key, ready for TLS handshakes.
class TlsCertificate {
 public:
  // `chain_pem`: leaf first, then intermediates. `key_pem`: the leaf's private key.
  static Result<std::shared_ptr<const TlsCertificate>> FromPem(std::string_view chain_pem,
                                                               std::string_view key_pem);
  ~TlsCertificate();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsCertificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct TlsSettings {
  // Certificate files, loaded when serving starts (RunTLS).
  std::string cert_file, key_file;
  // Optional client certificates: when set, a client certificate that is presented must
  // verify against this file's certificates; clients without one are still served.
  std::string client_ca_file;
  // ALPN protocols in the server's order of preference; "h2" serves HTTP/2.
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // Certificate per handshake from the server name and whether the client asked for the
  // "acme-tls/1" protocol (ACME). Nothing: the handshake fails.
  std::function<Result<std::shared_ptr<const TlsCertificate>>(const std::string& server_name,
                                                              bool acme_tls_alpn)>
      certificate_for;
};

struct ServerLimits {
  std::chrono::milliseconds read_header{std::chrono::seconds(5)};
  std::chrono::milliseconds read{std::chrono::seconds(30)};
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Open connections at once; one more is closed as soon as it is accepted.
  size_t max_connections = 256;
};

class HttpServer {
 public:
  // Checks the TLS settings that can be checked before listening (client CA file:
  // "read ca cert: %w", "invalid ca cert").
  static Result<std::unique_ptr<HttpServer>> Create(std::string addr, HttpHandler handler,
                                                    std::optional<TlsSettings> tls = {},
                                                    ServerLimits limits = {});
  ~HttpServer();

  // Listens and serves until Shutdown or Close; nothing after those, else the listen or
  // certificate error ("listen tcp 127.0.0.1:80: bind: address already in use").
  Result<> Serve();
  // Stops accepting, closes idle connections and waits for requests in progress to
  // finish; past `deadline` closes everything and fails with "context deadline exceeded".
  Result<> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection at once.
  void Close();
  // The bound port once serving (0 before), for tests that listen on port 0.
  int port() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::base
