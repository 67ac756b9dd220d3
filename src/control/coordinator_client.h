// The agent's one path to the coordinator's HTTP API after enrollment. Start-up builds one
// `Client` and hands it to every component that talks to the coordinator; every call passes the
// one `CircuitBreaker`, so a failing coordinator is left alone by all callers together. The
// client never retries and logs nothing: each caller decides what a failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/curl_http_client.h"
#include "base/result.h"
#include "control/circuit_breaker.h"
#include "control/coordinator_records.h"
#include "control/sync_records.h"

namespace tavelo::control {

// The code of the one "node token expired" error; test with `error.is(kNodeTokenExpiredCode)`.
inline constexpr std::string_view kNodeTokenExpiredCode = "node_token_expired";
const Error& ErrNodeTokenExpired();

inline constexpr std::string_view kBreakerOpenMessage =
    "circuit breaker is open, coordinator unavailable";

// Reply bodies beyond this are not read; error texts carry at most kErrorBodyPrefix bytes.
inline constexpr std::size_t kMaxReplyBody = 1 << 20;
// The peer list and the ACL grow with the mesh (a 5,000-node peer list is about 2 MB), so
// they get a cap of their own.
inline constexpr std::size_t kMaxListReplyBody = 32 << 20;
inline constexpr std::size_t kErrorBodyPrefix = 256;

struct ClientOptions {
  // When set, the file's certificates are the only trusted roots (TLS 1.2 or later).
  std::string mesh_ca_cert_path;
  // The breaker's clock; tests pass their own.
  CircuitBreaker::NowFn now = CircuitBreaker::Clock::now;
};

// The arguments of a heartbeat; `kind` is left empty by the heartbeat loop.
struct HeartbeatArgs {
  std::string kind;
  std::string id;
  std::optional<std::vector<std::string>> endpoints;
  std::string e2e_public_key;
  std::optional<RawJson> stats;
  std::optional<RawJson> inventory;
  std::vector<AgentCommandResult> command_results;
};

struct NodeToken {
  std::string token;
  Time expires_at = kZeroTime;
  Time grace_until = kZeroTime;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> Create(std::string_view coordinator_url, std::string token,
                                                ClientOptions options = {});

  const std::string& coordinator_url() const { return url_; }
  const std::string& token() const { return token_; }
  CircuitBreaker& breaker() { return breaker_; }
  void ResetCircuitBreaker() { breaker_.Reset(); }

  // The self-update settings of the last successful heartbeat reply, or none.
  std::optional<AutoUpdateConfig> GetAutoUpdateConfig() const;
  void SetAutoUpdateConfig(std::optional<AutoUpdateConfig> config);

  // The current trust-health report that every heartbeat carries; set by the heartbeat loop.
  void SetTrustHealthSource(std::function<std::optional<RawJson>()> source);

  Result<HeartbeatResponse> HeartbeatWithKindAndCommandResults(std::stop_token stop,
                                                               const HeartbeatArgs& args);
  Result<HeartbeatResponse> HeartbeatWithRenewalAndKindAndCommandResults(std::stop_token stop,
                                                                         const HeartbeatArgs& args);

  Result<void> PostAutoUpdateResult(std::stop_token stop, const AutoUpdateResultReport& report);
  Result<ACLSyncResponse> FetchACLs(std::stop_token stop);
  Result<std::vector<PeerStatus>> FetchPeers(std::stop_token stop);
  Result<std::vector<RelayInfo>> FetchRelayInfos(std::stop_token stop);
  Result<std::vector<std::string>> FetchRelays(std::stop_token stop);
  Result<IngressConfigResponse> FetchIngressServices(std::stop_token stop);
  Result<void> ReportIngressCertificate(std::stop_token stop, const CertificateRequest& request);
  Result<NodeToken> RequestNodeToken(std::stop_token stop, std::string_view node_id);
  Result<NodeToken> RotateNodeToken(std::stop_token stop, std::string_view node_id);
  Result<std::string> FetchRemoteSSHCAPubkey(std::stop_token stop);
  Result<void> ReportMeshFirewallObservation(std::stop_token stop,
                                             const MeshFirewallObservation& observation);
  Result<void> ReportMeshFirewallObservationBatch(
      std::stop_token stop, const std::vector<MeshFirewallObservation>& observations);
  Result<DNSSyncResponse> FetchDNSSync(std::stop_token stop, int64_t since_version);

 private:
  Client(std::string url, std::string token, base::CurlClientOptions http,
         CircuitBreaker::NowFn now);

  template <typename F>
  auto CallWithCB(F&& exchange) -> decltype(exchange());

  // POST `body` to `path`; on 200/201 returns the reply body when `want_reply`.
  Result<std::string> DoPost(std::stop_token stop, std::string_view path, std::string body,
                             bool want_reply);
  // GET `path`; only 200 counts as success.
  Result<std::string> DoGet(std::stop_token stop, std::string_view path,
                            std::size_t max_body = kMaxReplyBody);
  Result<std::vector<RelayInfo>> RelayExchange(std::stop_token stop);
  Result<HeartbeatResponse> Heartbeat(std::stop_token stop, const HeartbeatArgs& args, bool renew);
  Result<NodeToken> NodeTokenExchange(std::stop_token stop, std::string_view path,
                                      std::string_view node_id);
  void SetAuth(base::OutboundHeaders& headers) const;

  std::string url_;
  std::string token_;
  base::CurlHttpClient http_;
  CircuitBreaker breaker_;

  mutable std::mutex auto_update_mu_;  // guards auto_update_cfg_
  std::optional<AutoUpdateConfig> auto_update_cfg_;

  std::mutex trust_health_mu_;  // guards trust_health_
  std::function<std::optional<RawJson>()> trust_health_;
};

// The moment the process started, taken once at program start; the agent's uptime metric and
// the node statistics count from it.
std::chrono::system_clock::time_point AgentStartTime();

// "desktop" when the host looks like a desktop, else "server"; worked out on every call.
std::string DetectEnvironment();
// `root` is the folder under which the host's files are looked for ("/" on a real host).
bool HasDesktopEnvironment(const std::filesystem::path& root = "/");

}  // namespace tavelo::control
