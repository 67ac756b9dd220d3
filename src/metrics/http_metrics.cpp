/*
 * Times HTTP requests and serves the collected metrics as text. The wrapper runs the inner handler
 * behind a status recorder, then passes method, path, status and elapsed time on to one counter
 * child and one histogram child with the same labels. Methods and paths are first reduced to a
 * bounded set of label values.
 */
#include "metrics/http_metrics.h"

#include <array>
#include <string>

#include "metrics/shared_metrics.h"

namespace tavelo::metrics {

std::string_view HttpMethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kStandard = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (std::string_view m : kStandard) {
    // Returns the view of the static literal, not the argument, so the label outlives the request.
    // The comparison is case-sensitive: "get" becomes "OTHER".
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
  // The values are matched to label names by position, so their order must follow the families'
  // declaration. They are views, so status_text must outlive both calls below.
  const std::array<std::string_view, 3> values = {
      HttpMethodLabel(method), path_matched_route ? path : std::string_view("unmatched"),
      status_text};
  HTTPRequestsTotal->WithLabelValues(values).Inc();
  HTTPRequestDuration->WithLabelValues(values).Observe(static_cast<double>(elapsed.count()) / 1e9);
}

// The handler keeps a bare this, so the metric set must outlive it. An empty is_route is allowed
// and labels each path "unmatched".
base::HttpHandler Metrics::WrapHandler(base::HttpHandler next, RouteMatcher is_route) {
  return [this, next = std::move(next), is_route = std::move(is_route)](base::ResponseWriter& w,
                                                                        base::HttpRequest& r) {
    const auto start = std::chrono::steady_clock::now();
    base::StatusRecorder recorder(w);
    // If next throws, the request is not recorded.
    next(recorder, r);
    RecordHttpRequest(r.method, r.path, is_route && is_route(r.path), recorder.status(),
                      std::chrono::steady_clock::now() - start);
  };
}

base::HttpHandler MetricsHandler(const Metrics* metrics) {
  return [metrics](base::ResponseWriter& w, base::HttpRequest&) {
    if (metrics == nullptr || metrics->Registry == nullptr) {
      base::WriteHttpError(w, "metrics unavailable", 503);
      return;
    }
    // Rendered whole first, so that a failure can still answer with an error.
    std::string text;
    auto written = metrics->Registry->WritePrometheus([&](std::string_view t) -> Result<void> {
      text.append(t);
      return {};
    });
    if (!written) {
      base::WriteHttpError(w, "failed to render metrics", 500);
      return;
    }
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(text);
  };
}

base::HttpHandler Metrics::Handler() const { return MetricsHandler(this); }

}  // namespace tavelo::metrics
