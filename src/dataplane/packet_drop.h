// The one place where the packet paths lose a packet: each stage of the TUN read loop and of
// the connection receive path returns either pass or a PacketDrop, and recordDrop counts it
// in the data-plane statistics and writes its event.
#pragma once

#include <optional>

#include "base/logger.h"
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

// Counts the drop and logs it: the route decisions' drops ("tun_packet_dropped",
// "af_xdp_packet_dropped") at warn, a relayed duplicate and a non-IP AF_XDP frame not at all,
// every other reason at error.
void recordDrop(dataplaneStats* stats, base::StructuredLogger* log, const PacketDrop& drop);

}  // namespace tavelo::dataplane
