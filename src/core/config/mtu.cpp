/*
 * Derives packet sizes from the configured MTU and checks the settings that go with them. Without
 * QUIC the TUN and codec MTU both equal the configured one; with QUIC the TUN loses 153 bytes and
 * the codec 88. Both calculations start with the same range check and report errors, while the
 * start-up plan calls both and puts default values in place of their errors. The agent's rules
 * begin with the TUN calculation, then look at interfaces, certificates and the DNS address.
 */
#include "core/config/mtu.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/text.h"

namespace tavelo::core {
namespace {

Result<void> CheckRange(const Config& cfg) {
  if (cfg.MTU < minConfiguredMTU || cfg.MTU > maxConfiguredMTU) return fail("mtu is out of range");
  return {};
}

// The port of a UDP address: decimal (a sign allowed), or a service name from the
// services database; 0..65535.
Result<void> ResolvePort(std::string_view service) {
  // An address that ends in a bare colon, with no port text, is accepted.
  if (service.empty()) return {};
  std::string_view digits = service;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign also enters this branch: digits is empty while service is not, and it counts as
  // port 0.
  if (base::IsASCIIDigits(digits) || (digits.empty() && digits.size() < service.size())) {
    size_t first = digits.find_first_not_of('0');
    std::string_view sig = first == std::string_view::npos ? "0" : digits.substr(first);
    bool zero = sig == "0";
    // Leading zeros are already gone, so "0000080" is port 80. The length test must come before
    // std::stoi, which would throw on a number too large for int. "-0" passes, "-1" fails.
    if ((neg && !zero) || sig.size() > 5 || std::stoi(std::string(sig)) > 65535)
      return fail("address " + std::string(service) + ": invalid port");
    return {};
  }
  std::string name(service);
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  // The lookup can return 0 and still leave found null when no entry matches, so both are tested.
  if (getservbyname_r(name.c_str(), "udp", &result, buf, sizeof(buf), &found) != 0 ||
      found == nullptr)
    return fail("lookup udp/" + name + ": unknown port");
  return {};
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// A UDP address by the standard host:port rule; a host name is looked up through the
// system resolver.
Result<void> ResolveUDPAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  auto [host, port] = *hp;
  if (auto p = ResolvePort(port); !p) return p;
  // An empty host or a literal address is done here; only names reach the system resolver, which
  // may block.
  if (host.empty() || base::IPAddr::Parse(host)) return {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  // Takes ownership before rc is tested, so each return below frees the list; a null pointer skips
  // the deleter.
  std::unique_ptr<addrinfo, AddrInfoDeleter> ai(raw);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return fail("lookup " + name + ": " + why);
  }
  return {};
}

}  // namespace

bool UsesQUICTransport(const Config& cfg) {
  return !cfg.QUICListenAddr.empty() || !cfg.QUICPeerAddr.empty();
}

Result<int> EffectiveTunMTU(const Config& cfg) {
  if (auto r = CheckRange(cfg); !r) return std::unexpected(r.error());
  if (!UsesQUICTransport(cfg)) return cfg.MTU;
  int tun = cfg.MTU - TunOverheadBytes;
  // With QUIC the smallest setting that passes is 729, as 729 - 153 = 576.
  if (tun < minConfiguredMTU) return fail("mtu too small after quic overhead");
  return tun;
}

Result<int> EffectiveCodecMTU(const Config& cfg) {
  if (auto r = CheckRange(cfg); !r) return std::unexpected(r.error());
  int codec = UsesQUICTransport(cfg) ? cfg.MTU - CodecOverheadBytes : cfg.MTU;
  // Keeps room for at least one payload byte after the 2-byte frame overhead.
  if (codec <= DatagramFrameOverheadBytes) return fail("codec mtu too small after quic overhead");
  return codec;
}

Result<IPv6OverlaySupport> SupportsIPv6Overlay(const Config& cfg) {
  auto tun = EffectiveTunMTU(cfg);
  if (!tun) return std::unexpected(tun.error());
  return IPv6OverlaySupport{*tun >= IPv6MinimumMTU, *tun};
}

// With QUIC this is 1280 + 153 = 1433, equal to the default MTU, so the default setting just
// carries IPv6.
int RequiredConfiguredMTUForIPv6Overlay(const Config& cfg) {
  return UsesQUICTransport(cfg) ? IPv6MinimumMTU + TunOverheadBytes : IPv6MinimumMTU;
}

// Does no range check of its own: 1000 gives 1200 and 9000 gives 1452.
int QUICInitialPacketSize(const Config& cfg) {
  return std::clamp(cfg.MTU, quicMinInitialPacketSize, quicMaxPacketBufferSize);
}

DatagramMTUPlan PlanDatagramMTU(const Config& cfg, std::string_view mesh_ipv6) {
  DatagramMTUPlan plan;
  plan.tun_mtu = EffectiveTunMTU(cfg).value_or(DefaultConfiguredMTU - TunOverheadBytes);
  plan.codec_mtu = EffectiveCodecMTU(cfg).value_or(DefaultConfiguredMTU - CodecOverheadBytes);
  const bool quic = UsesQUICTransport(cfg);
  plan.datagram_ready = {{"tun_mtu", plan.tun_mtu},
                         {"codec_mtu", plan.codec_mtu},
                         {"max_payload", plan.codec_mtu - DatagramFrameOverheadBytes}};
  if (quic) {
    plan.datagram_ready.push_back({"underlay_mtu", cfg.MTU});
    plan.datagram_ready.push_back({"transport_overhead", CodecOverheadBytes});
    plan.datagram_ready.push_back(
        {"payload_overhead", DatagramFrameOverheadBytes + E2EOverheadBytes});
  }
  // An empty address means there is none, so no drop is recorded; a text of blanks goes on and is
  // recorded as dropped.
  if (mesh_ipv6.empty()) return plan;
  const std::string_view trimmed = base::TrimSpace(mesh_ipv6);
  if (trimmed.empty() || plan.tun_mtu < IPv6MinimumMTU) {
    plan.mesh_ipv6_dropped =
        base::LogFields{{"mesh_ipv6", std::string(mesh_ipv6)},
                        {"tun_mtu", plan.tun_mtu},
                        {"required_tun_mtu", IPv6MinimumMTU},
                        {"configured_mtu", cfg.MTU},
                        {"required_configured_mtu", RequiredConfiguredMTUForIPv6Overlay(cfg)}};
  } else {
    plan.mesh_ipv6 = std::string(trimmed);
  }
  return plan;
}

Result<void> validateAgentConfig(const Config& cfg) {
  if (auto tun = effectiveMTU(cfg); !tun) return std::unexpected(tun.error());
  if (!cfg.XDPACLInterface.empty() && cfg.XDPACLInterface == cfg.Interface)
    return fail("xdp acl interface conflicts with af_xdp interface");
  if (UsesQUICTransport(cfg) &&
      (cfg.MeshCACert.empty() || cfg.MeshCert.empty() || cfg.MeshKey.empty()) &&
      cfg.CoordinatorURL.empty())
    return fail(
        "quic requires mesh ca cert, mesh cert, and mesh key (or a coordinator URL to obtain "
        "them during enrollment)");
  // The TTL and refresh values are judged only when an address is set; without one they may hold
  // anything.
  if (!cfg.MagicDNSAddr.empty()) {
    if (auto r = ResolveUDPAddr(cfg.MagicDNSAddr); !r)
      return fail(r.error(), "magic dns addr invalid");
    if (cfg.MagicDNSTTL < 1) return fail("magic dns ttl is invalid");
    if (cfg.MagicDNSRefresh < 1) return fail("magic dns refresh is invalid");
  }
  return {};
}

Result<std::string> normalizeAgentRuntimeMode(std::string_view mode) {
  std::string m = base::FoldLower(base::TrimSpace(mode));
  if (m.empty() || m == "host") return std::string("host");
  return fail("agent runtime mode must be host");
}

Result<void> applyAgentRuntimeMode(Config& cfg, base::StructuredLogger* log) {
  auto mode = normalizeAgentRuntimeMode(cfg.AgentRuntimeMode);
  if (!mode) return std::unexpected(mode.error());
  // An empty or differently cased mode is stored as "host", so later readers meet one spelling. On
  // failure cfg is left unchanged.
  cfg.AgentRuntimeMode = *mode;
  if (log != nullptr) log->Info("agent_runtime_host_enabled", {{"mesh_dataplane", true}});
  return {};
}

}  // namespace tavelo::core
