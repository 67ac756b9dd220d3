/*
 * Turns typed calls into HTTP exchanges with the coordinator and its replies back into records.
 * Create checks the URL and prepares the transport once, after which a call builds its request,
 * sends it through DoPost, DoGet or http_ directly, and decodes the reply, all inside CallWithCB.
 * An exchange therefore counts as a failure for the breaker when the reply cannot be decoded, not
 * only when sending fails. The settings from heartbeat replies and the trust-health source are
 * shared between threads, each under its own mutex. The last part decides whether the host is
 * reported as a desktop or a server.
 */
#include "control/coordinator_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/http/cert_pinner.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "control/host_fingerprint.h"
#include "core/build_info.h"

namespace tavelo::control {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(15);
// Handed to the breaker together with kBreakerTimeout. What counts as a failure is decided in
// CallWithCB, which judges the whole exchange including its decoding.
constexpr int kFailureThreshold = 5;
constexpr auto kBreakerTimeout = std::chrono::seconds(30);

// The cast to unsigned char is required: std::tolower is undefined for a negative char, which
// bytes above 0x7F can be.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// At most kErrorBodyPrefix bytes of a reply body, cut on a UTF-8 character boundary.
std::string BodyPrefix(std::string_view body) {
  std::string t(base::TrimSpace(body));
  if (t.size() <= kErrorBodyPrefix) return t;
  // Reading t[n] is in range because t is longer than the cap here. The loop steps back over
  // continuation bytes (10xxxxxx): if a three-byte character starts at byte 255, t[256] is a
  // continuation, n becomes 255, and the character is dropped whole. The dots come on top of the
  // cap.
  size_t n = kErrorBodyPrefix;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return t.substr(0, n) + "...";
}

// The cap is used for the text only, so a caller that sent its request with another limit must
// pass the same one here.
Error TooLarge(std::string_view path, std::size_t cap = kMaxReplyBody) {
  return Error(fmt::format("{}: response body exceeds {} bytes", path, cap));
}

// Parses one URL into scheme and host as far as the client's checks need.
struct ParsedURL {
  std::string scheme;
  std::string host;
};

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL p;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return p;  // no scheme at all
  std::string_view scheme = url.substr(0, colon);
  if (scheme.empty()) return fail(fmt::format("parse \"{}\": missing protocol scheme", url));
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      if (i == 0)
        return fail(
            fmt::format("parse \"{}\": first path segment in URL cannot contain colon", url));
      return p;  // not a scheme: a relative reference without one
    }
  }
  p.scheme = Lower(std::string(scheme));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority runs to the first "/", "?" or "#", or to the end of the text. Cutting at the
    // last "@" then drops user information even when that itself contains an "@": "u:p@h:80"
    // leaves "h:80", with the port still attached.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    for (char c : authority)
      if (std::isspace(static_cast<unsigned char>(c)) ||
          std::iscntrl(static_cast<unsigned char>(c)))
        return fail(fmt::format("parse \"{}\": invalid character in host name", url));
    p.host = std::string(authority);
  }
  return p;
}

}  // namespace

namespace {
// A constant at namespace scope, not a static inside AgentStartTime: that would be set by the
// first call, and uptime would count from there.
const std::chrono::system_clock::time_point kAgentStartTime = std::chrono::system_clock::now();
}  // namespace

std::chrono::system_clock::time_point AgentStartTime() { return kAgentStartTime; }

// The static is built on the first call, once even with several threads, and lives until exit, so
// the reference stays valid. DoPost returns a copy of it.
const Error& ErrNodeTokenExpired() {
  static const Error kErr("node token expired", kNodeTokenExpiredCode);
  return kErr;
}

// The constructor is private, so a Client exists only after these checks. The token is not
// checked: an empty one is accepted and makes SetAuth send no Authorization header.
Result<std::unique_ptr<Client>> Client::Create(std::string_view coordinator_url, std::string token,
                                               ClientOptions options) {
  std::string url(base::TrimSpace(coordinator_url));
  if (url.empty()) return fail("coordinator URL is required");
  auto parsed = ParseURL(url);
  if (!parsed) return fail(parsed.error(), "invalid coordinator URL");
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("coordinator URL must use http:// or https:// scheme, got: " + parsed->scheme);
  if (parsed->host.empty()) return fail("coordinator URL must have a host");

  base::CurlClientOptions http;
  if (!options.mesh_ca_cert_path.empty()) {
    auto pinner = base::CertificatePinner::New(options.mesh_ca_cert_path);
    if (!pinner) return fail(pinner.error(), "create certificate pinner");
    http = pinner->CreateHTTPTransport();
  }
  // These two must come after the pinner block, which replaces the whole options object and would
  // overwrite them. The loop below strips trailing slashes because request paths begin with one: a
  // base ending in "/" plus "/v1/peers" would contain "//".
  http.timeout = kRequestTimeout;
  http.max_body = kMaxReplyBody;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Client>(
      new Client(std::move(url), std::move(token), std::move(http), std::move(options.now)));
}

Client::Client(std::string url, std::string token, base::CurlClientOptions http,
               CircuitBreaker::NowFn now)
    : url_(std::move(url)),
      token_(std::move(token)),
      http_(std::move(http)),
      breaker_(kFailureThreshold, kBreakerTimeout, std::move(now)) {}

// Returns a copy made under the lock, so the caller's value does not change when a later heartbeat
// replaces the settings.
std::optional<AutoUpdateConfig> Client::GetAutoUpdateConfig() const {
  std::lock_guard lock(auto_update_mu_);
  return auto_update_cfg_;
}

void Client::SetAutoUpdateConfig(std::optional<AutoUpdateConfig> config) {
  std::lock_guard lock(auto_update_mu_);
  auto_update_cfg_ = std::move(config);
}

// Heartbeat calls the source while holding this same mutex. The source must therefore not call
// this setter, which would lock a non-recursive mutex twice, and the setter waits until a running
// source has returned.
void Client::SetTrustHealthSource(std::function<std::optional<RawJson>()> source) {
  std::lock_guard lock(trust_health_mu_);
  trust_health_ = std::move(source);
}

// Runs the exchange at most once. When the breaker refuses, nothing is sent and neither Success
// nor Failure is recorded. The exchange must return a Result, and any error in it counts as a
// failure, an expired node token included. Calls must not be nested, or one exchange would be
// counted twice.
template <typename F>
auto Client::CallWithCB(F&& exchange) -> decltype(exchange()) {
  if (!breaker_.Allow()) return fail(std::string(kBreakerOpenMessage));
  auto result = exchange();
  if (result) {
    breaker_.Success();
  } else {
    breaker_.Failure();
  }
  return result;
}

void Client::SetAuth(base::OutboundHeaders& headers) const {
  if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
}

Result<std::string> Client::DoPost(std::stop_token stop, std::string_view path, std::string body,
                                   bool want_reply) {
  base::OutboundRequest req{
      .method = "POST", .url = url_ + std::string(path), .body = std::move(body)};
  req.headers.emplace_back("Content-Type", "application/json");
  SetAuth(req.headers);
  auto resp = http_.Send(stop, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 200 || resp->status == 201) {
    // A caller that wants no reply succeeds on the status alone, even if the body was cut off at
    // the limit.
    if (!want_reply) return std::string();
    if (resp->body_truncated) return std::unexpected(TooLarge(path));
    // The explicit move is needed because body is a member of resp; returning it plainly would
    // copy it.
    return std::move(resp->body);
  }
  // Only a 401 whose header value is "1" becomes the shared expiry error that callers can test
  // for. Any other 401 ends in the general error below, as does every other status except 200 and
  // 201. DoGet makes no such distinction.
  if (resp->status == 401) {
    auto expired = resp->Header("X-Node-Token-Expired");
    if (expired && base::TrimSpace(*expired) == "1") return std::unexpected(ErrNodeTokenExpired());
  }
  return fail(fmt::format("{}: {}", path, BodyPrefix(resp->body)));
}

Result<std::string> Client::DoGet(std::stop_token stop, std::string_view path,
                                  std::size_t max_body) {
  base::OutboundRequest req{.method = "GET", .url = url_ + std::string(path), .max_body = max_body};
  SetAuth(req.headers);
  auto resp = http_.Send(stop, req);
  if (!resp) return std::unexpected(resp.error());
  // The status is checked before truncation, so an oversized error reply is reported with the
  // start of its body and not as too large.
  if (resp->status != 200) return fail(fmt::format("{}: {}", path, BodyPrefix(resp->body)));
  if (resp->body_truncated) return std::unexpected(TooLarge(path, max_body));
  return std::move(resp->body);
}

namespace {

// Decodes the first JSON value of a reply body into a record.
template <typename T>
Result<T> DecodeReply(const Result<std::string>& body) {
  // Taking the whole Result lets a call site nest DoPost or DoGet directly, and a transport or
  // status error passes through unchanged. T selects the FromJson overload.
  if (!body) return std::unexpected(body.error());
  auto j = base::ParseFirstJson(*body);
  if (!j) return std::unexpected(j.error());
  T out{};
  if (auto r = FromJson(*j, out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> Discard(const Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  return {};
}

}  // namespace

Result<HeartbeatResponse> Client::HeartbeatWithKindAndCommandResults(std::stop_token stop,
                                                                     const HeartbeatArgs& args) {
  return Heartbeat(stop, args, false);
}

Result<HeartbeatResponse> Client::HeartbeatWithRenewalAndKindAndCommandResults(
    std::stop_token stop, const HeartbeatArgs& args) {
  return Heartbeat(stop, args, true);
}

Result<HeartbeatResponse> Client::Heartbeat(std::stop_token stop, const HeartbeatArgs& args,
                                            bool renew) {
  // Refused before CallWithCB, so a caller's missing id does not count against the coordinator in
  // the breaker.
  if (args.id.empty()) return fail("node id is empty");
  HeartbeatRequest req;
  req.id = args.id;
  req.endpoints = args.endpoints;
  req.e2e_public_key = args.e2e_public_key;
  req.renew_cert = renew;
  req.kind = base::TrimSpace(args.kind);
  req.os = "linux";
  req.env = DetectEnvironment();
  req.agent_version = core::build_info::Version;
  req.stats = args.stats;
  req.inventory = args.inventory;
  req.command_results = args.command_results;
  {
    // The lock ends with this block, before the exchange, so SetTrustHealthSource never waits for
    // the network. The source runs even when the breaker then refuses the call.
    std::lock_guard lock(trust_health_mu_);
    if (trust_health_) req.trust_health = trust_health_();
  }
  req.host_fingerprint = CurrentEnrollmentHostFingerprint();

  auto reply = CallWithCB([&] {
    return DecodeReply<HeartbeatResponse>(DoPost(stop, "/v1/heartbeat", ToJson(req), true));
  });
  // A reply without these settings clears the earlier ones, while a failed heartbeat leaves them
  // in place.
  if (reply) SetAutoUpdateConfig(reply->auto_update);
  return reply;
}

Result<void> Client::PostAutoUpdateResult(std::stop_token stop,
                                          const AutoUpdateResultReport& report) {
  return CallWithCB(
      [&] { return Discard(DoPost(stop, "/v1/auto-update/result", ToJson(report), false)); });
}

Result<ACLSyncResponse> Client::FetchACLs(std::stop_token stop) {
  return CallWithCB([&] {
    return DecodeReply<ACLSyncResponse>(DoGet(stop, "/v1/acls/sync", kMaxListReplyBody));
  });
}

Result<std::vector<PeerStatus>> Client::FetchPeers(std::stop_token stop) {
  return CallWithCB([&] {
    return DecodeReply<std::vector<PeerStatus>>(DoGet(stop, "/v1/peers", kMaxListReplyBody));
  });
}

// Accepts two reply shapes, a bare array or an object, chosen by the first character that is not
// white space. It does not consult the breaker itself; FetchRelayInfos wraps it.
Result<std::vector<RelayInfo>> Client::RelayExchange(std::stop_token stop) {
  constexpr std::string_view kPath = "/v1/relays";
  base::OutboundRequest req{.method = "GET", .url = url_ + std::string(kPath)};
  SetAuth(req.headers);
  auto resp = http_.Send(stop, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return fail(fmt::format("{}: {}", kPath, BodyPrefix(resp->body)));
  if (resp->body_truncated) return fail(TooLarge(kPath), "read response body");

  std::vector<RelayInfo> decoded;
  if (base::TrimSpace(resp->body).starts_with('[')) {
    auto j = base::ParseJson(resp->body);
    if (!j) return fail(j.error(), "decode relays array");
    if (auto r = FromJson(*j, decoded); !r) return fail(r.error(), "decode relays array");
  } else {
    auto j = base::ParseJson(resp->body);
    if (!j) return fail(j.error(), "decode relays object");
    if (auto r = FromRelaysObjectJson(*j, decoded); !r)
      return fail(r.error(), "decode relays object");
  }
  std::vector<RelayInfo> out;
  // Relays without a public address are dropped, so FetchRelays never returns an empty string.
  for (auto& r : decoded)
    if (!r.public_addr.empty()) out.push_back(std::move(r));
  return out;
}

Result<std::vector<RelayInfo>> Client::FetchRelayInfos(std::stop_token stop) {
  return CallWithCB([&] { return RelayExchange(stop); });
}

Result<std::vector<std::string>> Client::FetchRelays(std::stop_token stop) {
  // The breaker is already passed inside FetchRelayInfos and must not be wrapped around this call
  // again.
  auto infos = FetchRelayInfos(stop);
  if (!infos) return std::unexpected(infos.error());
  std::vector<std::string> addrs;
  for (auto& r : *infos) addrs.push_back(std::move(r.public_addr));
  return addrs;
}

Result<IngressConfigResponse> Client::FetchIngressServices(std::stop_token stop) {
  return CallWithCB([&] {
    return DecodeReply<IngressConfigResponse>(DoGet(stop, "/v1/agent/ingress-services"));
  });
}

Result<void> Client::ReportIngressCertificate(std::stop_token stop,
                                              const CertificateRequest& request) {
  return CallWithCB([&] {
    return Discard(DoPost(stop, "/v1/ingress/certificates/report", ToJson(request), false));
  });
}

// The new token is only returned: token_ stays as it was, and this client goes on sending the one
// it was created with. A time missing from the reply becomes kZeroTime, which callers must read as
// "not given".
Result<NodeToken> Client::NodeTokenExchange(std::stop_token stop, std::string_view path,
                                            std::string_view node_id) {
  NodeTokenRequest req{.node_id = std::string(node_id)};
  auto reply = CallWithCB(
      [&] { return DecodeReply<NodeTokenResponse>(DoPost(stop, path, ToJson(req), true)); });
  if (!reply) return std::unexpected(reply.error());
  return NodeToken{.token = reply->token,
                   .expires_at = reply->expires_at.value_or(kZeroTime),
                   .grace_until = reply->grace_until.value_or(kZeroTime)};
}

Result<NodeToken> Client::RequestNodeToken(std::stop_token stop, std::string_view node_id) {
  return NodeTokenExchange(stop, "/v1/auth/node-token", node_id);
}

Result<NodeToken> Client::RotateNodeToken(std::stop_token stop, std::string_view node_id) {
  return NodeTokenExchange(stop, "/v1/auth/node-token/rotate", node_id);
}

Result<std::string> Client::FetchRemoteSSHCAPubkey(std::stop_token stop) {
  constexpr std::string_view kPath = "/v1/system/sshca-pubkey";
  // The return type is spelled out because the lambda's return statements have different types.
  // The body is used as plain text, not JSON, and truncation is checked before the status, the
  // reverse of DoGet.
  return CallWithCB([&]() -> Result<std::string> {
    base::OutboundRequest req{.method = "GET", .url = url_ + std::string(kPath)};
    SetAuth(req.headers);
    auto resp = http_.Send(stop, req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->body_truncated) return fail(TooLarge(kPath), "read body");
    if (resp->status != 200)
      return fail(fmt::format("{}: {}: {}", kPath, resp->StatusText(), BodyPrefix(resp->body)));
    std::string key = std::move(resp->body);
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  });
}

Result<void> Client::ReportMeshFirewallObservation(std::stop_token stop,
                                                   const MeshFirewallObservation& observation) {
  return CallWithCB([&] {
    return Discard(DoPost(stop, "/v1/firewall/mesh/observe", ToJson(observation), false));
  });
}

Result<void> Client::ReportMeshFirewallObservationBatch(
    std::stop_token stop, const std::vector<MeshFirewallObservation>& observations) {
  // An empty batch succeeds without a request and without touching the breaker.
  if (observations.empty()) return {};
  return CallWithCB([&] {
    return Discard(DoPost(stop, "/v1/firewall/mesh/observe:batch",
                          ObservationBatchToJson(observations), false));
  });
}

Result<DNSSyncResponse> Client::FetchDNSSync(std::stop_token stop, int64_t since_version) {
  // Negative versions are sent as 0: -3 gives "since_version=0", 7 gives "since_version=7".
  std::string path =
      fmt::format("/v1/dns/sync?since_version={}", since_version > 0 ? since_version : 0);
  return CallWithCB(
      [&] { return DecodeReply<DNSSyncResponse>(DoGet(stop, path, kMaxListReplyBody)); });
}

// The first sign found decides. The variables come from this process's own environment and ignore
// `root`, so a test with its own folder must also clear them to get false.
bool HasDesktopEnvironment(const std::filesystem::path& root) {
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !base::TrimSpace(v).empty()) return true;
  }
  std::error_code ec;
  // The part after `root` has to be relative: with std::filesystem, appending an absolute path
  // would discard `root`. Only the link's text is examined, so a link whose target does not exist
  // still counts. The error_code overloads turn an unreadable path into "not found" instead of an
  // exception.
  auto target = root / "etc/systemd/system/default.target";
  if (std::filesystem::is_symlink(target, ec)) {
    auto link = std::filesystem::read_symlink(target, ec);
    if (!ec && link.string().find("graphical.target") != std::string::npos) return true;
  }
  for (const char* prog :
       {"usr/bin/gnome-shell", "usr/bin/startplasma-x11", "usr/bin/startplasma-wayland",
        "usr/bin/xfce4-session", "usr/bin/mate-session", "usr/bin/cinnamon-session"}) {
    if (std::filesystem::exists(root / prog, ec)) return true;
  }
  return false;
}

std::string DetectEnvironment() { return HasDesktopEnvironment() ? "desktop" : "server"; }

}  // namespace tavelo::control
