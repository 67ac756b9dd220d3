/*
 * Builds a two-field JSON body, posts it once to the coordinator and turns each way this can end
 * into a single log line. A step that fails logs and returns, so the caller learns nothing of the
 * outcome and no second try is made here. The ids, the body and the URL are all settled before a
 * client is created.
 */
#include "core/install_notice.h"

#include <string>

#include "base/http/curl_http_client.h"
#include "base/json/json_writer.h"
#include "base/text.h"

namespace tavelo::core {

void ReportInstallComplete(std::stop_token stop, base::StructuredLogger& log,
                           std::string_view coordinator_url, std::string_view session_id,
                           std::string_view node_id, std::chrono::milliseconds limit) {
  if (session_id.empty() || node_id.empty()) {
    log.Info("install_complete_skipped",
             {{"session_id_empty", session_id.empty()}, {"node_id_empty", node_id.empty()}});
    return;
  }

  base::JsonWriter w;
  w.BeginObject().Key("session_id").String(session_id).Key("node_id").String(node_id).EndObject();
  auto body = w.Finish();
  if (!body) {
    log.Error("install_complete_marshal_failed", {{"error", body.error()}});
    return;
  }

  // Slashes are stripped so that a base ending in "//" and one ending in none give the same
  // request path.
  std::string url(coordinator_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/install/complete";
  if (auto ok = base::CheckRequestUrl(url); !ok) {
    log.Error("install_complete_request_build_failed",
              {{"error", ok.error().message()}, {"session_id", session_id}, {"node_id", node_id}});
    return;
  }

  // The answer can end up in the error line below, so the cap also bounds the size of that line.
  base::CurlHttpClient http({.timeout = limit, .max_body = kInstallNoticeBodyPrefix});
  base::OutboundRequest req{.method = "POST", .url = url, .body = std::move(*body)};
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", std::string(kInstallNoticeUserAgent)}};
  auto resp = http.Send(stop, req);
  if (!resp) {
    log.Error(
        "install_complete_post_failed",
        {{"error", resp.error().message()}, {"session_id", session_id}, {"node_id", node_id}});
    return;
  }
  // Only 200 counts as success; a 204, for one, is logged as an error.
  if (resp->status == 200) {
    log.Info("install_complete_post_ok", {{"session_id", session_id}, {"node_id", node_id}});
    return;
  }
  log.Error("install_complete_post_status_error", {{"status", resp->status},
                                                   {"body", base::TrimSpace(resp->body)},
                                                   {"session_id", session_id},
                                                   {"node_id", node_id}});
}

}  // namespace tavelo::core
