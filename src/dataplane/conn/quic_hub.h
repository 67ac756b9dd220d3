// quicHub: the one registry of live QUIC connections (accepted peers, dialled peers, relays).
// For each it keeps whether datagrams are hybrid-sealed and with which session, whether it is
// a relay connection, the peer id proven by the certificate and a short id for log lines.
// Every mesh datagram leaves through SendToConn or Broadcast; it hands out no other
// component. Made by start-up with the liveness test start-up holds; called by the QUIC server
// and dialler, the connection set-up, the connection tasks and the TUN path, and routing's
// peer router, relay manager and peer discovery.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "dataplane/conn/quic_conn_alive.h"
#include "dataplane/quic/quic_connection.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::dataplane {

namespace hybrid {
class Session;
}

using QuicConnPtr = std::shared_ptr<QuicConnection>;

class quicHub {
 public:
  // `alive` decides which registered connections count as live direct connections.
  quicHub(metrics::Metrics* metrics, base::StructuredLogger* logger, QuicConnAlive alive);
  ~quicHub();
  quicHub(const quicHub&) = delete;
  quicHub& operator=(const quicHub&) = delete;

  void Add(const QuicConnPtr& conn, bool use_hybrid, bool is_relay_conn);
  // Forgets the connection in every table; does not close it.
  void Remove(const QuicConnPtr& conn);
  void SetSession(const QuicConnPtr& conn, std::shared_ptr<hybrid::Session> session);
  void SetUseHybrid(const QuicConnPtr& conn, bool use_hybrid);
  void SetPeerIdentity(const QuicConnPtr& conn, const std::string& peer_id);
  std::string PeerID(const QuicConnPtr& conn) const;
  bool IsRelay(const QuicConnPtr& conn) const;
  // Both of the above under one lock, for the receive path: whether the connection is a
  // relay, and its peer id assigned into `peer_id` (which keeps its capacity).
  bool RelayAndPeerID(const QuicConnPtr& conn, std::string& peer_id) const;
  bool UsesHybrid(const QuicConnPtr& conn) const;
  std::shared_ptr<hybrid::Session> Session(const QuicConnPtr& conn) const;
  // Every registered connection with its relay flag.
  std::vector<std::pair<QuicConnPtr, bool>> isRelayMap() const;
  // The stored id, or a fresh one recorded for the connection.
  std::string ConnID(const QuicConnPtr& conn);
  // Live direct connections by peer id; a hybrid connection only once its session is stored.
  std::map<std::string, QuicConnPtr> DirectByPeerID() const;
  bool HasDirectPeerID(const std::string& peer_id) const;

  // Sends one frame on `conn`: wrapped in the relay envelope on a relay connection, sealed
  // by the connection's session where the hybrid layer is on. The in-place form adds both
  // around the frame in its buffer (which then holds what was sent, or after a failure
  // anything); the other copies the frame into a pooled buffer first.
  // `flush` false only queues it (QuicConnection::SendDatagram).
  Result<void> SendToConn(const QuicConnPtr& conn, PacketBuffer& frame,
                          const std::string& target_agent_id, bool flush = true);
  Result<void> SendToConn(const QuicConnPtr& conn, std::span<const uint8_t> payload,
                          const std::string& target_agent_id);
  // Sends the frame, sealed separately, on every direct connection; ends at the first
  // failed send.
  Result<void> Broadcast(std::span<const uint8_t> payload);
  void CloseAndRemove(const QuicConnPtr& conn, const std::string& reason);
  // Closes every registered connection with "shutdown"; the tables stay as they are.
  void CloseAll();

 private:
  // Entries are keyed by the connection's serial, which is never reused, so a new
  // connection can never inherit the session or identity of an old one.
  struct Entry {
    QuicConnPtr conn;
    bool use_hybrid = false;
    bool is_relay = false;
  };

  std::string newConnID();
  // A datagram the connection refused, counted by why.
  void CountRefused(const Error& err);

  // guards every table below; the per-packet look-ups take it shared
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, Entry> conns_;
  std::unordered_map<uint64_t, std::shared_ptr<hybrid::Session>> sessions_;
  std::unordered_map<uint64_t, std::string> peer_ids_;
  std::unordered_map<uint64_t, std::string> conn_ids_;
  metrics::Metrics* metrics_;
  base::StructuredLogger* logger_;
  const QuicConnAlive alive_;  // the only call made under mu_
  std::atomic<uint64_t> next_id_{0};
  PacketPool pool_{256, 2048};  // frames copied to be sealed per connection
};

}  // namespace tavelo::dataplane
