#include "dataplane/packet_drop.h"

namespace tavelo::dataplane {

void recordDrop(dataplaneStats* stats, const DropLog& log, const PacketDrop& drop) {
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
  const std::string_view event = dropReasonName(drop.reason);
  auto fields = base::AdmitLine(log.limit, event, log.peer, [&] { return drop.fields; });
  if (!fields) return;
  if (warn) {
    log.log->Warn(event, *fields);
  } else {
    log.log->Error(event, *fields);
  }
}

}  // namespace tavelo::dataplane
