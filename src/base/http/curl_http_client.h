// Outbound HTTP(S) requests through libcurl: the one adapter around CURL handles. Used by the
// coordinator client, enrollment, the ACME client, the install-completion notice and anything
// else that calls out over HTTP.
// Redirects are never followed, reply bodies are read only up to a cap, and a request ends at
// its total time limit or when the caller's stop token is triggered.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

using OutboundHeaders = std::vector<std::pair<std::string, std::string>>;

struct OutboundRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  OutboundHeaders headers;
  std::string body;  // sent only for POST
  // When set, the reply body goes here piece by piece instead of into the response (the body
  // cap still bounds the total); returning false ends the transfer with an error.
  std::function<bool(std::string_view chunk)> body_sink;
  // When set, this request's body cap instead of the client's.
  std::optional<std::size_t> max_body;
};

struct OutboundResponse {
  int status = 0;
  std::string reason;  // reason phrase of the status line; empty over HTTP/2
  OutboundHeaders headers;
  std::string body;
  bool body_truncated = false;  // the reply carried more than the body cap

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // "404 Not Found": the code and the reason phrase (the standard one when the reply had none).
  std::string StatusText() const;
};

// A body cap that never cuts a reply short.
inline constexpr std::size_t kNoBodyCap = std::numeric_limits<std::size_t>::max();

// TLS 1.2 is always the minimum.
struct CurlClientOptions {
  std::chrono::milliseconds timeout{15000};  // connection, request and the whole reply
  // When set, these PEM certificates (a CertificatePinner's pool) are the only trusted roots.
  std::optional<std::string> trusted_roots_pem;
  // Proxy settings from the environment (loopback is never proxied); false: always direct.
  bool proxy_from_environment = true;
  std::size_t max_body = 1 << 20;
};

// Safe for concurrent use; idle connections are kept for reuse between requests.
class CurlHttpClient {
 public:
  explicit CurlHttpClient(CurlClientOptions options = {});
  ~CurlHttpClient();
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Sends the request and reads the reply. Any reply with a status is a success here, also one
  // whose body went over the cap (marked truncated). The error texts follow the form
  // `Post "<url>": <cause>`; a triggered stop token gives the cause "context canceled".
  Result<OutboundResponse> Send(std::stop_token stop, const OutboundRequest& request);

  const CurlClientOptions& options() const { return options_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> handle);

  CurlClientOptions options_;
  std::string no_proxy_;  // hosts reached directly even when a proxy is set
  std::mutex idle_mu_;    // guards idle_
  std::vector<std::unique_ptr<Handle>> idle_;
};

// Whether `url` is an absolute http or https URL a request can be built for.
Result<void> CheckRequestUrl(std::string_view url);

// The standard reason phrase of a status code, or "" when it has none.
std::string_view StandardStatusText(int status);

}  // namespace tavelo::base
