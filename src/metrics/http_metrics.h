// HTTP request metrics and the "/metrics" handler, written against a plain request/response
// pair so that the local HTTP server (whatever its library) can adapt to them at one place.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelo::metrics {

class Metrics;

struct HttpRequest {
  std::string method;  // as received
  std::string path;    // percent-escapes decoded, without the query
};

struct HttpResponse {
  int status = 200;  // what a handler that never sets one answers with
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces an earlier header of the same name.
  void SetHeader(std::string_view name, std::string_view value);
  // The value of a header, or "" when absent.
  std::string_view Header(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Whether a request path is one of the route table's (matched exactly).
using RouteMatcher = std::function<bool(std::string_view path)>;

// The method label: the method when it is one of the standard ones, else "OTHER".
std::string_view HttpMethodLabel(std::string_view method);

// The "/metrics" handler: the registry's text with status 200, or status 503 "metrics
// unavailable" when there is no metric set.
HttpHandler MetricsHandler(const Metrics* metrics);

}  // namespace tavelo::metrics
