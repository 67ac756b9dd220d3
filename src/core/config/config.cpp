/*
 * Turns a service's environment variables and command line into one Config. A single table ties
 * each flag to its Config member, and Load walks it several times: to read the variables, to work
 * out defaults, to register the flags and to copy the results. The command line beats the
 * variable, which beats the built-in default. Variables become the flags' defaults, so they are
 * checked before the command line is parsed. The only state kept between calls is the constant
 * flag table.
 */
#include "core/config/config.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <variant>

#include "base/comma_list.h"
#include "base/json/gofmt.h"
#include "base/text.h"
#include "core/config/flag_set.h"
#include "core/config/value_parse.h"
#include "core/mesh_addressing.h"

namespace tavelo::core {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

using Member = std::variant<std::string Config::*, bool Config::*, int32_t Config::*,
                            nanoseconds Config::*, std::vector<std::string> Config::*>;

// One row per setting. The member's type decides how the flag is registered and copied, so text
// and list rows work on their own, while a number, switch or duration also needs a row in
// ParseSteps; without it the lookup in Load throws. The flag name is the key in Load's maps and
// must be unique.
struct FlagSpec {
  const char* flag;
  Member member;
  const char* help = "";
  const char* env_suffix = nullptr;  // nullptr: "_" + the flag's name in upper case
  bool credential = false;           // never shown in the usage text
};

// Every flag, in record order. NodeTokenRotationInterval has none.
const std::vector<FlagSpec>& Flags() {
  // Built on the first call and kept, so the returned reference stays good for later callers and
  // Load can walk the same rows repeatedly.
  static const std::vector<FlagSpec> specs = {
      {"listen", &Config::ListenAddr},
      {"stun-listen", &Config::STUNListen,
       "0.9.250.106: bind address for the self-hosted STUN server (e.g. 0.0.0.0:3478); empty = "
       "disabled"},
      {"coordinator-url", &Config::CoordinatorURL},
      {"token", &Config::EnrollmentToken, "", nullptr, true},
      {"api-token", &Config::APIToken, "", nullptr, true},
      {"api-tokens", &Config::APITokens, "", nullptr, true},
      {"auth-key", &Config::AuthKey,
       "0.9.249.1: one-time auth_key (60s TTL) for the second-confirmation gate on /v1/enroll",
       nullptr, true},
      {"session-id", &Config::SessionId,
       "0.9.250.35: dashboard install-session id; the agent POSTs to /v1/install/complete with "
       "this after a successful enrollment to transition the Add Peer modal from 'generated' to "
       "'completed'"},
      {"exit-node", &Config::ExitNodeIntent, "request exit-node provider role during enrollment"},
      {"runtime-mode", &Config::AgentRuntimeMode, "agent runtime mode: host"},
      {"compatibility-report", &Config::AgentCompatibilityReportPath,
       "path to installer compatibility report JSON"},
      {"name", &Config::NodeName},
      {"node-kind", &Config::NodeKind, "mesh node kind: peer or platform"},
      {"mtu", &Config::MTU},
      {"quic-listen", &Config::QUICListenAddr},
      {"quic-public-addr", &Config::QUICPublicAddr},
      {"stun-servers", &Config::AgentSTUNServers,
       "0.9.250.106: comma-separated STUN servers for public-IP discovery; empty = STUN disabled"},
      {"quic-peer", &Config::QUICPeerAddr},
      {"quic-peer-id", &Config::QUICPeerID,
       "0.9.250.22 (Finding 3): expected peer node ID for static peer mode"},
      {"tun", &Config::TunName},
      {"iface", &Config::Interface},
      {"peer-mac", &Config::PeerMAC},
      {"queue", &Config::QueueID},
      {"zero-copy", &Config::ZeroCopy},
      {"xdp-acl-iface", &Config::XDPACLInterface},
      {"store", &Config::StorePath},
      {"db-url", &Config::DBURL, "", nullptr, true},
      {"identity", &Config::IdentityPath},
      {"mesh-ca-cert", &Config::MeshCACert},
      {"mesh-ca-key", &Config::MeshCAKey},
      {"ca-kek", &Config::CAKEK, "Key Encryption Key for MeshCA (base64-encoded 32-byte key)",
       nullptr, true},
      {"require-ca-kek", &Config::RequireCAKEK,
       "0.9.250.23 (Finding 11): refuse to start if --ca-kek is empty (production mode; default "
       "false for backward compat)"},
      {"mesh-cert", &Config::MeshCert},
      {"mesh-key", &Config::MeshKey},
      {"tls-cert", &Config::TLSCert},
      {"tls-key", &Config::TLSKey},
      {"insecure-http", &Config::AllowInsecureHTTP},
      {"metrics-public", &Config::MetricsPublic},
      {"metrics-allowed-ips", &Config::MetricsAllowedIPs,
       "comma-separated list of IPs/CIDRs allowed to access /metrics"},
      {"bootstrap-token-ttl", &Config::BootstrapTokenTTL},
      {"acme-domains", &Config::ACMEDomains},
      {"acme-email", &Config::ACMEEmail},
      {"acme-cache", &Config::ACMECacheDir},
      {"acme-http-addr", &Config::ACMEHTTPAddr, "", "_ACME_HTTP"},
      {"management-https-listen", &Config::ManagementHTTPSListen,
       "deprecated: dashboard native management gateway was removed; use tavelo-ingress"},
      {"management-http-redirect-listen", &Config::ManagementHTTPRedirectListen,
       "deprecated: dashboard native management gateway was removed; use tavelo-ingress"},
      {"management-public-host", &Config::ManagementPublicHost,
       "deprecated: dashboard native management gateway was removed; use tavelo-ingress"},
      {"relays", &Config::RelayAddrs},
      {"magic-dns-addr", &Config::MagicDNSAddr},
      {"magic-dns-domain", &Config::MagicDNSDomain},
      {"magic-dns-ttl", &Config::MagicDNSTTL},
      {"magic-dns-refresh", &Config::MagicDNSRefresh},
      {"magic-dns-ipv6", &Config::MagicDNSIPv6, "advertise mesh IPv6 addresses through Magic DNS"},
      {"magic-dns-upstreams", &Config::MagicDNSUpstreams,
       "comma-separated explicit upstream DNS servers (host:port); empty = use /etc/resolv.conf "
       "hosts, fail-closed with REFUSED when none"},
      {"magic-dns-doh-addr", &Config::MagicDNSDoHAddr,
       "loopback-only local DoH stub listen address for managed browsers; empty disables"},
      {"firewall-mode", &Config::FirewallMode},
      {"auto-update", &Config::AutoUpdateEnabled,
       "allow dpkg-based self-update when the operator opts this peer in (default true; "
       "containers set TAVELO_AGENT_AUTO_UPDATE=off)"},
      {"trust-mesh-ca", &Config::TrustMeshCA,
       "install the mesh CA into OS + browser trust stores (default true; "
       "TAVELO_AGENT_TRUST_MESH_CA=off to disable)"},
      {"trust-mesh-ca-users", &Config::TrustMeshCAUsers,
       "comma-separated usernames for browser trust install; empty = all local interactive "
       "users",
       "_TRUST_USERS"},
      {"firewall-poll", &Config::FirewallPoll},
      {"firewall-chain", &Config::FirewallChain},
      {"firewall-state-dir", &Config::FirewallState},
      {"rate-limit-rpm", &Config::RateLimitRPM,
       "sustained per-IP request rate (RPM) for ingress rate limiter; 0 = package default (100)"},
      {"rate-limit-burst", &Config::RateLimitBurst,
       "per-IP burst budget for ingress rate limiter; 0 = 2x RPM/min"},
      {"rate-limit-enabled", &Config::RateLimitOn,
       "enable per-IP rate limiter at the ingress (default true)"},
      {"rate-limit-auth-rpm", &Config::RateLimitAuthRPM,
       "sustained per-IP request rate (RPM) for /v1/auth/* endpoints; 0 = package default (10)"},
      {"rate-limit-auth-burst", &Config::RateLimitAuthBurst,
       "per-IP burst budget for /v1/auth/* endpoints; clamped to >= 3 (default 3)"},
      {"waf-asn-db", &Config::WAFASNDBPath, "path to MaxMind GeoLite2 ASN .mmdb file"},
      {"waf-country-db", &Config::WAFCountryDBPath, "path to MaxMind GeoLite2 Country .mmdb file"},
      {"remote-ssh-enabled", &Config::RemoteSSHEnabled,
       "enable audited platform-initiated remote SSH sessions on this agent"},
      {"remote-ssh-allowed-users", &Config::RemoteSSHAllowedUsers,
       "comma-separated local OS users allowed for platform remote SSH; use * for non-root "
       "regular users and add root explicitly when needed"},
      {"remote-ssh-require-supervisor-approval", &Config::RemoteSSHRequireSupervisorApproval,
       "require a supervisor PIN or approval token before starting a remote SSH session "
       "(default true; only the coordinator enforces this)"},
      {"rate-limit", &Config::RelayRateLimit},
      {"rate-burst", &Config::RelayRateBurst},
      {"max-connections", &Config::RelayMaxConns},
      {"relay-state", &Config::RelayStatePath, "path to relay state file"},
      {"relay-reg-token", &Config::RelayRegToken, "token for relay registration", "_RELAY_TOKEN",
       true},
      {"relay-region", &Config::RelayRegion, "region for this relay"},
  };
  return specs;
}

using Value = std::variant<std::string, bool, int32_t, nanoseconds>;

// The last two rules both yield a bool but treat unknown words differently: kLimiterSwitch takes
// them as on, kOnOff refuses them with an error.
enum class Rule { kInt, kBool, kDuration, kLimiterSwitch, kOnOff };

// For the first three rules the type held in def must match the rule, because ParseEnvValue
// fetches it with std::get, which throws on a mismatch. The two switch rules settle an empty value
// themselves, as on.
struct ParseStep {
  const char* flag;
  Rule rule;
  Value def;
  const char* what;  // "parse <what>: %w"
};

// Non-text settings, in the order their environment values are parsed: the first bad one
// is the error reported.
std::vector<ParseStep> ParseSteps(std::string_view service) {
  // The whole numbers are spelled int32_t and the durations nanoseconds so that each lands in the
  // intended alternative of Value. One default depends on the service: remote SSH starts enabled
  // for "agent" and disabled elsewhere.
  return {
      {"mtu", Rule::kInt, int32_t{1433}, "mtu"},
      {"magic-dns-ttl", Rule::kInt, int32_t{30}, "magic dns ttl"},
      {"magic-dns-refresh", Rule::kInt, int32_t{30}, "magic dns refresh"},
      {"magic-dns-ipv6", Rule::kBool, false, "magic dns ipv6"},
      {"firewall-poll", Rule::kDuration, nanoseconds(10s), "firewall poll"},
      {"rate-limit-rpm", Rule::kInt, int32_t{0}, "rate limit rpm"},
      {"rate-limit-burst", Rule::kInt, int32_t{0}, "rate limit burst"},
      {"rate-limit-enabled", Rule::kLimiterSwitch, true, ""},
      {"trust-mesh-ca", Rule::kOnOff, true, "trust mesh ca"},
      {"auto-update", Rule::kOnOff, true, "auto update"},
      {"rate-limit-auth-rpm", Rule::kInt, int32_t{0}, "auth rate limit rpm"},
      {"rate-limit-auth-burst", Rule::kInt, int32_t{0}, "auth rate limit burst"},
      {"remote-ssh-enabled", Rule::kBool, service == "agent", "remote ssh enabled"},
      {"remote-ssh-require-supervisor-approval", Rule::kBool, true,
       "remote ssh require supervisor approval"},
      {"rate-limit", Rule::kInt, int32_t{1000}, "rate limit"},
      {"rate-burst", Rule::kInt, int32_t{200}, "rate burst"},
      {"max-connections", Rule::kInt, int32_t{10000}, "max connections"},
      {"queue", Rule::kInt, int32_t{0}, "queue"},
      {"zero-copy", Rule::kBool, false, "zero-copy"},
      {"insecure-http", Rule::kBool, false, "insecure http"},
      {"metrics-public", Rule::kBool, false, "metrics public"},
      {"exit-node", Rule::kBool, false, "exit node intent"},
      {"require-ca-kek", Rule::kBool, false, "require ca kek"},
      {"bootstrap-token-ttl", Rule::kDuration, nanoseconds(24h), "bootstrap token ttl"},
  };
}

// Turns one variable's text into a typed value. An empty text gives the default; a bad one gives
// an error naming the setting, so a bad MTU reads "parse mtu: " followed by the parser's message.
Result<Value> ParseEnvValue(const ParseStep& step, const std::string& raw) {
  auto wrap = [&](const Error& e) {
    return Error(std::string("parse ") + step.what + ": " + e.message());
  };
  switch (step.rule) {
    case Rule::kInt: {
      auto v = parseInt(raw, std::get<int32_t>(step.def));
      if (!v) return std::unexpected(wrap(v.error()));
      return Value(*v);
    }
    case Rule::kBool: {
      auto v = parseBool(raw, std::get<bool>(step.def));
      if (!v) return std::unexpected(wrap(v.error()));
      return Value(*v);
    }
    case Rule::kDuration: {
      auto v = parseDuration(raw, std::get<nanoseconds>(step.def));
      if (!v) return std::unexpected(wrap(v.error()));
      return Value(*v);
    }
    case Rule::kLimiterSwitch:
      if (base::TrimSpace(raw).empty()) return Value(true);
      // Compared as written, without trimming or case folding; this rule never returns an error.
      return Value(!(raw == "false" || raw == "0" || raw == "no"));
    case Rule::kOnOff: {
      std::string_view trimmed = base::TrimSpace(raw);
      // Folded after trimming, so " OFF " reads as off. The error message below quotes the trimmed
      // text in its original case.
      std::string word = base::FoldLower(trimmed);
      if (word.empty() || word == "on" || word == "yes" || word == "true" || word == "1")
        return Value(true);
      if (word == "off" || word == "no" || word == "false" || word == "0") return Value(false);
      return fail(std::string("parse ") + step.what + ": invalid value " + base::GoQuote(trimmed) +
                  " (want on/off/true/false/1/0/yes/no)");
    }
  }
  // Each rule returns inside the switch, so this line only gives the function a result for a value
  // outside the enum.
  return fail("unreachable");
}

// The name is built from service and flag: "agent" with "magic-dns-ttl" gives
// TAVELO_AGENT_MAGIC_DNS_TTL. A row with its own suffix skips the conversion, so "acme-http-addr"
// gives TAVELO_AGENT_ACME_HTTP. Such a suffix must bring its own leading underscore.
std::string EnvName(std::string_view service, const FlagSpec& spec) {
  std::string suffix;
  if (spec.env_suffix != nullptr) {
    suffix = spec.env_suffix;
  } else {
    suffix = "_" + base::ToUpperASCII(spec.flag);
    for (char& c : suffix)
      if (c == '-') c = '_';
  }
  return "TAVELO_" + base::ToUpperASCII(service) + suffix;
}

std::string HostName() {
  // Zeroed, and offered to gethostname one byte short, so the text is terminated even if a long
  // name is cut off without a terminator. A failed call yields an empty name.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Lexical clean-up of a slash-separated path ("//" and "." removed, ".." resolved).
std::string CleanPath(std::string_view p) {
  // Works on the text alone and never touches the disk, so symbolic links are not resolved.
  // "/a/./b//../c" becomes "/a/c", and an empty input becomes ".".
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view seg : base::Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real name can be cancelled by "..". In a relative path leading ones are kept, so
      // "../../x" stays as it is; in a rooted path they are dropped, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// An empty result means no usable folder and makes DefaultPath take its fallback. HOME is
// consulted only when XDG_CONFIG_HOME is empty; a relative XDG_CONFIG_HOME gives the empty result
// without trying HOME.
std::string UserConfigDir(const base::Environment& env) {
  std::string dir = env.Get("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = env.Get("HOME");
    if (home.empty()) return "";
    return home + "/.config";
  }
  if (dir[0] != '/') return "";  // a relative folder is not usable
  return dir;
}

// With HOME=/home/u and no XDG_CONFIG_HOME, the name "acme" gives "/home/u/.config/tavelo/acme".
// The fallback is returned untouched, and the names passed in this code are relative, so they land
// in the working directory.
std::string DefaultPath(const base::Environment& env, std::string_view name,
                        std::string_view fallback) {
  std::string dir = UserConfigDir(env);
  if (dir.empty()) return std::string(fallback);
  return CleanPath(dir + "/tavelo/" + std::string(name));
}

// The default of a text setting whose variable is empty.
std::string TextDefault(std::string_view service, std::string_view flag,
                        std::string_view default_addr, const base::Environment& env) {
  // Flags not named below default to empty text. Several answers depend on the service, so a new
  // service name gets the general branch of each test unless it is added here.
  const bool agent = service == "agent";
  if (flag == "listen") return std::string(default_addr);
  if (flag == "name") return agent ? HostName() : "";
  if (flag == "node-kind") return service == "ingress" ? "platform" : "peer";
  if (flag == "identity") {
    if (service == "coordinator")
      return "/var/lib/tavelo/coordinator/remote_ssh_mesh_identity.json";
    std::string path = defaultIdentityPath(env);
    if (service == "ingress") {
      // Puts the ingress identity beside the agent's under another file name:
      // "/home/u/.config/tavelo/tavelo_agent_identity.json" leads to
      // "/home/u/.config/tavelo/ingress_identity.json". When the path is a bare file name the
      // folder is ".", and the clean-up leaves "ingress_identity.json".
      size_t slash = path.rfind('/');
      std::string dir = slash == std::string::npos ? "." : CleanPath(path.substr(0, slash + 1));
      return CleanPath(dir + "/ingress_identity.json");
    }
    return path;
  }
  // Other services get an empty store path unless one is set by variable or flag.
  if (flag == "store") return service == "coordinator" ? defaultStorePath(env) : "";
  if (flag == "compatibility-report")
    return agent ? "/var/lib/tavelo/agent/install_compatibility.json" : "";
  if (flag == "quic-listen") {
    if (agent) return "0.0.0.0:4242";
    return service == "relay" ? "0.0.0.0:4243" : "";
  }
  if (flag == "magic-dns-addr") return agent ? "127.0.0.1:53" : "";
  if (flag == "magic-dns-domain") return agent ? "tavelo.mesh" : "";
  if (flag == "magic-dns-doh-addr") return agent ? "127.0.0.1:8853" : "";
  if (flag == "acme-cache") return defaultACMECachePath(env);
  if (flag == "acme-http-addr") return "0.0.0.0:80";
  if (flag == "firewall-mode") return "off";
  if (flag == "firewall-chain") return "TAVELO";
  if (flag == "firewall-state-dir") return "/var/lib/tavelo/firewall";
  if (flag == "relay-state") return "/var/lib/tavelo/relay.state";
  return "";
}

}  // namespace

// Only a truly empty text selects the default here and in the two functions below; blanks are
// passed on to the parser like other text.
Result<int32_t> parseInt(std::string_view value, int32_t def) {
  if (value.empty()) return def;
  return ParseDecimalInt(value);
}

Result<bool> parseBool(std::string_view value, bool def) {
  if (value.empty()) return def;
  return ParseBoolWord(value);
}

Result<nanoseconds> parseDuration(std::string_view value, nanoseconds def) {
  if (value.empty()) return def;
  return ParseDuration(value);
}

std::string defaultIdentityPath(const base::Environment& env) {
  return DefaultPath(env, "tavelo_agent_identity.json", "tavelo_agent_identity.json");
}
std::string defaultStorePath(const base::Environment& env) {
  // The fallback name carries the product prefix because it has no "tavelo" folder around it in
  // the working directory.
  return DefaultPath(env, "coordinator_store.json", "tavelo_coordinator_store.json");
}
std::string defaultACMECachePath(const base::Environment& env) {
  return DefaultPath(env, "acme", "tavelo_acme");
}

// Returns the first error met, whether from a variable or a flag. For the agent,
// TAVELO_AGENT_MTU=1400 with the mtu flag set to 1380 gives 1380, the variable alone gives 1400,
// and neither gives 1433. Text from the flag parser goes to parser_output and is not printed here.
Result<Config> Load(std::string_view service, std::string_view default_addr,
                    std::span<const std::string> args, const base::Environment& env,
                    std::string& parser_output) {
  const auto& specs = Flags();
  const bool agent = service == "agent";

  // 1. Every variable.
  std::map<std::string, std::string, std::less<>> raw;
  // Gives every flag an entry, empty when the environment supplies nothing, so the later lookups
  // find one for each row.
  for (const FlagSpec& spec : specs) raw[spec.flag] = env.Get(EnvName(service, spec));

  // 2 and 3. Defaults of text settings, then the non-text values in their fixed order.
  std::map<std::string, Value, std::less<>> defaults;
  for (const FlagSpec& spec : specs) {
    // Only text and list settings are handled in this pass. The others are skipped so that no raw
    // string is stored under a flag whose value must be typed by the next loop.
    if (!std::holds_alternative<std::string Config::*>(spec.member) &&
        !std::holds_alternative<std::vector<std::string> Config::*>(spec.member))
      continue;
    std::string v = raw[spec.flag];
    std::string_view flag = spec.flag;
    // Trimmed before the empty test, so a variable holding only spaces means the same as one that
    // is not set.
    if (flag == "trust-mesh-ca-users") v = std::string(base::TrimSpace(v));
    // Has a branch of its own because blank text counts as unset for the agent and becomes "*".
    // For other services the value stays as given, even when empty, and TextDefault is not asked.
    if (flag == "remote-ssh-allowed-users") {
      if (agent && base::TrimSpace(v).empty()) v = "*";
    } else if (v.empty()) {
      v = TextDefault(service, flag, default_addr, env);
    }
    defaults[spec.flag] = std::move(v);
  }
  // Follows the order of ParseSteps, not of the flag table, and stops at the first bad value. That
  // happens before the command line is read, so a malformed variable fails the load even when the
  // matching flag is given.
  for (const ParseStep& step : ParseSteps(service)) {
    auto v = ParseEnvValue(step, raw[step.flag]);
    if (!v) return std::unexpected(v.error());
    defaults[step.flag] = *v;
  }

  // 4 and 5. The flags with those defaults, then the command line.
  FlagSet flags{std::string(service)};
  for (const FlagSpec& spec : specs) {
    // Throws if neither loop above stored a value, which is how a typed row without a parse step
    // shows itself.
    const Value& def = defaults.at(spec.flag);
    // The type held in the default picks the kind of flag. List settings hold a plain string at
    // this stage and are therefore registered as text.
    if (auto* s = std::get_if<std::string>(&def)) {
      flags.String(spec.flag, *s, spec.help, spec.credential);
    } else if (auto* b = std::get_if<bool>(&def)) {
      flags.Bool(spec.flag, *b, spec.help);
    } else if (auto* i = std::get_if<int32_t>(&def)) {
      flags.Int(spec.flag, *i, spec.help);
    } else {
      flags.Duration(spec.flag, std::get<nanoseconds>(def), spec.help);
    }
  }
  // The listen address is checked after this step, not before, because a flag may have replaced
  // the default by then.
  if (auto parsed = flags.Parse(args, parser_output); !parsed)
    return std::unexpected(parsed.error().wrap("parse flags"));

  // 6 and 7.
  if (flags.GetString("listen").empty()) return fail("listen address is empty");
  // A member with no row in the table, such as NodeTokenRotationInterval, keeps the initial value
  // Config gives it.
  Config cfg;
  for (const FlagSpec& spec : specs) {
    // The getter has to fit the way the flag was registered, and both follow from the member's
    // type. The branches use if constexpr because an assignment such as a string to a bool member
    // would not compile.
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::string Config::*>) {
            cfg.*member = flags.GetString(spec.flag);
          } else if constexpr (std::is_same_v<M, bool Config::*>) {
            cfg.*member = flags.GetBool(spec.flag);
          } else if constexpr (std::is_same_v<M, int32_t Config::*>) {
            cfg.*member = flags.GetInt(spec.flag);
          } else if constexpr (std::is_same_v<M, nanoseconds Config::*>) {
            cfg.*member = flags.GetDuration(spec.flag);
          } else {
            // Splitting waits until now so that a list from a variable, a default or the command
            // line is cut up by the same rules.
            cfg.*member = base::ParseList(flags.GetString(spec.flag));
          }
        },
        spec.member);
  }
  // Done on the final value, so a kind from any source is normalised, the built-in "peer" and
  // "platform" included.
  cfg.NodeKind = NormalizeNodeKind(cfg.NodeKind);
  return cfg;
}

// Fixes the service to "agent", so the variables read are those starting with TAVELO_AGENT_.
Result<Config> LoadConfig(std::span<const std::string> args, const base::Environment& env) {
  std::string output;
  auto cfg = Load("agent", "0.0.0.0:8081", args, env, output);
  // Shown whether loading succeeded or failed, since the parser may have left text in either case;
  // the result is returned unchanged afterwards.
  if (!output.empty()) {
    // Written by length and not as a format string, so a percent sign in the text is printed as it
    // is.
    std::fwrite(output.data(), 1, output.size(), stderr);
    std::fflush(stderr);
  }
  return cfg;
}

}  // namespace tavelo::core
