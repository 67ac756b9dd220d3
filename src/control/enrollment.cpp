/*
 * Obtains the node identity by loading the stored one and repairing it, or by enrolling over HTTPS
 * when none exists. LoadOrEnroll drives the flow: a found record gets a missing token, keys and
 * IPv6 address filled in, and otherwise a fresh key pair goes through Enroll. Enroll sends a token
 * request when a credential is configured and runs the polled device authorization when there is
 * none, then checks the returned certificates before anything is saved. The requests sent here
 * take their client from CreatePinnedHTTPClient, whose per-path cache is shared between threads
 * behind a lock.
 */
#include "control/enrollment.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/crypto/x509_cert.h"
#include "base/http/cert_pinner.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "control/coordinator_client.h"
#include "control/coordinator_records.h"
#include "core/build_info.h"
#include "core/mesh_addressing.h"

namespace tavelo::control {

namespace {

// Limits a single HTTP request. The device flow as a whole may run much longer, up to the lifetime
// the coordinator grants in `expires_in`.
constexpr std::chrono::seconds kEnrollTimeout{15};
constexpr size_t kBodyPrefix = 256;
// Enrollment replies are capped like every coordinator reply (kMaxReplyBody).
Error ReplyTooLarge() {
  // Callers test `body_truncated` before parsing, so a cut body is reported by its size and not as
  // malformed JSON.
  return Error(fmt::format("response body exceeds {} bytes", kMaxReplyBody));
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The first set of api-token, token and auth-key.
std::string EnrollmentTokenOf(const EnrollmentSettings& cfg) {
  // An empty result means none of the three is set, which is what makes Enroll choose device
  // authorization.
  if (!cfg.api_token.empty()) return cfg.api_token;
  if (!cfg.enrollment_token.empty()) return cfg.enrollment_token;
  return cfg.auth_key;
}

base::OutboundHeaders CommonHeaders() {
  return {{"Content-Type", "application/json"},
          {"User-Agent", "tavelo-agent/" + std::string(base::TrimSpace(core::build_info::Version))},
          {"X-Tavelo-Control-Plane", "enrollment"}};
}

// A refused reply for an error text. A 2xx reply may carry the node token or the mesh key,
// so only its status is shown; other bodies are cut short.
std::string RefusedReplyText(const base::OutboundResponse& resp) {
  if (resp.status >= 200 && resp.status < 300) return fmt::format("status {}", resp.status);
  std::string body(base::TrimSpace(resp.body));
  if (body.size() > kBodyPrefix) body = body.substr(0, kBodyPrefix) + "...";
  return body;
}

// Loops because write may accept only part of the text. An interrupted call is repeated; any other
// error drops the rest silently, so a closed prompt descriptor does not end the enrollment.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(size_t(n));
  }
}

// Enrolls in one request. The chosen token travels as the bearer credential, while `auth_key` is
// also placed in the body even when another token won the choice. The returned record has no
// end-to-end keys yet; LoadOrEnroll adds them.
Result<Enrollment> EnrollWithToken(std::stop_token stop, const EnrollmentSettings& cfg,
                                   std::string_view public_key, const std::string& token) {
  EnrollRequest req{.name = cfg.node_name,
                    .e2e_public_key = std::string(public_key),
                    .os = "linux",
                    .env = DetectEnvironment(),
                    .kind = core::NormalizeNodeKind(cfg.node_kind),
                    .exit_node = cfg.exit_node_intent,
                    .auth_key = cfg.auth_key};
  base::OutboundRequest request{.method = "POST",
                                .url = TrimTrailingSlashes(cfg.coordinator_url) + "/v1/enroll",
                                .headers = CommonHeaders(),
                                .body = ToJson(req)};
  request.headers.emplace_back("Authorization", "Bearer " + token);
  auto client = CreatePinnedHTTPClient(cfg.mesh_ca_cert, kEnrollTimeout);
  if (!client) return fail(client.error(), "post enroll");
  auto resp = (*client)->Send(stop, request);
  if (!resp) return fail(resp.error(), "post enroll");
  if (resp->body_truncated) return fail(ReplyTooLarge(), "read response body");
  // Only 201 counts as enrolled. A 200 is refused too, and its message then shows just the status
  // because the body could hold secrets.
  if (resp->status != 201) return fail("enroll failed: " + RefusedReplyText(*resp));
  auto j = base::ParseJson(resp->body);
  if (!j) return fail(j.error(), "decode response");
  Enrollment out;
  if (auto r = FromJson(*j, out); !r) return fail(r.error(), "decode response");
  return out;
}

// A poll reply of the device authorization: pending, approved, or neither.
enum class PollVerdict { kPending, kApproved, kOther };

// Classifies a poll body without looking at the HTTP status; `approved` is written only for
// kApproved. For example, {"error":"authorization_pending"} is pending, a record with a non-empty
// `id` is approved, and {} or text that is not JSON is kOther.
PollVerdict ReadPollReply(std::string_view body, Enrollment& approved) {
  auto j = base::ParseJson(body);
  if (!j) return PollVerdict::kOther;
  {
    // Reads `error` on its own first, so a pending reply is recognized even if its other fields
    // would not decode as a DevicePollResponse.
    base::JsonObjectReader r(*j, "pollError");
    std::string error;
    r.Get("error", error);
    if (r.status() && error == "authorization_pending") return PollVerdict::kPending;
  }
  DevicePollResponse reply;
  if (!FromJson(*j, reply) || reply.id.empty()) return PollVerdict::kOther;
  approved = Enrollment{.id = reply.id,
                        .name = reply.name,
                        .mesh_ip = reply.mesh_ip,
                        .mesh_ipv6 = reply.mesh_ipv6,
                        .dns_name = reply.dns_name,
                        .token = reply.token,
                        .mesh_ca_cert = reply.mesh_ca_cert,
                        .mesh_cert = reply.mesh_cert,
                        .mesh_key = reply.mesh_key};
  return PollVerdict::kApproved;
}

// Runs the interactive flow: request a device code, print the address and user code, then poll
// until approval, a 400 reply, a stop or the deadline. Failures before the prompt end the flow at
// once, whereas most failures during polling are retried.
Result<Enrollment> EnrollWithDeviceAuth(std::stop_token stop, const EnrollmentSettings& cfg,
                                        std::string_view public_key, const EnrollOptions& opts) {
  const std::string base = TrimTrailingSlashes(cfg.coordinator_url);
  DeviceAuthRequest req{.name = cfg.node_name,
                        .e2e_public_key = std::string(public_key),
                        .os = "linux",
                        .env = DetectEnvironment()};
  base::OutboundRequest request{.method = "POST",
                                .url = base + "/v1/auth/device",
                                .headers = CommonHeaders(),
                                .body = ToJson(req)};
  auto client = CreatePinnedHTTPClient(cfg.mesh_ca_cert, kEnrollTimeout);
  if (!client) return fail(client.error(), "device auth request");
  auto resp = (*client)->Send(stop, request);
  if (!resp) return fail(resp.error(), "device auth request");
  if (resp->body_truncated) {
    // The size error is the same in both cases; only the context differs, telling a refused
    // request from an accepted one whose reply could not be read.
    if (resp->status != 200) return fail(ReplyTooLarge(), "device auth failed and read error");
    return fail(ReplyTooLarge(), "decode device auth response");
  }
  if (resp->status != 200) return fail("device auth failed: " + RefusedReplyText(*resp));
  DeviceAuthResponse auth;
  auto j = base::ParseJson(resp->body);
  if (!j) return fail(j.error(), "decode device auth response");
  if (auto r = FromJson(*j, auth); !r) return fail(r.error(), "decode device auth response");

  // The addresses and the code come from the coordinator and go to a terminal, so each is stripped
  // before printing. The device code is left out of the prompt; it is sent only in the poll body.
  WriteAll(opts.prompt_fd,
           fmt::format("\n  To authenticate this device, open the following URL in your browser:\n"
                       "  {}\n\n  Or visit {}{} and enter code: {}\n\n  Waiting for approval...\n",
                       StripControlCharacters(base + auth.verification_uri_complete),
                       StripControlCharacters(base), StripControlCharacters(auth.verification_uri),
                       StripControlCharacters(auth.user_code)));

  // An interval below 3, including a missing one read as 0, becomes 5 seconds, so the loop can
  // never poll without a pause. An interval of 2 gives 5 seconds, while 3 stays 3.
  const auto period =
      auth.interval < 3 ? std::chrono::seconds(5) : std::chrono::seconds(auth.interval);
  // Counted from after the prompt was written. With `expires_in` 10 and an interval of 5, polls go
  // out at about 5 and 10 seconds and the next check ends the loop. With 0 the first check fails
  // before any poll, reporting the status of the first reply.
  const auto deadline = opts.clock.now() + std::chrono::seconds(auth.expires_in);
  int last_status = resp->status;
  const base::OutboundRequest poll{.method = "POST",
                                   .url = base + "/v1/auth/device/poll",
                                   .headers = CommonHeaders(),
                                   .body = ToJson(DevicePollRequest{auth.device_code})};
  while (true) {
    if (opts.clock.now() >= deadline) {
      return fail(fmt::format("device authentication failed: status {}", last_status));
    }
    // The wait comes before the poll, so even the first poll leaves the person one period to act.
    if (!opts.clock.wait(stop, period)) return fail("context canceled");
    // Fetched anew each round: a pinned path normally returns the cached client, and a failure to
    // build one is simply tried again until the deadline.
    auto pinned = CreatePinnedHTTPClient(cfg.mesh_ca_cert, kEnrollTimeout);
    if (!pinned) continue;
    // A stop ends a poll in flight; the next wait then reports the cancellation.
    auto reply = (*pinned)->Send(stop, poll);
    // A transport error or an oversized reply costs one round and leaves `last_status` at the last
    // reply that was read in full.
    if (!reply || reply->body_truncated) continue;
    last_status = reply->status;
    // Checked before the body, so a 400 ends the flow whatever its `error` field says.
    if (reply->status == 400) return fail("device authorization expired, please try again");
    Enrollment approved;
    switch (ReadPollReply(reply->body, approved)) {
      case PollVerdict::kPending:
      // Unrecognized replies, such as an HTML error page from a proxy, do not abort the flow; the
      // deadline bounds them.
      case PollVerdict::kOther:
        continue;
      case PollVerdict::kApproved:
        WriteAll(opts.prompt_fd, "  Device approved!\n");
        return approved;
    }
  }
}

std::shared_mutex http_client_cache_mu;  // guards http_client_cache
// Keyed by CA file path alone. The timeout is not part of the key, which suits the calls here
// because they all pass kEnrollTimeout.
std::map<std::string, std::shared_ptr<base::CurlHttpClient>> http_client_cache;

// Asks for a node token for a loaded identity; every failure is only logged.
bool FetchNodeToken(std::stop_token stop, const EnrollmentSettings& cfg, Enrollment& e,
                    base::StructuredLogger* log) {
  if (log) {
    log->Info("requesting_node_token", {{"node_id", e.id}, {"identity", cfg.identity_path}});
  }
  // `auth_key` is not used here; the caller makes sure that one of these two tokens is set.
  std::string token = !cfg.api_token.empty() ? cfg.api_token : cfg.enrollment_token;
  // The node-token request carries the enrollment token, so it goes to the same pinned CA.
  auto client = Client::Create(cfg.coordinator_url, token,
                               ClientOptions{.mesh_ca_cert_path = cfg.mesh_ca_cert});
  if (!client) {
    if (log) log->Error("coordinator_client_init_failed", {{"error", client.error()}});
    return false;
  }
  auto reply = (*client)->RequestNodeToken(stop, e.id);
  // A reply with an empty token counts as a failure as well. There is no error object in that
  // case, so the log carries null. `e` is changed only on success.
  if (!reply || reply->token.empty()) {
    if (log) {
      log->Error("node_token_request_failed",
                 {{"error", reply ? base::LogValue(nullptr) : base::LogValue(reply.error())},
                  {"node_id", e.id}});
    }
    return false;
  }
  e.token = reply->token;
  return true;
}

// A failed save does not stop start-up: the caller goes on with the identity in memory.
void SaveOrLog(const EnrollmentSettings& cfg, const Enrollment& e, base::StructuredLogger* log) {
  if (auto r = SaveEnrollment(cfg.identity_path, e); !r && log) {
    log->Error("identity_save_error",
               {{"error", r.error()}, {"node_id", e.id}, {"identity", cfg.identity_path}});
  }
}

}  // namespace

EnrollmentSettings EnrollmentSettingsFrom(const core::Config& cfg) {
  return EnrollmentSettings{.coordinator_url = cfg.CoordinatorURL,
                            .api_token = cfg.APIToken,
                            .enrollment_token = cfg.EnrollmentToken,
                            .auth_key = cfg.AuthKey,
                            .node_name = cfg.NodeName,
                            .node_kind = cfg.NodeKind,
                            .exit_node_intent = cfg.ExitNodeIntent,
                            .identity_path = cfg.IdentityPath,
                            .mesh_ca_cert = cfg.MeshCACert};
}

// The predicate is always false and nothing notifies the local condition variable, so only the
// elapsed time or a stop ends the wait, never a spurious wakeup. Because the wait itself then
// yields false, the stop check decides the result.
bool EnrollClock::WaitFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::string StripControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Drops newlines, tabs and ESC too, so an escape sequence loses its effect and its remainder
    // prints as plain text: ESC "[31m" becomes "[31m".
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls in UTF-8: C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      // Skips the second byte along with the first, since a lone continuation byte would be
      // invalid UTF-8. The mask matches 80 to 9F only, so C2 A0, the no-break space, is kept.
      ++i;
      continue;
    }
    // Bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) can
    // make a shown address read differently from the one it is.
    if (c == 0xe2 && i + 2 < text.size()) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      unsigned char c2 = static_cast<unsigned char>(text[i + 2]);
      // For example, U+202E is E2 80 AE and is dropped, while the euro sign E2 82 AC matches
      // neither range and is copied byte by byte.
      if ((c1 == 0x80 && c2 >= 0xaa && c2 <= 0xae) || (c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9)) {
        i += 2;
        continue;
      }
    }
    out += char(c);
  }
  return out;
}

Result<std::shared_ptr<base::CurlHttpClient>> CreatePinnedHTTPClient(
    const std::string& mesh_ca_cert_path, std::chrono::milliseconds timeout) {
  if (mesh_ca_cert_path.empty()) {
    // Without a pinned CA each call builds a new client, and the cache is not touched.
    return std::make_shared<base::CurlHttpClient>(
        base::CurlClientOptions{.timeout = timeout, .max_body = kMaxReplyBody});
  }
  {
    // A shared lock is enough for the common hit, so concurrent callers do not block each other.
    std::shared_lock lock(http_client_cache_mu);
    if (auto it = http_client_cache.find(mesh_ca_cert_path); it != http_client_cache.end()) {
      return it->second;
    }
  }
  std::unique_lock lock(http_client_cache_mu);
  // Looks again because another thread may have added the client between the two locks. The
  // exclusive lock is then held while building, so a path gets a single client.
  if (auto it = http_client_cache.find(mesh_ca_cert_path); it != http_client_cache.end()) {
    return it->second;
  }
  auto pinner = base::NewCertificatePinner(mesh_ca_cert_path);
  // Failures are not cached, so a later call reads the file again and can succeed once it is
  // repaired.
  if (!pinner) return fail(pinner.error(), "mesh CA file " + mesh_ca_cert_path + " is unusable");
  std::shared_ptr<base::CurlHttpClient> client = pinner->CreateHTTPClient(timeout);
  http_client_cache.emplace(mesh_ca_cert_path, client);
  return client;
}

std::string ChooseNodeToken(const Enrollment& identity, core::Config& cfg) {
  if (identity.token.empty()) return !cfg.APIToken.empty() ? cfg.APIToken : cfg.EnrollmentToken;
  // Changes only this Config. An EnrollmentSettings made from it earlier holds its own copies and
  // keeps the old tokens.
  cfg.APIToken = identity.token;
  cfg.EnrollmentToken.clear();
  return identity.token;
}

// An address of only whitespace counts as blank. When nothing can be derived from `mesh_ip`, the
// record stays unchanged and the result is false, so the caller sees no reason to save.
bool BackfillMeshIPv6Identity(Enrollment& e) {
  if (!base::TrimSpace(e.mesh_ipv6).empty()) return false;
  std::string derived = core::MeshIPv6FromMeshIP(e.mesh_ip);
  if (derived.empty()) return false;
  e.mesh_ipv6 = std::move(derived);
  return true;
}

Result<Enrollment> Enroll(std::stop_token stop, const EnrollmentSettings& cfg,
                          std::string_view e2e_public_key, const EnrollOptions& opts) {
  if (cfg.coordinator_url.empty()) return fail("coordinator url is empty");
  std::string token = EnrollmentTokenOf(cfg);
  auto enrolled = !token.empty() ? EnrollWithToken(stop, cfg, e2e_public_key, token)
                                 : EnrollWithDeviceAuth(stop, cfg, e2e_public_key, opts);
  if (!enrolled) return enrolled;
  // Runs for both ways of enrolling and before LoadOrEnroll saves, so a mismatched key and
  // certificate fail the enrollment and never reach the identity file.
  if (auto r = CheckMeshMaterial(*enrolled); !r) return std::unexpected(r.error());
  return enrolled;
}

Result<> CheckMeshMaterial(const Enrollment& e) {
  // Incomplete material is never written, so only a complete set is judged.
  if (e.mesh_ca_cert.empty() || e.mesh_cert.empty() || e.mesh_key.empty()) return {};
  if (auto r = base::CheckKeyMatchesCertificate(e.mesh_cert, e.mesh_key); !r) {
    return fail(r.error(), "mesh certificate from coordinator");
  }
  if (base::ParsePemCertificatesLenient(e.mesh_ca_cert).empty()) {
    return fail("mesh CA bundle from coordinator holds no certificate");
  }
  return {};
}

Result<Enrollment> LoadOrEnroll(std::stop_token stop, const EnrollmentSettings& cfg,
                                base::StructuredLogger* log, const EnrollOptions& opts) {
  auto loaded = LoadEnrollment(cfg.identity_path);
  // A load error is returned and does not lead to enrollment, so an identity that cannot be read
  // is not replaced by a new one. Only `exists` being false leads there.
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->exists) {
    Enrollment& e = loaded->record;
    bool changed = false;
    if (e.token.empty() && (!cfg.api_token.empty() || !cfg.enrollment_token.empty())) {
      if (FetchNodeToken(stop, cfg, e, log)) {
        // Saved at once, because a failure in the key step below returns early and would otherwise
        // lose the token just received.
        changed = true;
        SaveOrLog(cfg, e, log);
      }
    }
    auto keys = EnsureE2EKeys(e);
    if (!keys) return std::unexpected(keys.error());
    // EnsureE2EKeys reports through its value whether the record changed, so an intact identity is
    // not rewritten.
    changed = changed || *keys;
    if (BackfillMeshIPv6Identity(e)) {
      changed = true;
      if (log) {
        log->Info("identity_mesh_ipv6_backfilled", {{"node_id", e.id},
                                                    {"mesh_ip", e.mesh_ip},
                                                    {"mesh_ipv6", e.mesh_ipv6},
                                                    {"identity", cfg.identity_path}});
      }
    }
    if (changed) SaveOrLog(cfg, e, log);
    if (log) {
      log->Info("identity_loaded",
                {{"node_id", e.id}, {"mesh_ip", e.mesh_ip}, {"identity", cfg.identity_path}});
    }
    // `e` refers into `loaded`, so the explicit move is what avoids copying the record.
    return std::move(e);
  }
  // The pair must exist before enrolling because the request carries the public key. The private
  // key is not sent; it joins the record only after the coordinator has accepted the node.
  auto keys = GenerateE2EKeypair();
  if (!keys) return std::unexpected(keys.error());
  auto enrolled = Enroll(stop, cfg, keys->public_key, opts);
  if (!enrolled) return std::unexpected(enrolled.error());
  enrolled->e2e_public_key = keys->public_key;
  enrolled->e2e_private_key = keys->private_key;
  // The coordinator may leave out `mesh_ipv6`, so it is filled in before the first save and the
  // next start need not repair it.
  BackfillMeshIPv6Identity(*enrolled);
  SaveOrLog(cfg, *enrolled, log);
  return enrolled;
}

}  // namespace tavelo::control
