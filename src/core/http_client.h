// Outbound HTTP(S) on libcurl: the one adapter over CURL handles. The certificate pinner
// builds clients that trust only one CA pool; the ACME client talks to its directory here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tavelo::core {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;
  std::string body;
};

struct ClientResponse {
  long status = 0;
  HeaderPairs headers;  // names as sent; several values stay several entries
  std::string body;
  // First value of a header, names compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

// The transport settings of a client.
struct HttpTransport {
  // PEM certificates that are the only trusted roots; nullopt: the system trust store.
  std::optional<std::string> trusted_roots_pem;
  // Proxy settings from the environment (http_proxy, https_proxy, no_proxy).
  bool proxy_from_environment = true;
};

class HttpClient {
 public:
  // `timeout` bounds a whole exchange; zero means no limit.
  HttpClient(HttpTransport transport, std::chrono::milliseconds timeout);

  // Transport and protocol failures are errors; any HTTP status is a response.
  Result<ClientResponse> Do(const ClientRequest& request) const;

  const HttpTransport& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  HttpTransport transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavelo::core
