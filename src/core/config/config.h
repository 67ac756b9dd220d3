// The settings record and its loader: command-line flags whose defaults come from
// TAVELO_<SERVICE>_* environment variables, then service-specific and built-in defaults.
// The same record serves the agent and its sibling services; the agent reads about two
// thirds of it. Start-up loads it once, checks it (config_validation.h, mtu.h) and hands
// copies to the components.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/result.h"

namespace tavelo::core {

struct Config {
  std::string ListenAddr;
  std::string STUNListen;  // siblings only
  std::string CoordinatorURL;
  std::string EnrollmentToken;
  std::string APIToken;
  std::string APITokens;  // siblings only
  std::string AuthKey;
  std::string SessionId;
  bool ExitNodeIntent = false;
  std::string AgentRuntimeMode;
  std::string AgentCompatibilityReportPath;
  std::string NodeName;
  std::string NodeKind;
  int32_t MTU = 0;
  std::string QUICListenAddr;
  std::string QUICPublicAddr;
  std::string AgentSTUNServers;
  std::string QUICPeerAddr;
  std::string QUICPeerID;
  std::string TunName;
  std::string Interface;
  std::string PeerMAC;
  int32_t QueueID = 0;
  bool ZeroCopy = false;
  std::string XDPACLInterface;
  std::string StorePath;
  std::string DBURL;
  std::string IdentityPath;
  std::string MeshCACert;
  std::string MeshCAKey;      // siblings only
  std::string CAKEK;          // siblings only
  bool RequireCAKEK = false;  // siblings only
  std::string MeshCert;
  std::string MeshKey;
  std::string TLSCert;
  std::string TLSKey;
  bool AllowInsecureHTTP = false;
  bool MetricsPublic = false;
  std::string MetricsAllowedIPs;
  std::chrono::nanoseconds BootstrapTokenTTL{0};          // siblings only
  std::chrono::nanoseconds NodeTokenRotationInterval{0};  // never set by the loader
  std::string ACMEDomains;
  std::string ACMEEmail;
  std::string ACMECacheDir;
  std::string ACMEHTTPAddr;
  std::string ManagementHTTPSListen;         // siblings only
  std::string ManagementHTTPRedirectListen;  // siblings only
  std::string ManagementPublicHost;          // siblings only
  std::string RelayAddrs;
  std::string MagicDNSAddr;
  std::string MagicDNSDomain;
  int32_t MagicDNSTTL = 0;
  int32_t MagicDNSRefresh = 0;
  bool MagicDNSIPv6 = false;
  std::string MagicDNSUpstreams;
  std::string MagicDNSDoHAddr;
  std::string FirewallMode;
  bool AutoUpdateEnabled = false;
  bool TrustMeshCA = false;
  std::string TrustMeshCAUsers;
  std::chrono::nanoseconds FirewallPoll{0};  // siblings only
  std::string FirewallChain;                 // siblings only
  std::string FirewallState;                 // siblings only
  int32_t RateLimitRPM = 0;                  // siblings only
  int32_t RateLimitBurst = 0;                // siblings only
  bool RateLimitOn = false;                  // siblings only
  int32_t RateLimitAuthRPM = 0;              // siblings only
  int32_t RateLimitAuthBurst = 0;            // siblings only
  std::string WAFASNDBPath;                  // siblings only
  std::string WAFCountryDBPath;              // siblings only
  bool RemoteSSHEnabled = false;
  std::vector<std::string> RemoteSSHAllowedUsers;
  bool RemoteSSHRequireSupervisorApproval = false;  // siblings only
  int32_t RelayRateLimit = 0;                       // siblings only
  int32_t RelayRateBurst = 0;                       // siblings only
  int32_t RelayMaxConns = 0;                        // siblings only
  std::string RelayStatePath;                       // siblings only
  std::string RelayRegToken;                        // siblings only
  std::string RelayRegion;                          // siblings only

  bool operator==(const Config&) const = default;
};

// Loads the record for `service` ("agent", "coordinator", "relay", "ingress", ...):
// environment values first (a malformed number, boolean or duration fails even when the
// command line sets the same flag), then `args` (without the program name). The flag
// parser's messages and usage text are appended to `parser_output` for standard error.
// A help request fails with an error whose code is FlagSet::kHelpRequested.
Result<Config> Load(std::string_view service, std::string_view default_addr,
                    std::span<const std::string> args, const base::Environment& env,
                    std::string& parser_output);

// The agent's load: service "agent", listen default "0.0.0.0:8081"; the parser's output
// goes to standard error.
Result<Config> LoadConfig(std::span<const std::string> args, const base::Environment& env);

// Default files under the user configuration folder ($XDG_CONFIG_HOME when absolute,
// else $HOME/.config) in a "tavelo" folder; bare names in the working directory when
// neither is usable.
std::string defaultIdentityPath(const base::Environment& env);
std::string defaultStorePath(const base::Environment& env);
std::string defaultACMECachePath(const base::Environment& env);

// One environment value each: the empty text gives `def`; anything else must parse.
Result<int32_t> parseInt(std::string_view value, int32_t def);
Result<bool> parseBool(std::string_view value, bool def);
Result<std::chrono::nanoseconds> parseDuration(std::string_view value,
                                               std::chrono::nanoseconds def);

}  // namespace tavelo::core
