// The local HTTP API: request and response types the handlers see (no server library
// types), the route table with "/healthz", "/readyz" and "/info", the security-header and
// request-log wrappers, the "/metrics" access guard and the remote-address rules.
// Start-up builds the table and the chain; a server variant (http_serve.h) serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http_handler.h"
#include "base/result.h"

namespace tavelo::base {
class StructuredLogger;
}  // namespace tavelo::base

namespace tavelo::core {

// Readiness check handed to "/healthz" and "/readyz": given the probe's deadline
// (2 s after it starts), an error or nothing.
using ReadyCheck = std::function<Result<>(std::chrono::steady_clock::time_point deadline)>;

// "/healthz", "/readyz" and "/info" for `service`; an empty check means always ready.
std::shared_ptr<base::ServeMux> NewMuxWithReady(std::string service, ReadyCheck ready);

// The "/metrics" guard: public, else bearer token, else allow-list, else loopback only.
base::HttpHandler ProtectMetricsWithIPAllowlist(base::HttpHandler inner, std::string token,
                                                bool is_public,
                                                const std::vector<std::string>& allowed);

base::HttpHandler WrapHandlerWithSecurityHeaders(base::HttpHandler inner);
// Request id (reused or made) echoed in "X-Request-Id" and one "http_request" line per
// request. Without a logger only the inner handler runs.
base::HttpHandler WrapHandlerWithLogging(base::StructuredLogger* logger, base::HttpHandler inner);

bool IsLoopbackRemote(std::string_view remote);
// The remote address's IP as canonical text (IPv4-mapped IPv6 as plain IPv4); nullopt
// when no plain IP can be read (a zone, a name, garbage).
std::optional<std::string> ExtractRemoteIP(std::string_view remote);
// 32 lower-case hex digits from the secure random source; "fallback-<unix ns>" if it fails.
std::string NewRequestID();

}  // namespace tavelo::core
