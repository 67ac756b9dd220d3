// The AF_XDP ingress path. For each frame the consumer lends, in this order:
//
//   1. checkIP: a frame that is neither IPv4 nor IPv6 (ARP and the rest) is dropped and
//      counted, never read as IP nor logged;
//   2. copy the packet out of the lent frame into the path's one buffer, with headroom;
//   3. readHeaders: its addresses, protocol and ports, read once;
//   4. dropLocalScope: a multicast or link-local destination is no mesh traffic: counted,
//      never logged;
//   5. decideRoute: where it goes, or dropped by the route decision;
//   6. checkACL: the ACL verdict, unless the decision bypasses it; every verdict becomes a
//      flow observation ("af_xdp_in"), a denial drops the packet;
//   7. count its bytes (afxdp_rx_bytes);
//   8. seal: the end-to-end envelope for the route target, in place;
//   9. frame: the codec's length, in place;
//  10. send: on the target's connection from the peer router, or to every direct peer when
//      there is none; a direct connection that fails the send is closed.
//
// Each stage returns pass or a PacketDrop; every drop raises tavelo_af_xdp_drops_total and
// goes through recordDrop. A failed encoding or send is counted without its own event and
// returned, so the consumer's error hook logs it ("af_xdp_receive_error").
#include "dataplane/afxdp/afxdp_ingress_path.h"

#include "access/flow_reporter.h"
#include "base/net/packet_headers.h"
#include "dataplane/packet_drop.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane::afxdp {
namespace {

constexpr std::string_view kDirection = "af_xdp_in";

struct IngressPacket {
  PacketBuffer& buf;
  size_t length = 0;  // of the plain packet, before any layer
  base::ParsedPacket headers;
  dataplaneRouteDecision route;
};

// A stage's verdict with, for the failures the consumer's hook reports, the error to return.
struct Outcome {
  StageVerdict drop;
  std::optional<Error> returned;
};

Outcome Drop(DropReason r, base::LogFields f) { return {dropped(r, std::move(f)), std::nullopt}; }
Outcome DropReturning(DropReason r, Error e) { return {dropped(r, {}), std::move(e)}; }

class Ingress {
 public:
  Ingress(const std::stop_token& ctx, const TunLoopHandles& h) : ctx_(ctx), h_(h) {}

  Outcome Process(const ReceivedFrame& frame, IngressPacket& p) {
    if (!frame.ip) return Drop(DropReason::kAFXDPNotIP, {});
    p.buf.Assign(frame.bytes);
    p.length = frame.bytes.size();
    p.headers = base::parsePacket(p.buf.data());
    if (auto v = dropLocalScope(p.headers)) return {std::move(v), std::nullopt};
    if (auto v = decideRoute(p); v.drop) return v;
    if (auto v = checkACL(p); v.drop) return v;
    if (h_.stats) h_.stats->AddAFXDPRx(p.buf.size());
    if (auto v = seal(p); v.drop) return v;
    if (auto r = h_.codec.Encode(p.buf); !r)
      return DropReturning(DropReason::kDatagramEncodeError, r.error());
    return send(p);
  }

 private:
  Outcome decideRoute(IngressPacket& p) {
    auto d = h_.routes.ForTunPacket(p.headers);
    if (!d) return Drop(DropReason::kAFXDPRouteError, {{"error", d.error()}});
    p.route = *d;
    if (p.route.Drop) {
      return Drop(DropReason::kAFXDPRouteDrop, {{"source_ip", p.route.SourceIP.ToString()},
                                                {"dest_ip", p.route.DestIP.ToString()},
                                                {"reason", p.route.Reason}});
    }
    return {};
  }

  Outcome checkACL(IngressPacket& p) {
    if (p.route.BypassACL || !h_.acl) return {};  // bypassing packets are not observed
    auto verdict = h_.acl->Evaluate(p.headers);
    if (h_.flows) h_.flows->Report(ctx_, kDirection, p.headers, verdict);
    if (verdict.Allowed) return {};
    return Drop(DropReason::kACLDenied, access::aclLogFields(kDirection, p.headers, verdict));
  }

  Outcome seal(IngressPacket& p) {
    if (!h_.e2e) return Drop(DropReason::kE2EDisabled, {{"direction", kDirection}});
    if (auto r = h_.e2e->EncryptPacket(p.buf, p.route.TargetIP); !r) {
      return Drop(DropReason::kE2EEncryptError, {{"error", r.error()},
                                                 {"source_ip", p.route.SourceIP.ToString()},
                                                 {"dest_ip", p.route.DestIP.ToString()},
                                                 {"route_target", p.route.TargetIP.ToString()},
                                                 {"route_reason", p.route.Reason}});
    }
    return {};
  }

  Outcome send(IngressPacket& p) {
    PeerPaths& paths = h_.paths;
    const base::IPAddr& target = p.route.TargetIP;
    auto resolved = paths.ResolveConn(target);
    if (!resolved.conn) {
      paths.RecordUnreachable(target, "no_route");
      if (auto r = h_.hub.Broadcast(p.buf.data()); !r)
        return DropReturning(DropReason::kQuicSendError, r.error());
      return {};
    }
    if (resolved.is_relay && resolved.peer_id.empty()) {
      return Drop(DropReason::kRelayTargetMissing, {{"dest_ip", p.route.DestIP.ToString()},
                                                    {"route_target", target.ToString()},
                                                    {"route_reason", p.route.Reason}});
    }
    auto sent = h_.hub.SendToConn(resolved.conn, p.buf, resolved.peer_id, /*flush=*/true);
    if (!sent) {
      if (!resolved.is_relay) {
        paths.MarkDirectFailed(target);
        h_.hub.CloseAndRemove(resolved.conn, "direct_send_failed");
        paths.SyncRoutes(h_.hub);
      }
      return DropReturning(DropReason::kQuicSendError, sent.error());
    }
    paths.RecordOutbound(target, resolved.is_relay, p.length);
    return {};
  }

  const std::stop_token& ctx_;
  const TunLoopHandles& h_;
};

}  // namespace

Result<void> afxdpIngressPath::operator()(const ReceivedFrame& frame) {
  Ingress in(ctx_, h_.path);
  IngressPacket p{buf_, 0, {}, {}};
  Outcome out = in.Process(frame, p);
  if (!out.drop) return {};
  if (h_.metrics) h_.metrics->AFXDPDroppedTotal->Inc();
  if (out.returned) {
    if (h_.path.stats) h_.path.stats->AddDrop(out.drop->reason);
    return std::unexpected(*out.returned);
  }
  recordDrop(h_.path.stats, {h_.path.log, h_.path.log_limit, {}}, *out.drop);
  return {};
}

}  // namespace tavelo::dataplane::afxdp
