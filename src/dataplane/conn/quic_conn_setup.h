// The opening steps of every QUIC connection task: on accepted connections, the peer's
// certificate name becomes its peer id and a "platform-" name turns the hybrid layer off;
// then, where the hybrid layer is in force, the hybrid handshake runs on the connection's
// first bidirectional stream and its session is stored in the hub. Called by the connection
// task of the receive path before its datagram loop.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/logger.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/seal/hybrid_session.h"

namespace tavelo::dataplane {

// Returns false when the hybrid handshake failed; the connection is then closed (code 0).
// `use_hybrid` is updated to the flag in force. The handshake, the wait for the peer's stream
// included, must finish within `handshake_timeout`.
bool setUpQuicConn(std::stop_token ctx, quicHub& hub, base::StructuredLogger* log,
                   const QuicConnPtr& conn, bool& use_hybrid, bool is_server,
                   std::chrono::nanoseconds handshake_timeout = hybrid::kHandshakeTimeout);

}  // namespace tavelo::dataplane
