// quicConnAlive: the liveness test of a QUIC connection, asked before a connection is used by
// the hub (direct connections by peer id), the peer router (routes and their telemetry) and
// the relay manager. Start-up holds the one test of the process and hands it to
// each of them when it builds them; tests hand in their own.
#pragma once

#include <functional>

namespace tavelo::dataplane {

class QuicConnection;

using QuicConnAlive = std::function<bool(const QuicConnection*)>;

// False for none, for a connection without a remote address and for a closed one.
bool defaultQuicConnAlive(const QuicConnection* conn);

}  // namespace tavelo::dataplane
