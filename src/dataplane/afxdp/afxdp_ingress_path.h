// afxdpIngressPath: the AF_XDP consumer's receive handler, the inbound twin of the TUN read
// loop for frames taken off a physical interface: each IP packet is sent into the mesh
// under the direction "af_xdp_in". Start-up builds one and installs it on the consumer; it
// runs on the consumer's receive task, one frame at a time.
#pragma once

#include <stop_token>

#include "access/acl_decision.h"
#include "base/log_limiter.h"
#include "base/logger.h"
#include "base/result.h"
#include "dataplane/afxdp/consumer.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/dataplane_stats.h"
#include "dataplane/peer_paths.h"
#include "dataplane/route_decider.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/tun_read_loop.h"
#include "dataplane/wire/codec.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::access {
class meshObservationReporter;
}

namespace tavelo::dataplane::afxdp {

// What the path uses; all outlive it: the TUN read loop's handles (null pointers mean the
// same there) and the metrics, without which tavelo_af_xdp_drops_total is not counted.
struct IngressHandles {
  TunLoopHandles path;
  metrics::Metrics* metrics = nullptr;
};

class afxdpIngressPath {
 public:
  afxdpIngressPath(std::stop_token ctx, const IngressHandles& h) : ctx_(std::move(ctx)), h_(h) {}

  // One received frame. Dropped packets are counted (and logged where their event says
  // so); a failed frame encoding or send is also returned, for the consumer's error hook.
  Result<void> operator()(const ReceivedFrame& frame);

 private:
  std::stop_token ctx_;
  const IngressHandles& h_;
  PacketBuffer buf_;  // the packet in hand, copied out of the lent frame
};

}  // namespace tavelo::dataplane::afxdp
