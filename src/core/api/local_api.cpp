#include "core/api/local_api.h"

#include <memory>

#include "base/comma_list.h"
#include "core/agent_startup.h"
#include "core/api/http_serve.h"

namespace tavelo {

namespace {

// The "/metrics" text handler of the metric set, seen as a local API handler.
base::HttpHandler MetricsTextHandler(metrics::Metrics& m) {
  return [h = m.Handler()](base::ResponseWriter& w, base::HttpRequest& r) {
    metrics::HttpRequest req{r.method, r.path};
    metrics::HttpResponse resp;
    h(req, resp);
    for (const auto& [k, v] : resp.headers) w.Header().Set(k, v);
    w.WriteHeader(resp.status);
    w.Write(resp.body);
  };
}

// Request metrics: the status the inner handlers chose last, and the time they took.
class StatusWriter : public base::ResponseWriter {
 public:
  explicit StatusWriter(base::ResponseWriter& inner) : inner_(inner) {}
  base::HttpHeaders& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override { return inner_.Write(data); }
  void Flush() override { inner_.Flush(); }
  int status() const { return status_; }

 private:
  base::ResponseWriter& inner_;
  int status_ = 200;
};

base::HttpHandler WithRequestMetrics(metrics::Metrics& m, std::shared_ptr<base::ServeMux> mux) {
  return [&m, mux](base::ResponseWriter& w, base::HttpRequest& r) {
    auto start = std::chrono::steady_clock::now();
    StatusWriter sw(w);
    mux->Serve(sw, r);
    m.RecordHttpRequest(r.method, r.path, mux->Has(r.path), sw.status(),
                        std::chrono::steady_clock::now() - start);
  };
}

}  // namespace

base::HttpHandler BuildLocalAPIHandler(const core::Config& cfg, metrics::Metrics& m,
                                       base::StructuredLogger& log, core::ReadyCheck ready) {
  auto mux = core::NewMuxWithReady("agent", std::move(ready));
  mux->Handle("/metrics", core::ProtectMetricsWithIPAllowlist(
                              MetricsTextHandler(m), cfg.APIToken, cfg.MetricsPublic,
                              base::ParseList(cfg.MetricsAllowedIPs)));
  return core::WrapHandlerWithSecurityHeaders(
      core::WrapHandlerWithLogging(&log, WithRequestMetrics(m, mux)));
}

void ServeLocalAPI(std::stop_token stop, const core::Config& cfg, base::HttpHandler handler,
                   base::StructuredLogger& log) {
  Result<> served;
  switch (core::ChooseServing(cfg)) {
    case core::ServingMode::kACME:
      served = core::RunACME(stop, "agent", cfg.ListenAddr, cfg.ACMEHTTPAddr,
                             base::parseDomains(cfg.ACMEDomains), cfg.ACMECacheDir, cfg.ACMEEmail,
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
