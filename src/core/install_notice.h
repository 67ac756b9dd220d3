// The install-completion notice: once the node has an enrolled id, start-up tells the
// coordinator that the install session named by `session-id` completed, with one
// unauthenticated POST of its own (outside the coordinator client and its breaker). Sent at
// every start while the session id is set; the outcome is only logged.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "base/logger.h"

namespace tavelo::core {

inline constexpr std::string_view kInstallNoticeUserAgent =
    "tavelo-agent-install-lifecycle/0.9.250.35";
// Only this much of the coordinator's answer is read and logged.
inline constexpr std::size_t kInstallNoticeBodyPrefix = 512;

// Posts {"session_id","node_id"} to <coordinator URL>/v1/install/complete within `limit`
// (10 s at start-up) or until `stop` is triggered, and logs the outcome.
void ReportInstallComplete(std::stop_token stop, base::StructuredLogger& log,
                           std::string_view coordinator_url, std::string_view session_id,
                           std::string_view node_id,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tavelo::core
