// The agent's local HTTP API as start-up assembles it: the route table with the guarded
// "/metrics", the handler chain (security headers, request log, request metrics), and the
// choice of serving variant that ends start-up.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "core/api/http_api.h"
#include "core/api/local_mesh_peer_status.h"
#include "core/config/config.h"
#include "metrics/shared_metrics.h"

namespace tavelo {

// Routes "/healthz", "/readyz", "/info", "/metrics" (guarded by the token, the
// metrics-public flag and the allow-list of `cfg`) and, with its inputs,
// "/v1/local/mesh-peer/status", and the per-device health routes start-up adds
// ("/healthz/tun"), wrapped outermost first in the security headers, the request
// log and the request metrics.
base::HttpHandler BuildLocalAPIHandler(
    const core::Config& cfg, metrics::Metrics& m, base::StructuredLogger& log,
    core::ReadyCheck ready,
    std::optional<core::LocalMeshPeerStatusInputs> mesh_peer_status = std::nullopt,
    std::vector<std::pair<std::string, base::HttpHandler>> device_routes = {});

// Serves by ACME, TLS files or plain HTTP (in that order of choice) until `stop` ends.
// No variant configured: fatal "tls_required"; a serving failure: fatal "server_error".
void ServeLocalAPI(std::stop_token stop, const core::Config& cfg, base::HttpHandler handler,
                   base::StructuredLogger& log);

}  // namespace tavelo
