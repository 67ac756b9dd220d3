// readTunLoop: the outbound packet path, one task reading every IP packet the host writes
// into the TUN device and sending it as one QUIC datagram through the hub. Start-up runs it
// once the device is up and ends the process ("tun_read_loop_stopped") when it returns an
// error.
#pragma once

#include <stop_token>

#include "access/acl_decision.h"
#include "base/log_limiter.h"
#include "base/logger.h"
#include "base/result.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/dataplane_stats.h"
#include "dataplane/packet_device.h"
#include "dataplane/peer_paths.h"
#include "dataplane/route_decider.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/wire/codec.h"

namespace tavelo::access {
class meshObservationReporter;
}

namespace tavelo::dataplane {

// The largest packet read: anything longer than the codec takes is refused there, never cut.
inline constexpr size_t kTunReadBufferSize = 65535;

// What the loop uses; all outlive it. Pointers may be null: no ACL store means no verdict,
// no flow reporter no observations, no statistics no counting, no logger no events, no
// end-to-end manager every packet dropped ("e2e_disabled").
struct TunLoopHandles {
  const Codec& codec;
  quicHub& hub;
  const RouteDecider& routes;
  PeerPaths& paths;
  const access::PacketVerdicts* acl = nullptr;
  access::meshObservationReporter* flows = nullptr;
  dataplaneStats* stats = nullptr;
  base::StructuredLogger* log = nullptr;
  E2EManager* e2e = nullptr;
  base::logLimiter* log_limit = nullptr;  // of the drop events; none: every drop is logged
};

// Runs until `ctx` is stopped (returns no error) or a read fails while it is not (counts a
// read error, logs "tun_read_error" and returns the error).
Result<void> readTunLoop(std::stop_token ctx, PacketDevice& tun, const TunLoopHandles& h);

}  // namespace tavelo::dataplane
