// The one place where the packet paths lose a packet: each stage of the TUN read loop and of
// the connection receive path returns either pass or a PacketDrop, and recordDrop counts it
// in the data-plane statistics and writes its event.
#pragma once

#include <optional>
#include <string_view>

#include "base/log_limiter.h"
#include "base/logger.h"
#include "base/net/packet_headers.h"
#include "dataplane/dataplane_stats.h"

namespace tavelo::dataplane {

struct PacketDrop {
  DropReason reason;
  base::LogFields fields;  // of the event named after the reason
};

// What a stage returns: none to pass the packet on.
using StageVerdict = std::optional<PacketDrop>;

inline StageVerdict dropped(DropReason reason, base::LogFields fields) {
  return PacketDrop{reason, std::move(fields)};
}

// Multicast and link-local destinations never leave the host's link, so they are no mesh
// traffic: the kernel sends router solicitations and the like at every link-up, and the
// outbound paths drop them before the route decision.
// Multicast is 224.0.0.0/4 and ff00::/8, link-local 169.254.0.0/16 and fe80::/10.
inline StageVerdict dropLocalScope(const base::ParsedPacket& headers) {
  const base::IPAddr dst = headers.dst.Unmap();
  const auto& b = dst.bytes();
  const bool local_scope =
      dst.Is4() ? (b[0] & 0xf0) == 0xe0 || (b[0] == 169 && b[1] == 254)
                : dst.Is6() && (b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80));
  if (local_scope) return PacketDrop{DropReason::kLocalScopeDest, {}};
  return {};
}

// Where a path's drop events go: its logger (none: no events) and, when given, the limiter
// that lets one line per reason and peer a second through, so that a flood of bad packets
// is counted in full but logged in a few lines; a line after held-back ones says how many
// ("suppressed"). `peer` is the connection's remote address, empty for the host's packets.
struct DropLog {
  base::StructuredLogger* log = nullptr;
  base::logLimiter* limit = nullptr;
  std::string_view peer;
};

// Counts the drop and logs it: the route decisions' drops ("tun_packet_dropped",
// "af_xdp_packet_dropped") at warn, a relayed duplicate, a non-IP AF_XDP frame and a
// multicast or link-local destination not at all, every other reason at error.
void recordDrop(dataplaneStats* stats, const DropLog& log, const PacketDrop& drop);

}  // namespace tavelo::dataplane
