#include "metrics/http_metrics.h"

#include <strings.h>

#include <array>
#include <string>

#include "metrics/shared_metrics.h"

namespace tavelo::metrics {

namespace {

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void ErrorReply(HttpResponse& resp, int status, std::string_view text) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body.assign(text);
  resp.body += '\n';
}

}  // namespace

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (SameHeaderName(n, name)) {
      v.assign(value);
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameHeaderName(n, name)) return v;
  }
  return {};
}

std::string_view HttpMethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kStandard = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (std::string_view m : kStandard) {
    if (m == method) return m;
  }
  return "OTHER";
}

void Metrics::RecordHttpRequest(std::string_view method, std::string_view path,
                                bool path_matched_route, int status,
                                std::chrono::nanoseconds elapsed) {
  // Any path or method a client sends would otherwise become a child of its own that lives
  // for the whole process.
  const std::string status_text = std::to_string(status);
  const std::array<std::string_view, 3> values = {
      HttpMethodLabel(method), path_matched_route ? path : std::string_view("unmatched"),
      status_text};
  HTTPRequestsTotal->WithLabelValues(values).Inc();
  HTTPRequestDuration->WithLabelValues(values).Observe(static_cast<double>(elapsed.count()) / 1e9);
}

HttpHandler Metrics::WrapHandler(HttpHandler next, RouteMatcher is_route) {
  return [this, next = std::move(next), is_route = std::move(is_route)](const HttpRequest& req,
                                                                        HttpResponse& resp) {
    const auto start = std::chrono::steady_clock::now();
    next(req, resp);
    RecordHttpRequest(req.method, req.path, is_route && is_route(req.path), resp.status,
                      std::chrono::steady_clock::now() - start);
  };
}

HttpHandler MetricsHandler(const Metrics* metrics) {
  return [metrics](const HttpRequest&, HttpResponse& resp) {
    if (metrics == nullptr || metrics->Registry == nullptr) {
      ErrorReply(resp, 503, "metrics unavailable");
      return;
    }
    resp.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    resp.status = 200;
    auto written = metrics->Registry->WritePrometheus([&](std::string_view text) -> Result<void> {
      resp.body.append(text);
      return {};
    });
    if (!written) ErrorReply(resp, 500, "failed to render metrics");
  };
}

HttpHandler Metrics::Handler() const { return MetricsHandler(this); }

}  // namespace tavelo::metrics
