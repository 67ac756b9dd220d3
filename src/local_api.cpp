/*
 * Builds the agent's local HTTP handler and serves it in the mode the configuration selects. A
 * request passes through the security headers, then logging, then the metrics wrapper, and reaches
 * the mux last, so the recorded time covers routing and the inner handler but not the outer two
 * layers. BuildLocalAPIHandler must run first, as ServeLocalAPI takes over the handler it returns.
 */
#include "local_api.h"

#include <memory>

#include "core/agent_startup.h"
#include "core/comma_list.h"
#include "core/http_serve.h"

namespace tavelo {

namespace {

// The "/metrics" text handler of the metric set, seen as a local API handler.
core::HttpHandler MetricsTextHandler(metrics::Metrics& m) {
  // The metric set's handler is fetched once, here, and reused for each request. It sees only the
  // method and path; its headers are copied before the status, because HTTP sends them ahead of
  // the body.
  return [h = m.Handler()](core::ResponseWriter& w, core::HttpRequest& r) {
    metrics::HttpRequest req{r.method, r.path};
    metrics::HttpResponse resp;
    h(req, resp);
    for (const auto& [k, v] : resp.headers) w.Header().Set(k, v);
    w.WriteHeader(resp.status);
    w.Write(resp.body);
  };
}

// Request metrics: the status the inner handlers chose last, and the time they took.
class StatusWriter : public core::ResponseWriter {
 public:
  explicit StatusWriter(core::ResponseWriter& inner) : inner_(inner) {}
  core::HttpHeaders& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override { return inner_.Write(data); }
  void Flush() override { inner_.Flush(); }
  int status() const { return status_; }

 private:
  core::ResponseWriter& inner_;
  // Stands when a handler writes a body without calling WriteHeader, which HTTP servers commonly
  // treat as 200.
  int status_ = 200;
};

core::HttpHandler WithRequestMetrics(metrics::Metrics& m, std::shared_ptr<core::ServeMux> mux) {
  // The mux is kept alive by the shared pointer, but the metric set is held by reference and must
  // outlive the handler.
  return [&m, mux](core::ResponseWriter& w, core::HttpRequest& r) {
    auto start = std::chrono::steady_clock::now();
    StatusWriter sw(w);
    mux->Serve(sw, r);
    // Recorded after Serve returns, when the status is final; Has tells the metric set whether the
    // path is a registered route.
    m.RecordHttpRequest(r.method, r.path, mux->Has(r.path), sw.status(),
                        std::chrono::steady_clock::now() - start);
  };
}

}  // namespace

core::HttpHandler BuildLocalAPIHandler(const core::Config& cfg, metrics::Metrics& m,
                                       core::StructuredLogger& log, core::ReadyCheck ready) {
  auto mux = core::NewMuxWithReady("agent", std::move(ready));
  mux->Handle("/metrics", core::ProtectMetricsWithIPAllowlist(
                              MetricsTextHandler(m), cfg.APIToken, cfg.MetricsPublic,
                              core::ParseList(cfg.MetricsAllowedIPs)));
  return core::WrapHandlerWithSecurityHeaders(
      core::WrapHandlerWithLogging(&log, WithRequestMetrics(m, mux)));
}

void ServeLocalAPI(std::stop_token stop, const core::Config& cfg, core::HttpHandler handler,
                   core::StructuredLogger& log) {
  Result<> served;
  switch (core::ChooseServing(cfg)) {
    case core::ServingMode::kACME:
      served = core::RunACME(stop, "agent", cfg.ListenAddr, cfg.ACMEHTTPAddr,
                             core::parseDomains(cfg.ACMEDomains), cfg.ACMECacheDir, cfg.ACMEEmail,
                             std::move(handler), &log, "");
      break;
    case core::ServingMode::kTLS:
      served = core::RunTLS(stop, "agent", cfg.ListenAddr, std::move(handler), &log, cfg.TLSCert,
                            cfg.TLSKey, "");
      break;
    case core::ServingMode::kPlainHTTP:
      served = core::Run(stop, "agent", cfg.ListenAddr, std::move(handler), &log);
      break;
    case core::ServingMode::kNone:
      log.Fatal("tls_required", {{"error", "tls is required"}});
  }
  if (!served) log.Fatal("server_error", {{"error", served.error()}});
}

}  // namespace tavelo
