/*
 * Decides from text and numbers alone whether a loaded settings record is usable for one named
 * service. Validate walks the record top to bottom, hands address and URL fields to the small
 * predicates above it, and collects a message for each rule broken. The service name selects which
 * rules apply, so a record that passes for one service can fail for another. Messages leave in the
 * order the checks stand, which makes moving a check a visible change. The predicates hold no
 * state and can be called on their own.
 */
#include "core/config/config_validation.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/url.h"
#include "base/text.h"

namespace tavelo::core {

// Looks at the first and last colon only. "[::1]:53" passes because its first colon is at index 1
// and "53" follows the last one, while ":8081" and the unbracketed "::1:53" fail because their
// first colon is at index 0.
bool isValidAddr(std::string_view s) {
  size_t first = s.find(':');
  // The missing-colon test must come before the port is cut out: rfind would give npos, npos + 1
  // wraps to 0, and a bare "8081" would then be taken whole as a port.
  if (s.empty() || first == std::string_view::npos || first == 0) return false;
  return base::IsASCIIDigits(s.substr(s.rfind(':') + 1));
}

bool isValidURL(std::string_view s) {
  if (s.empty()) return false;
  auto u = base::ParseURL(s);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  if (base::TrimSpace(u->host).empty()) return false;
  std::string port = u->Port();
  if (port.empty()) return true;
  // Bounds the length before std::stoi, which throws on a number too large for int. Five digits
  // still allow "65536", which the range test below turns down.
  if (port.size() > 5) return false;
  int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

// Spaces around the whole text and around either half are tolerated. A port is required: a bare
// host is refused, not given a default.
bool isValidDNSUpstream(std::string_view s) {
  auto hp = base::SplitHostPort(base::TrimSpace(s));
  if (!hp) return false;
  return !base::TrimSpace(hp->first).empty() && base::IsASCIIDigits(base::TrimSpace(hp->second));
}

// Compares text and parses literals without resolving names, so a host name other than "localhost"
// is refused even if it would resolve to loopback. Spaces go first so that brackets are at the
// ends when they are trimmed.
bool isLoopbackDNSHost(std::string_view host) {
  std::string_view h = base::TrimBrackets(base::TrimSpace(host));
  if (base::EqualFoldASCII(h, "localhost")) return true;
  auto ip = base::IPAddr::Parse(h);
  return ip && ip->IsLoopback();
}

bool isLoopbackAddr(std::string_view addr) {
  // A text the standard rule refuses ("::1:53") is read by its last colon; the host check
  // trims any brackets that leaves.
  auto hp = base::SplitHostPort(addr);
  if (!hp) hp = base::SplitHostPort(addr, base::HostPortRule::kLastColon);
  return hp && isLoopbackDNSHost(hp->first);
}

Result<void> Validate(const Config& c, std::string_view service) {
  // Failures are gathered here instead of returned at once; later checks therefore run even when
  // earlier ones failed and must not assume that earlier fields are valid.
  std::vector<std::string> errs;
  auto add = [&](std::string msg) { errs.push_back(std::move(msg)); };
  const bool coordinator = service == "coordinator";
  const bool relay = service == "relay";
  const bool dashboard = service == "dashboard";

  if (c.ListenAddr.empty()) add("listen address is required");
  if (!c.ListenAddr.empty() && !isValidAddr(c.ListenAddr))
    add("invalid listen address: " + c.ListenAddr);
  if ((service == "agent" || service == "ingress" || dashboard) && c.CoordinatorURL.empty())
    add(
        fmt::format("{} requires coordinator URL (set via --coordinator-url or "
                    "TAVELO_{}_COORDINATOR_URL)",
                    service, base::ToUpperASCII(service)));
  // A URL can carry a password: it is echoed without its user info.
  if (!coordinator && !c.CoordinatorURL.empty() && !isValidURL(c.CoordinatorURL))
    add("invalid coordinator URL format: " + base::RedactURLUserinfo(c.CoordinatorURL) +
        " (must be http:// or https:// with valid host)");
  // Both ends are allowed. The check applies to all services, and a record left at its initial MTU
  // of 0 fails it.
  if (c.MTU < 576 || c.MTU > 9000)
    add(fmt::format("MTU must be between 576 and 9000, got {}", c.MTU));
  if (!c.QUICListenAddr.empty() && !isValidAddr(c.QUICListenAddr))
    add("invalid QUIC listen address: " + c.QUICListenAddr);
  if (!c.QUICPublicAddr.empty() && !isValidAddr(c.QUICPublicAddr))
    add("invalid QUIC public address: " + c.QUICPublicAddr);
  // True when exactly one of the two is empty; both set or both empty pass.
  if (c.TLSCert.empty() != c.TLSKey.empty())
    add("both tls-cert and tls-key must be provided together");
  // Split into two checks so the message names the missing half. Other services may hold the
  // certificate without the key.
  if (coordinator && !c.MeshCACert.empty() && c.MeshCAKey.empty())
    add("mesh-ca-key is required when mesh-ca-cert is provided");
  if (coordinator && !c.MeshCAKey.empty() && c.MeshCACert.empty())
    add("mesh-ca-cert is required when mesh-ca-key is provided");
  // Empty means unset and passes. The match is exact, so "IPTables" is refused, unlike the runtime
  // mode check below, which ignores case.
  if (!c.FirewallMode.empty() && c.FirewallMode != "off" && c.FirewallMode != "iptables" &&
      c.FirewallMode != "nftables")
    add("invalid firewall mode: " + c.FirewallMode + " (must be off, iptables, or nftables)");
  // The relay needs at least 1 for these three limits, whereas the coordinator checks after them
  // also accept 0.
  if (relay && c.RelayRateLimit < 1) add("relay rate limit must be positive");
  if (relay && c.RelayRateBurst < 1) add("relay rate burst must be positive");
  if (relay && c.RelayMaxConns < 1) add("relay max connections must be at least 1");
  if (coordinator && c.RelayRateLimit < 0) add("rate limit cannot be negative");
  if (coordinator && c.RelayRateBurst < 0) add("rate burst cannot be negative");
  if (coordinator && c.RelayMaxConns < 0) add("max connections cannot be negative");
  if (c.BootstrapTokenTTL.count() < 0) add("bootstrap token TTL cannot be negative");
  if (c.FirewallPoll.count() < 0) add("firewall poll interval cannot be negative");
  if (!c.QUICPeerAddr.empty() && !isValidAddr(c.QUICPeerAddr))
    add("invalid QUIC peer address: " + c.QUICPeerAddr);
  // An ID made only of spaces counts as missing. The reverse case, an ID without an address, is
  // accepted.
  if (!c.QUICPeerAddr.empty() && base::TrimSpace(c.QUICPeerID).empty())
    add("QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the "
        "expected peer node ID (Finding 3 deep audit). Set QUICPeerID or migrate to dynamic "
        "peer discovery.");
  if (!c.MagicDNSAddr.empty() && !isValidAddr(c.MagicDNSAddr))
    add("invalid MagicDNS address: " + c.MagicDNSAddr);
  if (std::string_view doh = base::TrimSpace(c.MagicDNSDoHAddr); !doh.empty()) {
    auto hp = base::SplitHostPort(doh);
    if (!hp || base::TrimSpace(hp->second).empty() || !isLoopbackDNSHost(hp->first))
      add("invalid MagicDNS DoH address: " + c.MagicDNSDoHAddr +
          " (must be loopback host:port, e.g. 127.0.0.1:8853)");
  }
  if (!base::TrimSpace(c.MagicDNSUpstreams).empty()) {
    for (std::string_view item : base::Split(c.MagicDNSUpstreams, ',')) {
      item = base::TrimSpace(item);
      if (item.empty()) continue;
      if (!isValidDNSUpstream(item))
        add("invalid MagicDNS upstream: " + std::string(item) + " (must be host:port)");
    }
  }
  if (!c.ACMEHTTPAddr.empty() && !isValidAddr(c.ACMEHTTPAddr))
    add("invalid ACME HTTP address: " + c.ACMEHTTPAddr);
  if (!c.ManagementHTTPSListen.empty() && !isValidAddr(c.ManagementHTTPSListen))
    add("invalid management HTTPS address: " + c.ManagementHTTPSListen);
  if (!c.ManagementHTTPRedirectListen.empty() && !isValidAddr(c.ManagementHTTPRedirectListen))
    add("invalid management HTTP address: " + c.ManagementHTTPRedirectListen);
  if (c.RateLimitRPM < 0) add(fmt::format("rate limit RPM cannot be negative: {}", c.RateLimitRPM));
  if (c.RateLimitBurst < 0)
    add(fmt::format("rate limit burst cannot be negative: {}", c.RateLimitBurst));
  if (c.RateLimitAuthRPM < 0)
    add(fmt::format("auth rate limit RPM cannot be negative: {}", c.RateLimitAuthRPM));
  if (c.RateLimitAuthBurst < 0)
    add(fmt::format("auth rate limit burst cannot be negative: {}", c.RateLimitAuthBurst));
  // Runs for the dashboard too, so domains without an email there give two messages: this one and
  // the refusal of ACME further down.
  if (!c.ACMEDomains.empty() && c.ACMEEmail.empty())
    add("ACME email is required when ACME domains are specified");
  // The fallback in isLoopbackAddr matters here: "::1:53" counts as loopback, so it draws only the
  // invalid listen address message from above.
  if (dashboard && !isLoopbackAddr(c.ListenAddr))
    add("dashboard must bind to a loopback address; publish it through tavelo-ingress");
  if (dashboard && (!c.ManagementHTTPSListen.empty() || !c.ManagementHTTPRedirectListen.empty() ||
                    !c.ManagementPublicHost.empty()))
    add("dashboard native management gateway has been removed; publish dashboard through "
        "tavelo-ingress");
  if (dashboard && (!c.ACMEDomains.empty() || !c.ACMEEmail.empty()))
    add("dashboard ACME is not supported; TLS must terminate at tavelo-ingress");
  // Together with the negative check above, this keeps the value between 0 and 168 hours; exactly
  // 168h passes.
  if (c.BootstrapTokenTTL > std::chrono::hours(168))
    add("bootstrap token TTL should not exceed 7 days (168h)");
  // Only the presence of a path is tested, not whether a file exists there.
  if (service == "agent" && c.EnrollmentToken.empty() && c.IdentityPath.empty())
    add("agent requires either enrollment token or existing identity");
  // " Host " passes after trimming and folding, and empty text passes as unset, but text of spaces
  // only is not empty, trims to nothing and fails.
  if (service == "agent" && !c.AgentRuntimeMode.empty() &&
      base::FoldLower(base::TrimSpace(c.AgentRuntimeMode)) != "host")
    add("agent runtime mode must be host");

  // Success is an empty result. Two failures would give three lines: the heading, then one line
  // for each message.
  if (errs.empty()) return {};
  std::string text = "configuration validation failed:";
  for (const std::string& e : errs) text += "\n  - " + e;
  return fail(std::move(text));
}

}  // namespace tavelo::core
