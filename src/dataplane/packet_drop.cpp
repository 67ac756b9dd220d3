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
  std::optional<uint64_t> held = 0;
  if (log.limit) held = log.limit->Admit(event, log.peer);
  if (!held) return;
  const base::LogFields* fields = &drop.fields;
  base::LogFields counted;
  if (*held > 0) {
    counted = drop.fields;
    counted.push_back({"suppressed", *held});
    fields = &counted;
  }
  if (warn) {
    log.log->Warn(event, *fields);
  } else {
    log.log->Error(event, *fields);
  }
}

}  // namespace tavelo::dataplane
