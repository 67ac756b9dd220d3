// The TUN read loop. For each packet, in this order:
//
//   1. stop check: an ended context ends the loop without error;
//   2. read one packet from the device into the loop's one buffer, waiting for it; after a
//      packet, take the next one already waiting without a wait, up to kTunBatch in a row
//      (a failure while the context lives ends the loop with the error);
//   3. count its bytes (tun_rx_bytes);
//   4. readHeaders: its addresses, protocol and ports, read once: the stages below take
//      them, never the bytes;
//   5. dropLocalScope: a multicast or link-local destination is no mesh traffic: counted,
//      never logged;
//   6. decideRoute: where it goes, or dropped by the route decision;
//   7. checkACL: the ACL verdict, unless the decision bypasses it; every verdict becomes a
//      flow observation, a denial drops the packet;
//   8. seal: the end-to-end envelope for the route target, in place;
//   9. frame: the codec's length, in place;
//  10. send: on the target's connection from the peer router (the hub adds the relay
//      envelope or the hybrid seal in place), or to every direct peer when there is none;
//      a direct connection that fails the send is closed, unless the refusal was only its
//      full queue (congestion), which costs just the packet;
//  11. flush: once no packet is waiting (or the batch is full), every connection that
//      queued one writes them out together.
//
// Each stage returns pass or a PacketDrop, which recordDrop counts and logs. Addresses stay
// bytes all the way; only a log line prints them.
#include "dataplane/tun_read_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "access/flow_reporter.h"
#include "dataplane/packet_drop.h"

namespace tavelo::dataplane {
namespace {

// Packets taken in a row before the connections flush: enough to fill a send batch.
constexpr int kTunBatch = 64;

// One packet on its way out.
struct OutboundPacket {
  PacketBuffer& buf;
  size_t length = 0;  // of the host's packet, before any layer
  base::ParsedPacket headers;
  dataplaneRouteDecision route;
};

base::LogFields RouteFields(const dataplaneRouteDecision& r) {
  return {{"source_ip", r.SourceIP.ToString()},
          {"dest_ip", r.DestIP.ToString()},
          {"route_target", r.TargetIP.ToString()},
          {"route_reason", r.Reason}};
}

class TunLoop {
 public:
  TunLoop(std::stop_token ctx, PacketDevice& tun, const TunLoopHandles& h)
      : ctx_(std::move(ctx)), tun_(tun), h_(h) {}

  Result<void> Run() {
    PacketBuffer buf(kTunReadBufferSize);
    for (;;) {
      if (ctx_.stop_requested()) return {};
      for (int i = 0; i < kTunBatch; ++i) {
        buf.Reset();
        auto span = buf.Tail().first(kTunReadBufferSize);
        auto n = i == 0 ? tun_.Read(span) : tun_.ReadWaiting(span);
        if (!n) {
          flush();
          return readFailed(n.error());
        }
        if (*n == 0) break;  // nothing more waiting
        buf.Commit(*n);
        if (h_.stats) h_.stats->AddTunRx(*n);
        OutboundPacket p{buf, *n, {}, {}};
        if (auto drop = Process(p)) recordDrop(h_.stats, {h_.log, h_.log_limit, {}}, *drop);
      }
      flush();
    }
  }

 private:
  Result<void> readFailed(const Error& err) {
    if (ctx_.stop_requested()) return {};
    if (h_.stats) h_.stats->AddTunReadError();
    if (h_.log) h_.log->Error("tun_read_error", {{"error", err}, {"tun_name", tun_.Name()}});
    return std::unexpected(err);
  }

  void flush() {
    for (auto& conn : unflushed_) conn->Flush();
    unflushed_.clear();
  }

  StageVerdict Process(OutboundPacket& p) {
    readHeaders(p);
    if (auto v = dropLocalScope(p.headers)) return v;
    if (auto v = decideRoute(p)) return v;
    if (auto v = checkACL(p)) return v;
    if (auto v = seal(p)) return v;
    if (auto v = frame(p)) return v;
    return send(p);
  }

  void readHeaders(OutboundPacket& p) { p.headers = base::parsePacket(p.buf.data()); }

  StageVerdict decideRoute(OutboundPacket& p) {
    auto d = h_.routes.ForTunPacket(p.headers);
    if (!d) {
      return dropped(DropReason::kTunRouteError, {{"error", d.error()}, {"tun_name", tun_.Name()}});
    }
    p.route = *d;
    if (p.route.Drop) {
      return dropped(DropReason::kTunRouteDrop, {{"source_ip", p.route.SourceIP.ToString()},
                                                 {"dest_ip", p.route.DestIP.ToString()},
                                                 {"reason", p.route.Reason}});
    }
    return {};
  }

  StageVerdict checkACL(OutboundPacket& p) {
    if (p.route.BypassACL || !h_.acl) return {};  // bypassing packets are not observed
    auto verdict = h_.acl->Evaluate(p.headers);
    if (verdict.Allowed) {
      if (h_.flows) h_.flows->Report(ctx_, "tun_in", p.headers, verdict);
      return {};
    }
    auto fields = access::aclLogFields("tun_in", p.headers, verdict);
    if (h_.flows) h_.flows->Report(ctx_, "tun_in", p.headers, verdict);
    return dropped(DropReason::kACLDenied, std::move(fields));
  }

  StageVerdict seal(OutboundPacket& p) {
    if (!h_.e2e) return dropped(DropReason::kE2EDisabled, {{"direction", "tun_in"}});
    if (auto r = h_.e2e->EncryptPacket(p.buf, p.route.TargetIP); !r) {
      auto f = RouteFields(p.route);
      f.insert(f.begin(), {"error", r.error()});
      return dropped(DropReason::kE2EEncryptError, std::move(f));
    }
    return {};
  }

  StageVerdict frame(OutboundPacket& p) {
    if (auto r = h_.codec.Encode(p.buf); !r) {
      return dropped(DropReason::kDatagramEncodeError, {{"error", r.error()}});
    }
    return {};
  }

  StageVerdict send(OutboundPacket& p) {
    PeerPaths& paths = h_.paths;
    const base::IPAddr& target = p.route.TargetIP;
    auto resolved = paths.ResolveConn(target);
    if (!resolved.conn) {
      paths.RecordUnreachable(target, "no_route");
      return broadcast(p);
    }
    if (resolved.is_relay && resolved.peer_id.empty()) {
      return dropped(DropReason::kRelayTargetMissing, {{"dest_ip", p.route.DestIP.ToString()},
                                                       {"route_target", target.ToString()},
                                                       {"route_reason", p.route.Reason}});
    }
    auto sent = h_.hub.SendToConn(resolved.conn, p.buf, resolved.peer_id, /*flush=*/false);
    if (sent) {
      if (std::find(unflushed_.begin(), unflushed_.end(), resolved.conn) == unflushed_.end()) {
        unflushed_.push_back(resolved.conn);
      }
      paths.RecordOutbound(target, resolved.is_relay, p.length);
      return {};
    }
    // The event names the connection by the id it had before it was closed.
    std::string conn_id = h_.hub.ConnID(resolved.conn);
    // A full send queue is congestion, not a dead path: the packet is lost like any other
    // and the tunnelled protocol recovers it.
    if (!resolved.is_relay && !sent.error().is(kDatagramCongestion)) {
      paths.MarkDirectFailed(target);
      h_.hub.CloseAndRemove(resolved.conn, "direct_send_failed");
      paths.SyncRoutes(h_.hub);
    }
    return dropped(DropReason::kQuicSendError, {{"error", sent.error()},
                                                {"dest_ip", p.route.DestIP.ToString()},
                                                {"route_target", target.ToString()},
                                                {"route_reason", p.route.Reason},
                                                {"is_relay", resolved.is_relay},
                                                {"quic_conn_id", conn_id}});
  }

  // No known path: every direct peer gets the frame, each sealed on its own.
  StageVerdict broadcast(OutboundPacket& p) {
    if (auto r = h_.hub.Broadcast(p.buf.data()); !r) {
      return dropped(DropReason::kQuicSendError, {{"error", r.error()}});
    }
    return {};
  }

  std::stop_token ctx_;
  PacketDevice& tun_;
  const TunLoopHandles& h_;
  std::vector<QuicConnPtr> unflushed_;  // queued a datagram since the last flush
};

}  // namespace

Result<void> readTunLoop(std::stop_token ctx, PacketDevice& tun, const TunLoopHandles& h) {
  return TunLoop(std::move(ctx), tun, h).Run();
}

}  // namespace tavelo::dataplane
