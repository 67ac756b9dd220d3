#include "dataplane/packet_drop.h"

namespace tavelo::dataplane {

void recordDrop(dataplaneStats* stats, base::StructuredLogger* log, const PacketDrop& drop) {
  if (stats) stats->AddDrop(drop.reason);
  if (!log) return;
  switch (drop.reason) {
    case DropReason::kRelayDuplicate:
    case DropReason::kAFXDPNotIP:
    case DropReason::kLocalScopeDest:
      return;
    case DropReason::kTunRouteDrop:
    case DropReason::kAFXDPRouteDrop:
      log->Warn(dropReasonName(drop.reason), drop.fields);
      return;
    default:
      log->Error(dropReasonName(drop.reason), drop.fields);
  }
}

}  // namespace tavelo::dataplane
