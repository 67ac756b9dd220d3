/*
 * Prepares a connection before any datagram flows on it. On the accepting side the leaf
 * certificate is read first, because it can switch the hybrid layer off and so decide whether the
 * handshake runs at all. The resulting session goes to the hub, which needs it to seal what it
 * sends.
 */
#include "dataplane/conn/quic_conn_setup.h"

#include "dataplane/conn/quic_hybrid.h"

namespace tavelo::dataplane {

bool setUpQuicConn(std::stop_token ctx, quicHub& hub, base::StructuredLogger* log,
                   const QuicConnPtr& conn, bool& use_hybrid, bool is_server,
                   std::chrono::nanoseconds handshake_timeout) {
  if (is_server) {
    auto state = conn->State();
    if (!state.peer_certificates.empty()) {
      const auto& leaf = state.peer_certificates.front();
      hub.SetPeerIdentity(conn, leaf.common_name);
      if (leaf.common_name.starts_with("platform-")) {
        // Both flags must change together: the hub's decides whether sends are sealed, the local
        // one whether the handshake runs below. With only the local one cleared, no session would
        // be stored and SendToConn would refuse every frame.
        hub.SetUseHybrid(conn, false);
        use_hybrid = false;
      }
      if (log) {
        log->Info("quic_peer_certificate_verified", {{"quic_conn_id", hub.ConnID(conn)},
                                                     {"peer_id", conn->RemoteAddress()},
                                                     {"peer_cert_cn", leaf.common_name},
                                                     {"peer_issuer", leaf.issuer_common_name},
                                                     {"tls_version", state.tls_version},
                                                     {"use_hybrid", use_hybrid}});
      }
    }
  }
  if (!use_hybrid) return true;
  // The wait for the peer's handshake stream counts against the handshake's bound, so a
  // peer that never opens it is closed like one that stops answering.
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_timeout);
  auto wrapped = WrapConnection(conn, deadline);
  auto session = hybrid::Handshake(ctx, wrapped.get(), is_server, handshake_timeout);
  if (!session) {
    if (log) {
      log->Error("hybrid_handshake_error", {{"error", session.error()},
                                            {"quic_conn_id", hub.ConnID(conn)},
                                            {"peer_id", conn->RemoteAddress()}});
    }
    // Only the connection is closed here; its hub entry stays until someone calls Remove.
    conn->CloseWithError(0, "hybrid handshake failed");
    return false;
  }
  hub.SetSession(conn, std::shared_ptr<hybrid::Session>(std::move(*session)));
  return true;
}

}  // namespace tavelo::dataplane
