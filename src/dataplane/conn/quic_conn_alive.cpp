/*
 * Screens out null and addressless connections, then lets Alive() give the final word.
 */
#include "dataplane/conn/quic_conn_alive.h"

#include "dataplane/quic/quic_connection.h"

namespace tavelo::dataplane {

bool defaultQuicConnAlive(const QuicConnection* conn) {
  if (!conn) return false;
  if (conn->RemoteAddress().empty()) return false;
  return conn->Alive();
}

}  // namespace tavelo::dataplane
