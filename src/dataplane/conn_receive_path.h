// handleQuicConn: the inbound packet path, one task per QUIC connection (accepted by the
// server, dialled to a peer, or dialled to a relay). It checks the peer's certificate name,
// runs the hybrid handshake, starts the stream task, then undoes each datagram's layers,
// checks the sender and the ACL, and writes the packet to the TUN device and, when AF_XDP
// runs, out on its interface. The caller has
// registered the connection in the hub; the task removes it when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "access/acl_decision.h"
#include "base/log_limiter.h"
#include "base/logger.h"
#include "dataplane/afxdp/consumer.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/quic_server.h"
#include "dataplane/dataplane_stats.h"
#include "dataplane/dedup_window.h"
#include "dataplane/packet_device.h"
#include "dataplane/peer_paths.h"
#include "dataplane/route_decider.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/seal/hybrid_session.h"
#include "dataplane/wire/codec.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::access {
class meshObservationReporter;
}

namespace tavelo::dataplane {

// What every connection task uses; all outlive the tasks. Pointers may be null: no TUN
// device (and no AF_XDP consumer) means packets are counted and discarded, no ACL store no verdict,
// no flow reporter no observations, no metrics, statistics or logger nothing counted or written
// there, no end-to-end manager every datagram dropped ("e2e_disabled").
struct ConnTaskHandles {
  quicHub& hub;
  const Codec& codec;
  const RouteDecider& routes;
  PeerPaths& paths;
  dedupWindow& dedup;  // of every relay connection's task
  PacketDevice* tun = nullptr;
  const access::PacketVerdicts* acl = nullptr;
  access::meshObservationReporter* flows = nullptr;
  dataplaneStats* stats = nullptr;
  base::StructuredLogger* log = nullptr;
  E2EManager* e2e = nullptr;
  metrics::Metrics* metrics = nullptr;  // tavelo_quic_datagrams_in_total
  // Starts the task that accepts the peer's streams; empty: none.
  std::function<void(std::stop_token, QuicConnPtr)> start_streams;
  std::chrono::nanoseconds handshake_timeout = hybrid::kHandshakeTimeout;
  afxdp::Consumer* afxdp = nullptr;       // also gets every packet delivered to the host
  base::logLimiter* log_limit = nullptr;  // of the drop events; none: every drop is logged
};

// Runs the connection until its datagrams end. `last_receive`, when given, holds the time
// of the last datagram in nanoseconds since the Unix epoch (the relay manager's cell).
void handleQuicConn(std::stop_token ctx, const ConnTaskHandles& h, QuicConnPtr conn,
                    bool use_hybrid, bool is_server, std::atomic<int64_t>* last_receive = nullptr);

// handleQuicConn bound to `h`, in the shape the QUIC server and the dialler start.
QuicConnTask quicConnTask(ConnTaskHandles h);

}  // namespace tavelo::dataplane
