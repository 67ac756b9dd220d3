// The request metrics of the local HTTP API and its "/metrics" handler, on base's HTTP
// handler types so that the API's handler chain takes them as they are.
#pragma once

#include <functional>
#include <string_view>

#include "base/http/http_handler.h"

namespace tavelo::metrics {

class Metrics;

// Whether a request path is one of the route table's (matched exactly).
using RouteMatcher = std::function<bool(std::string_view path)>;

// The method label: the method when it is one of the standard ones, else "OTHER".
std::string_view HttpMethodLabel(std::string_view method);

// The "/metrics" handler: the registry's text with status 200, or status 503 "metrics
// unavailable" when there is no metric set.
base::HttpHandler MetricsHandler(const Metrics* metrics);

}  // namespace tavelo::metrics
