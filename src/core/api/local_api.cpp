/*
 * Assembles the agent's route table and handler chain, then blocks in the serving variant chosen
 * from the configuration. A request passes the security headers, the request log and the request
 * metrics before it reaches the route table. Serving returns to the caller only after a stop, as
 * an error from the chosen variant is logged as fatal.
 */
#include "core/api/local_api.h"

#include <memory>

#include "base/comma_list.h"
#include "core/agent_startup.h"
#include "core/api/http_serve.h"

namespace tavelo {

base::HttpHandler BuildLocalAPIHandler(
    const core::Config& cfg, metrics::Metrics& m, base::StructuredLogger& log,
    core::ReadyCheck ready, std::optional<core::LocalMeshPeerStatusInputs> mesh_peer_status,
    std::vector<std::pair<std::string, base::HttpHandler>> device_routes) {
  auto mux = core::NewMuxWithReady("agent", std::move(ready));
  mux->Handle("/metrics",
              core::ProtectMetricsWithIPAllowlist(m.Handler(), cfg.APIToken, cfg.MetricsPublic,
                                                  base::ParseList(cfg.MetricsAllowedIPs)));
  // The route is registered only when its inputs were given.
  if (mesh_peer_status) {
    mux->Handle(std::string(core::localMeshPeerStatusPath),
                core::handleLocalMeshPeerStatus(cfg, std::move(*mesh_peer_status)));
  }
  for (auto& [path, handler] : device_routes) mux->Handle(path, std::move(handler));
  // The metrics wrapper gets a way to ask whether a path is registered. The lambda holds a shared
  // pointer to the table, so the table lives as long as the handler that queries it.
  auto counted =
      m.WrapHandler(mux->AsHandler(), [mux](std::string_view path) { return mux->Has(path); });
  // The log sits inside the security headers, so these are set before the request is timed, and
  // outside the metrics, so the logged latency includes the metrics wrapper's own work.
  return core::WrapHandlerWithSecurityHeaders(
      core::WrapHandlerWithLogging(&log, std::move(counted)));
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
  // A stop leaves a successful result, so the function then returns normally.
  if (!served) log.Fatal("server_error", {{"error", served.error()}});
}

}  // namespace tavelo
