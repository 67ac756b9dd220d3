// How the configured MTU becomes the TUN MTU, the datagram codec MTU and the initial QUIC
// packet size, when the mesh IPv6 overlay fits, and the agent's own settings rules beyond
// the form checks (MTU after overhead, interface conflict, QUIC certificates, mesh DNS)
// plus the runtime-mode rule. Start-up applies them after loading and validation; the data
// plane and the capability report read the MTU values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "core/config/config.h"

namespace tavelo::core {

inline constexpr int minConfiguredMTU = 576;
inline constexpr int maxConfiguredMTU = 9000;
inline constexpr int DefaultConfiguredMTU = 1433;
inline constexpr int QUICOverheadBytes = 60;
inline constexpr int HybridOverheadBytes = 28;
inline constexpr int DatagramFrameOverheadBytes = 2;
inline constexpr int E2EOverheadBytes = 63;
inline constexpr int IPv6MinimumMTU = 1280;
inline constexpr int quicMaxPacketBufferSize = 1452;
inline constexpr int quicMinInitialPacketSize = 1200;
// QUIC framing, hybrid sealing, the datagram length prefix and the end-to-end envelope.
inline constexpr int TunOverheadBytes =
    QUICOverheadBytes + HybridOverheadBytes + DatagramFrameOverheadBytes + E2EOverheadBytes;
inline constexpr int CodecOverheadBytes = QUICOverheadBytes + HybridOverheadBytes;

bool UsesQUICTransport(const Config& cfg);
Result<int> EffectiveTunMTU(const Config& cfg);
Result<int> EffectiveCodecMTU(const Config& cfg);
// The TUN MTU as the agent rules compute it (the same as EffectiveTunMTU).
inline Result<int> effectiveMTU(const Config& cfg) { return EffectiveTunMTU(cfg); }

struct IPv6OverlaySupport {
  bool supported = false;
  int tun_mtu = 0;
};
// On a range failure: the error (callers wanting the Go-style triple read it as false, 0).
Result<IPv6OverlaySupport> SupportsIPv6Overlay(const Config& cfg);
int RequiredConfiguredMTUForIPv6Overlay(const Config& cfg);
int QUICInitialPacketSize(const Config& cfg);

// What start-up makes of the MTU setting before it builds the codec and the TUN device: the
// two MTUs, the fields of its "datagram_ready" line, and the mesh IPv6 address every later
// step uses, which is dropped (with the fields of "mesh_ipv6_disabled_low_mtu") when it is
// blank or the TUN MTU cannot carry IPv6.
struct DatagramMTUPlan {
  int tun_mtu = 0;
  int codec_mtu = 0;
  base::LogFields datagram_ready;
  std::string mesh_ipv6;  // trimmed; empty when there is none or it was dropped
  std::optional<base::LogFields> mesh_ipv6_dropped;
};
// `mesh_ipv6` is the identity's address. Validation has refused every MTU the two Effective
// functions reject; should one slip through, the default MTU's values stand in.
DatagramMTUPlan PlanDatagramMTU(const Config& cfg, std::string_view mesh_ipv6);

// The agent's rules, in order; the first failure is returned. Resolves MagicDNSAddr.
Result<void> validateAgentConfig(const Config& cfg);

// "host" for "", "host" in any case and blanks around it; anything else fails.
Result<std::string> normalizeAgentRuntimeMode(std::string_view mode);
// Writes the normalised mode back and logs "agent_runtime_host_enabled" when a logger is
// given.
Result<void> applyAgentRuntimeMode(Config& cfg, base::StructuredLogger* log);

}  // namespace tavelo::core
