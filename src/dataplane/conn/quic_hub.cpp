/*
 * Keeps four tables keyed by connection serial and sends datagrams according to what they hold. A
 * connection has to be added before its peer id or hybrid flag can be set, since those setters
 * ignore an unregistered one; with the hybrid flag on, sends also need a stored session. Lookups
 * take the lock shared and changes take it exclusively. Sealing, sending and closing work on
 * copies taken under the lock, after it is released, so a slow connection does not hold up the
 * tables.
 */
#include "dataplane/conn/quic_hub.h"

#include "dataplane/seal/hybrid_session.h"
#include "dataplane/wire/codec.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane {

// The alive test runs while mu_ is held shared, so it must not call back into the hub: locking a
// shared_mutex again on the same thread is undefined behaviour.
quicHub::quicHub(metrics::Metrics* metrics, base::StructuredLogger* logger, QuicConnAlive alive)
    : metrics_(metrics), logger_(logger), alive_(std::move(alive)) {}

quicHub::~quicHub() = default;

// The counter is incremented before use, so the first id is "quic-1". Being atomic, it serves both
// Add, which calls this before locking, and ConnID, which calls it with the lock held.
std::string quicHub::newConnID() { return "quic-" + std::to_string(++next_id_); }

void quicHub::Add(const QuicConnPtr& conn, bool use_hybrid, bool is_relay_conn) {
  if (!conn) return;
  std::string id = newConnID();
  std::lock_guard lock(mu_);
  // Adding a registered connection again replaces its flags and its log id, but leaves a stored
  // session or peer id in place.
  conns_[conn->Serial()] = Entry{conn, use_hybrid, is_relay_conn};
  conn_ids_[conn->Serial()] = std::move(id);
}

void quicHub::Remove(const QuicConnPtr& conn) {
  if (!conn) return;
  std::lock_guard lock(mu_);
  uint64_t key = conn->Serial();
  conns_.erase(key);
  sessions_.erase(key);
  peer_ids_.erase(key);
  conn_ids_.erase(key);
}

void quicHub::SetSession(const QuicConnPtr& conn, std::shared_ptr<hybrid::Session> session) {
  if (!conn) return;
  std::lock_guard lock(mu_);
  sessions_[conn->Serial()] = std::move(session);
}

void quicHub::SetUseHybrid(const QuicConnPtr& conn, bool use_hybrid) {
  if (!conn) return;
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn->Serial());
  if (it != conns_.end()) it->second.use_hybrid = use_hybrid;
}

void quicHub::SetPeerIdentity(const QuicConnPtr& conn, const std::string& peer_id) {
  if (!conn || peer_id.empty()) return;
  std::lock_guard lock(mu_);
  // Checking registration under the same lock keeps a call that arrives after Remove from leaving
  // a stray peer id behind.
  if (conns_.contains(conn->Serial())) peer_ids_[conn->Serial()] = peer_id;
}

std::string quicHub::PeerID(const QuicConnPtr& conn) const {
  if (!conn) return "";
  std::shared_lock lock(mu_);
  auto it = peer_ids_.find(conn->Serial());
  return it == peer_ids_.end() ? "" : it->second;
}

bool quicHub::IsRelay(const QuicConnPtr& conn) const {
  if (!conn) return false;
  std::shared_lock lock(mu_);
  auto it = conns_.find(conn->Serial());
  return it != conns_.end() && it->second.is_relay;
}

bool quicHub::RelayAndPeerID(const QuicConnPtr& conn, std::string& peer_id) const {
  // Cleared first so that a null or unidentified connection does not leave the previous packet's
  // peer id in the caller's reused string.
  peer_id.clear();
  if (!conn) return false;
  std::shared_lock lock(mu_);
  if (auto it = peer_ids_.find(conn->Serial()); it != peer_ids_.end()) peer_id = it->second;
  auto it = conns_.find(conn->Serial());
  return it != conns_.end() && it->second.is_relay;
}

bool quicHub::UsesHybrid(const QuicConnPtr& conn) const {
  if (!conn) return false;
  std::shared_lock lock(mu_);
  auto it = conns_.find(conn->Serial());
  return it != conns_.end() && it->second.use_hybrid;
}

std::shared_ptr<hybrid::Session> quicHub::Session(const QuicConnPtr& conn) const {
  if (!conn) return nullptr;
  std::shared_lock lock(mu_);
  auto it = sessions_.find(conn->Serial());
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::pair<QuicConnPtr, bool>> quicHub::isRelayMap() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<QuicConnPtr, bool>> out;
  out.reserve(conns_.size());
  for (const auto& [key, e] : conns_) out.emplace_back(e.conn, e.is_relay);
  return out;
}

std::string quicHub::ConnID(const QuicConnPtr& conn) {
  if (!conn) return "";
  {
    std::shared_lock lock(mu_);
    auto it = conn_ids_.find(conn->Serial());
    if (it != conn_ids_.end() && !it->second.empty()) return it->second;
  }
  // The shared lock cannot be upgraded, so another thread may record an id between the two locks.
  // Looking again under the exclusive lock returns that id instead of replacing it, and both
  // threads log the same one.
  std::lock_guard lock(mu_);
  auto& id = conn_ids_[conn->Serial()];
  if (id.empty()) id = newConnID();
  return id;
}

std::map<std::string, QuicConnPtr> quicHub::DirectByPeerID() const {
  std::shared_lock lock(mu_);
  std::map<std::string, QuicConnPtr> out;
  for (const auto& [key, e] : conns_) {
    if (e.is_relay) continue;
    // Until its handshake has stored a session a hybrid connection cannot carry datagrams;
    // routing to it would only fail the send and close the fresh connection.
    if (e.use_hybrid && !sessions_.contains(key)) continue;
    auto it = peer_ids_.find(key);
    if (it == peer_ids_.end() || it->second.empty()) continue;
    if (!alive_(e.conn.get())) continue;
    // When two live connections carry the same peer id, the one visited last wins, and the table's
    // iteration order is unspecified.
    out[it->second] = e.conn;
  }
  return out;
}

bool quicHub::HasDirectPeerID(const std::string& peer_id) const {
  if (peer_id.empty()) return false;
  std::shared_lock lock(mu_);
  for (const auto& [key, e] : conns_) {
    if (e.is_relay) continue;
    auto it = peer_ids_.find(key);
    if (it != peer_ids_.end() && it->second == peer_id && alive_(e.conn.get())) {
      return true;
    }
  }
  return false;
}

Result<void> quicHub::SendToConn(const QuicConnPtr& conn, PacketBuffer& frame,
                                 const std::string& target_agent_id, bool flush) {
  // Flags and session are copied under one lock so they belong together. The shared pointer keeps
  // the session alive through Encrypt even if Remove runs meanwhile.
  bool registered = false, use_hybrid = false, is_relay = false;
  std::shared_ptr<hybrid::Session> session;
  if (conn) {
    std::shared_lock lock(mu_);
    auto it = conns_.find(conn->Serial());
    if (it != conns_.end()) {
      registered = true;
      use_hybrid = it->second.use_hybrid;
      is_relay = it->second.is_relay;
      auto s = sessions_.find(conn->Serial());
      if (s != sessions_.end()) session = s->second;
    }
  }
  if (!registered) return fail("connection not in hub");
  // The envelope goes on before sealing, so on a hybrid relay connection the target agent id is
  // encrypted along with the frame.
  if (is_relay) {
    if (auto r = WrapDatagram(target_agent_id, frame); !r) return r;
  }
  if (use_hybrid) {
    if (!session) return fail("hybrid session missing for connection");
    if (auto r = session->Encrypt(frame); !r) return r;
  }
  // Only refusals by the connection are counted as drops; a failed wrap or seal returns earlier
  // without touching either counter.
  if (auto sent = conn->SendDatagram(frame.data(), flush); !sent) {
    CountRefused(sent.error());
    return sent;
  }
  if (metrics_) metrics_->QuicDatagramsOutTotal->Inc();
  return {};
}

Result<void> quicHub::SendToConn(const QuicConnPtr& conn, std::span<const uint8_t> payload,
                                 const std::string& target_agent_id) {
  auto b = pool_.Acquire();
  b->Assign(payload);
  return SendToConn(conn, *b, target_agent_id);
}

void quicHub::CountRefused(const Error& err) {
  if (!metrics_) return;
  // Errors of any other kind give an empty reason and are not counted.
  std::string_view reason = err.is(kDatagramCongestion)    ? "congestion"
                            : err.is(kDatagramTooLarge)    ? "too_large"
                            : err.is(kDatagramUnsupported) ? "unsupported"
                                                           : "";
  if (!reason.empty()) metrics_->QuicDatagramsDroppedTotal->WithLabelValues({reason}).Inc();
}

// Skips a direct connection whose session is missing or whose sealing fails, but stops at a
// refused send. With three direct connections, where the first lacks its session and the second
// refuses the datagram, the third is never tried and the second's error is returned. Skipped
// connections alone still give success.
Result<void> quicHub::Broadcast(std::span<const uint8_t> payload) {
  std::vector<Entry> entries;
  std::unordered_map<uint64_t, std::shared_ptr<hybrid::Session>> sessions;
  {
    std::shared_lock lock(mu_);
    entries.reserve(conns_.size());
    for (const auto& [key, e] : conns_) entries.push_back(e);
    sessions = sessions_;
  }
  auto body = pool_.Acquire();
  for (const auto& e : entries) {
    if (e.is_relay) continue;
    // Also resets the buffer, which after the previous round holds that connection's sealed bytes.
    body->Assign(payload);  // each connection seals its own copy
    if (e.use_hybrid) {
      auto s = sessions.find(e.conn->Serial());
      if (s == sessions.end() || !s->second) {
        if (logger_) {
          logger_->Error("hybrid_session_missing",
                         {{"quic_conn_id", ConnID(e.conn)}, {"peer_id", e.conn->RemoteAddress()}});
        }
        continue;
      }
      if (auto r = s->second->Encrypt(*body); !r) {
        if (logger_) {
          logger_->Error("hybrid_encrypt_error", {{"error", r.error()},
                                                  {"quic_conn_id", ConnID(e.conn)},
                                                  {"peer_id", e.conn->RemoteAddress()}});
        }
        continue;
      }
    }
    if (auto sent = e.conn->SendDatagram(body->data()); !sent) {
      CountRefused(sent.error());
      if (logger_) {
        logger_->Error("quic_send_error", {{"error", sent.error()},
                                           {"quic_conn_id", ConnID(e.conn)},
                                           {"peer_id", e.conn->RemoteAddress()}});
      }
      return sent;
    }
    if (metrics_) metrics_->QuicDatagramsOutTotal->Inc();
  }
  return {};
}

void quicHub::CloseAndRemove(const QuicConnPtr& conn, const std::string& reason) {
  if (!conn) return;
  conn->CloseWithError(0, reason);
  Remove(conn);
}

void quicHub::CloseAll() {
  // The pointers are copied out first so that no connection is closed while mu_ is held.
  std::vector<QuicConnPtr> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, e] : conns_) all.push_back(e.conn);
  }
  for (const auto& c : all) c->CloseWithError(0, "shutdown");
}

}  // namespace tavelo::dataplane
