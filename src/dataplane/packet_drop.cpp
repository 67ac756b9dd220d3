/*
 * Counts a lost packet, then picks whether and at which level its event is logged.
 */
#include "dataplane/packet_drop.h"

namespace tavelo::dataplane {

void recordDrop(dataplaneStats* stats, const DropLog& log, const PacketDrop& drop) {
  // Counted before any return, so reasons that are not logged still show in the statistics.
  if (stats) stats->AddDrop(drop.reason);
  if (!log.log) return;
  bool warn = false;
  switch (drop.reason) {
    case DropReason::kRelayDuplicate:
    case DropReason::kAFXDPNotIP:
    case DropReason::kLocalScopeDest:
      return;
    case DropReason::kTunRouteDrop:
    case DropReason::kAFXDPRouteDrop:
      warn = true;
      break;
    default:
      break;
  }
  // Views a string literal, so the copy captured below cannot dangle.
  const std::string_view event = dropReasonName(drop.reason);
  base::AdmitLine(
      log.limit, event, log.peer, [&] { return drop.fields; },
      [l = log.log, event, warn](const base::LogFields& f) {
        if (warn) {
          l->Warn(event, f);
        } else {
          l->Error(event, f);
        }
      });
}

}  // namespace tavelo::dataplane
