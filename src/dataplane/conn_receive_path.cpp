// The connection receive path. Set-up, once per connection:
//
//   1. accepted connections: the peer's certificate name becomes its peer id, and a
//      "platform-" name turns the hybrid layer off;
//   2. where the hybrid layer is on: the hybrid handshake (a failure closes the connection
//      and ends the task) and its session stored in the hub;
//   3. the stream-accept task starts;
//   4. the datagram loop, until receiving fails.
//
// Then for each batch of datagrams (the one waited for and those already queued behind
// it), each datagram in this order:
//
//   1. receive it into a pooled buffer (a failure ends the task), note the time in the
//      last-receive cell and count it (tavelo_quic_datagrams_in_total);
//   2. openHybrid: the hybrid seal, in place, where the layer is on;
//   3. unframe: the codec's length, in place;
//   4. openEnvelope: the end-to-end envelope, in place, naming the sender's mesh addresses;
//   5. readHeaders: the packet's addresses, protocol and ports, read once: the stages below
//      take them, never the bytes;
//   6. checkSender: the route decision on whether the sender may send this packet;
//   7. checkDestination: only a packet for this node's mesh addresses, or one its exit or
//      LAN-exit role forwards, goes on: a peer must not use the host as a router;
//   8. checkACL: the ACL verdict, unless the decision bypasses it; every verdict becomes a
//      flow observation, a denial also a "peer_unauthorized" security event;
//   9. recordPath: the direct path and the inbound traffic for the peer router;
//  10. dropDuplicate: a packet a relay already delivered is dropped without an event;
//  11. deliver: queued for the host;
//
// and at the end of the batch:
//
//  12. writeToTun: the queued packets go to the TUN device in one WriteBatch, which merges
//      a flow's TCP segments (each refused packet is counted and logged);
//  13. sendToAFXDP: when AF_XDP runs, each queued packet also goes out on its interface,
//      whether or not the TUN device took it (each failure counted and logged).
//
// Each stage returns pass or a PacketDrop, which recordDrop counts and logs. Addresses stay
// bytes all the way; only a log line prints them.
#include "dataplane/conn_receive_path.h"

#include <array>
#include <exception>
#include <span>
#include <vector>

#include "access/flow_reporter.h"
#include "access/security_event.h"
#include "base/net/host_port.h"
#include "dataplane/conn/quic_conn_setup.h"
#include "dataplane/packet_drop.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane {
namespace {

// One datagram on its way in. The sender record is the task's own, reused from packet to
// packet so that its strings keep their capacity: no allocation per packet.
struct InboundPacket {
  PacketBuffer& buf;
  EnvelopeSender& sender;
  base::ParsedPacket headers;
  inboundPacketDecision route;
  bool is_relay = false;
};

class ConnTask {
 public:
  ConnTask(std::stop_token ctx, const ConnTaskHandles& h, QuicConnPtr conn, bool use_hybrid,
           bool is_server, std::atomic<int64_t>* last_receive)
      : ctx_(std::move(ctx)),
        h_(h),
        conn_(std::move(conn)),
        use_hybrid_(use_hybrid),
        is_server_(is_server),
        last_receive_(last_receive),
        remote_(conn_->RemoteAddress()) {}

  void Run() {
    if (!setUpQuicConn(ctx_, h_.hub, h_.log, conn_, use_hybrid_, is_server_,
                       h_.handshake_timeout)) {
      return;
    }
    if (use_hybrid_) session_ = h_.hub.Session(conn_);
    if (h_.start_streams) h_.start_streams(ctx_, conn_);
    conn_id_ = h_.hub.ConnID(conn_);
    batch_.reserve(kBatch);
    to_host_.reserve(kBatch);
    for (;;) {
      auto b = conn_->ReceivePacket(ctx_);
      if (!b) {
        if (h_.log) {
          h_.log->Error("quic_receive_error",
                        {{"error", b.error()}, {"quic_conn_id", conn_id_}, {"peer_id", remote_}});
        }
        return;
      }
      batch_.push_back(std::move(*b));
      conn_->ReceiveWaiting(batch_, kBatch - 1);
      if (last_receive_) {
        last_receive_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
      }
      for (auto& buf : batch_) {
        if (h_.metrics) h_.metrics->QuicDatagramsInTotal->Inc();
        InboundPacket p{*buf, sender_, {}, {}, false};
        if (auto drop = Process(p)) recordDrop(h_.stats, DropEvents(), *drop);
      }
      writeToTun();
      sendToAFXDP();
      to_host_.clear();
      batch_.clear();  // the buffers go back to the pool only after the write
    }
  }

  const std::string& conn_id() const { return conn_id_; }
  const std::string& remote() const { return remote_; }

 private:
  StageVerdict Process(InboundPacket& p) {
    if (auto v = openHybrid(p)) return v;
    if (auto v = unframe(p)) return v;
    if (auto v = openEnvelope(p)) return v;
    readHeaders(p);
    if (auto v = checkSender(p)) return v;
    if (auto v = checkDestination(p)) return v;
    if (auto v = checkACL(p)) return v;
    recordPath(p);
    if (auto v = dropDuplicate(p)) return v;
    return deliver(p);
  }

  // Drop events of this connection, held back per reason beyond one line a second.
  DropLog DropEvents() const { return {h_.log, h_.log_limit, remote_}; }

  // The fields every event of this connection carries, after `first`.
  base::LogFields ConnFields(base::LogFields first = {}) const {
    first.push_back({"quic_conn_id", conn_id_});
    first.push_back({"peer_id", remote_});
    return first;
  }

  StageVerdict openHybrid(InboundPacket& p) {
    if (!use_hybrid_ || !session_) return {};
    if (auto r = session_->Decrypt(p.buf); !r) {
      return dropped(DropReason::kHybridDecryptError, ConnFields({{"error", r.error()}}));
    }
    return {};
  }

  StageVerdict unframe(InboundPacket& p) {
    if (auto r = h_.codec.Decode(p.buf); !r) {
      return dropped(DropReason::kDatagramDecodeError, ConnFields({{"error", r.error()}}));
    }
    return {};
  }

  StageVerdict openEnvelope(InboundPacket& p) {
    if (!h_.e2e) return dropped(DropReason::kE2EDisabled, ConnFields());
    if (auto r = h_.e2e->DecryptEnvelopeWithSender(p.buf, p.sender); !r) {
      return dropped(DropReason::kE2EDecryptError, ConnFields({{"error", r.error()}}));
    }
    return {};
  }

  void readHeaders(InboundPacket& p) { p.headers = base::parsePacket(p.buf.data()); }

  StageVerdict checkSender(InboundPacket& p) {
    // The sender's non-empty addresses, IPv4 first (SenderMeshAddresses without a vector),
    // copied only when the envelope looked its sender up again.
    if (p.sender.Lookups() != sender_lookups_) {
      sender_lookups_ = p.sender.Lookups();
      sender_count_ = 0;
      if (!p.sender.MeshIP.empty()) senders_[sender_count_++] = p.sender.MeshIP;
      if (!p.sender.MeshIPv6.empty()) senders_[sender_count_++] = p.sender.MeshIPv6;
    }
    auto d = h_.routes.ForInbound(p.headers,
                                  std::span<const std::string>(senders_.data(), sender_count_));
    if (!d) return dropped(DropReason::kE2ESourceIPMissing, ConnFields({{"error", d.error()}}));
    p.route = *d;
    if (!p.route.IdentityValid) {
      return dropped(DropReason::kE2ESenderMismatch,
                     ConnFields({{"packet_source", p.route.SourceIP.ToString()},
                                 {"packet_dest", p.route.DestIP.ToString()},
                                 {"expected_source", p.sender.MeshIP},
                                 {"expected_source_ipv6", p.sender.MeshIPv6},
                                 {"reason", p.route.Reason}}));
    }
    return {};
  }

  StageVerdict checkDestination(InboundPacket& p) {
    if (p.route.ForThisNode) return {};
    return dropped(DropReason::kTransitDest,
                   ConnFields({{"packet_source", p.route.SourceIP.ToString()},
                               {"packet_dest", p.route.DestIP.ToString()},
                               {"reason", p.route.Reason}}));
  }

  StageVerdict checkACL(InboundPacket& p) {
    if (p.route.BypassACL || !h_.acl) return {};  // bypassing packets are not observed
    auto verdict = h_.acl->Evaluate(p.headers);
    if (verdict.Allowed) {
      if (h_.flows) h_.flows->Report(ctx_, "quic_in", p.headers, verdict);
      return {};
    }
    auto fields = ConnFields(access::aclLogFields("quic_in", p.headers, verdict));
    if (h_.log) {
      auto host = base::SplitHostPort(remote_);
      access::LogSecurityEvent(*h_.log, "peer_unauthorized",
                               host ? std::string(host->first) : remote_, "agent",
                               {{"reason", "acl_denied"}});
    }
    if (h_.flows) h_.flows->Report(ctx_, "quic_in", p.headers, verdict);
    return dropped(DropReason::kACLDenied, std::move(fields));
  }

  void recordPath(InboundPacket& p) {
    p.is_relay = h_.hub.RelayAndPeerID(conn_, peer_id_);
    if (!p.is_relay) h_.paths.MarkDirect(p.route.RoutePeerIP, conn_, peer_id_);
    h_.paths.RecordInbound(p.route.RoutePeerIP, p.is_relay, p.buf.size());
  }

  // Two envelopes of one packet can reach us over two relays; direct connections never
  // meet the window.
  StageVerdict dropDuplicate(InboundPacket& p) {
    if (!p.is_relay) return {};
    uint64_t fp = datagramFingerprint(p.buf.data());
    if (fp != 0 && h_.dedup.Seen(fp)) return dropped(DropReason::kRelayDuplicate, {});
    return {};
  }

  StageVerdict deliver(InboundPacket& p) {
    if (h_.tun || h_.afxdp) to_host_.push_back(p.buf.data());
    return {};
  }

  // Written together, so that the device can merge the segments of a TCP flow.
  void writeToTun() {
    if (to_host_.empty() || !h_.tun) return;
    auto done = h_.tun->WriteBatch(to_host_);
    if (h_.stats) h_.stats->AddTunTx(done.bytes);
    for (size_t i = 0; i < done.failed; ++i) {
      recordDrop(h_.stats, DropEvents(),
                 PacketDrop{DropReason::kTunWriteError,
                            ConnFields({{"error", done.error}, {"tun_name", h_.tun->Name()}})});
    }
  }

  void sendToAFXDP() {
    if (!h_.afxdp) return;
    for (auto packet : to_host_) {
      if (auto r = h_.afxdp->Send(packet); !r) {
        if (h_.metrics) h_.metrics->AFXDPTxErrorsTotal->Inc();
        recordDrop(h_.stats, DropEvents(),
                   PacketDrop{DropReason::kAFXDPSendError, ConnFields({{"error", r.error()}})});
      } else if (h_.stats) {
        h_.stats->AddAFXDPTx(packet.size());
      }
    }
  }

  std::stop_token ctx_;
  const ConnTaskHandles& h_;
  QuicConnPtr conn_;
  bool use_hybrid_;
  const bool is_server_;
  std::atomic<int64_t>* last_receive_;
  const std::string remote_;
  std::string conn_id_;
  std::shared_ptr<hybrid::Session> session_;
  EnvelopeSender sender_;
  std::array<std::string, 2> senders_;
  size_t sender_count_ = 0;
  uint64_t sender_lookups_ = 0;  // of sender_ when senders_ was filled
  std::string peer_id_;
  // The datagrams of the batch in hand, and the packets of it that go to the host: the
  // buffers stay held until the batch is written.
  static constexpr size_t kBatch = 64;
  std::vector<PacketPool::Handle> batch_;
  std::vector<std::span<const uint8_t>> to_host_;
};

}  // namespace

void handleQuicConn(std::stop_token ctx, const ConnTaskHandles& h, QuicConnPtr conn,
                    bool use_hybrid, bool is_server, std::atomic<int64_t>* last_receive) {
  if (!conn) return;
  // A fault inside the task is contained and logged; the hub forgets the connection last.
  try {
    ConnTask(std::move(ctx), h, conn, use_hybrid, is_server, last_receive).Run();
  } catch (const std::exception& e) {
    if (h.log) {
      h.log->Error("quic_conn_panic", {{"error", std::string(e.what())},
                                       {"quic_conn_id", h.hub.ConnID(conn)},
                                       {"peer_id", conn->RemoteAddress()}});
    }
  } catch (...) {
    if (h.log) {
      h.log->Error("quic_conn_panic", {{"error", "unknown fault"},
                                       {"quic_conn_id", h.hub.ConnID(conn)},
                                       {"peer_id", conn->RemoteAddress()}});
    }
  }
  h.hub.Remove(conn);
}

QuicConnTask quicConnTask(ConnTaskHandles h) {
  return
      [h = std::move(h)](std::stop_token ctx, QuicConnPtr conn, bool use_hybrid, bool is_server) {
        handleQuicConn(std::move(ctx), h, std::move(conn), use_hybrid, is_server);
      };
}

}  // namespace tavelo::dataplane
