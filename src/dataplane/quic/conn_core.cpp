// One QUIC connection: set-up, packets in, writing out, timers and close.
//
// Locking: each connection's ngtcp2_conn, TLS session, streams and queues sit in its
// ConnCore, guarded by the one mutex `mu`, so any thread may send or close while the QUIC
// I/O thread feeds received packets and timer expiries in. After Init (which runs before
// any other thread sees the core) every call on the ngtcp2_conn or the TLS session happens
// under `mu`; callbacks from ngtcp2 therefore run with it held and touch only the core's
// own state. A core may take its listener's lock while holding `mu` (connection ids), never
// the other way round: the listener lets go of its own before calling into a core.
// Waiters sleep on `cv`, which every change they wait for notifies. Two exceptions keep the
// packet path off `mu`: received datagrams are handed to the reader under `in_mu` (taken
// inside `mu`, never around it), and written packets are sent with `mu` released by one
// sending thread at a time (SendQueuedLocked), so a caller's lock may be let go and taken
// again inside any flush.
#include "dataplane/quic/conn_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "dataplane/quic/listener_core.h"

namespace tavelo::dataplane {

namespace {

constexpr size_t kDatagramQueueOut = 128;
constexpr size_t kDatagramQueueIn = 1024;

std::atomic<uint64_t> g_serial{0};

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Set-up

ConnCore::ConnCore(QuicLoop::Io& loop, std::shared_ptr<UdpSocket> socket, bool server,
                   const udp::endpoint& remote, TlsConfig tls, QuicConfig quic)
    : loop_(loop),
      socket_(std::move(socket)),
      server_(server),
      remote_(remote),
      tls_config_(std::move(tls)),
      quic_(quic),
      serial_(++g_serial),
      timer_(loop_.context()) {
  remote_text_ = EndpointText(remote_);
  local_text_ = EndpointText(socket_->local);
  size_t pkt = std::clamp<size_t>(quic_.initial_packet_size, 1200, 1452);
  quic_.initial_packet_size = pkt;
  max_datagram_ = pkt - kDatagramOverhead;
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
}

Result<void> ConnCore::Init(const ngtcp2_pkt_hd* client_hd, std::weak_ptr<ListenerCore> listener,
                            const ngtcp2_cid* retry_odcid) {
  listener_ = std::move(listener);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_tx_udp_payload_size = quic_.initial_packet_size;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(quic_.handshake_idle_timeout.count());

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_data = 4 << 20;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(quic_.max_idle_timeout.count());
  params.max_datagram_frame_size = quic_.enable_datagrams ? 65535 : 0;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_path path = Path();
  int rv;
  if (server_) {
    params.original_dcid = client_hd->dcid;
    params.original_dcid_present = 1;
    if (retry_odcid) {
      // After our Retry: the client's first id, and the one our Retry gave it, which it
      // now sends to; the token tells ngtcp2 the address is proven.
      params.original_dcid = *retry_odcid;
      params.retry_scid = client_hd->dcid;
      params.retry_scid_present = 1;
      settings.token = client_hd->token;
      settings.tokenlen = client_hd->tokenlen;
      settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    }
    if (auto l = listener_.lock()) {
      l->ResetToken(scid.data, scid.datalen, params.stateless_reset_token);
      params.stateless_reset_token_present = 1;
    }
    rv = ngtcp2_conn_server_new(&conn_, &client_hd->scid, &scid, &path, client_hd->version,
                                &kConnCallbacks, &settings, &params, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = 18;
    RandomBytes(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &kConnCallbacks,
                                &settings, &params, nullptr, this);
  }
  if (rv != 0) return fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  if (quic_.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(quic_.keep_alive_period.count()));
  }
  if (auto ok = tls_.Init(conn_, server_, tls_config_); !ok) return ok;
  if (server_) {
    // Only a connection that was built completely is routed to; a failed one leaves no id.
    std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
    std::string odcid(reinterpret_cast<const char*>(client_hd->dcid.data), client_hd->dcid.datalen);
    if (auto l = listener_.lock()) {
      l->Register(key, shared_from_this());
      l->Register(odcid, shared_from_this());
    }
    scids_.push_back(std::move(key));
    scids_.push_back(std::move(odcid));
  }
  return {};
}

void ConnCore::StartClientReceive() {
  ReadUdp(
      socket_,
      [self = shared_from_this()](std::span<const RxDatagram> batch) { self->OnPackets(batch); },
      [self = shared_from_this()] { self->OnRefused(); });
}

void ConnCore::OnRefused() {
  std::lock_guard lock(mu);
  // An established connection rides out a stray refusal like any other loss.
  if (closed_ || ready_) return;
  CloseInfo info;
  info.message = fmt::format("read udp {}: connection refused", remote_text());
  FinishLocked(std::move(info));
}

// ---------------------------------------------------------------------------------------
// Connection events from ngtcp2 (see quic_callbacks.cpp; stream events in quic_stream.cpp)

int ConnCore::HandshakeCompleted() {
  if (!tls_.Completed(state_)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (server_) {
    // The server's handshake is confirmed when it completes.
    ready_ = true;
    handshake_slot.reset();
    if (!handed_out_ && on_ready) {
      handed_out_ = true;
      // A listener closed meanwhile takes it no more: closed once this packet is read.
      if (!on_ready(shared_from_this())) refused_ = true;
    }
  }
  cv.notify_all();
  return 0;
}

int ConnCore::HandshakeConfirmed() {
  // A TLS 1.3 client completes before the server has judged its certificate; only
  // confirmation proves the server took it.
  ready_ = true;
  cv.notify_all();
  return 0;
}

int ConnCore::RecvDatagram(const uint8_t* data, size_t len) {
  if (dgram_rx_.size() >= kDatagramQueueIn) return 0;
  auto b = loop_.datagram_pool().Acquire();
  b->Assign({data, len});
  dgram_rx_.push_back(std::move(b));
  return 0;
}

void ConnCore::DeliverLocked() {
  if (dgram_rx_.empty()) return;
  std::lock_guard lock(in_mu);
  for (auto& b : dgram_rx_) {
    if (dgram_in.size() >= kDatagramQueueIn) break;  // a slow reader loses datagrams
    dgram_in.push_back(std::move(b));
  }
  dgram_rx_.clear();
  // A reader that is running finds them without a wake-up.
  if (in_waiters > 0) in_cv.notify_all();
}

int ConnCore::NewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  cid->datalen = len;
  RandomBytes(cid->data, len);
  auto l = server_ ? listener_.lock() : nullptr;
  if (l) {
    l->ResetToken(cid->data, len, token);
  } else {
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  if (server_) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    if (l) l->Register(key, shared_from_this());
    scids_.push_back(std::move(key));
  }
  return 0;
}

int ConnCore::RemoveConnectionId(const ngtcp2_cid* cid) {
  if (server_) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    if (auto l = listener_.lock()) l->Unregister({key});
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Packets in, close

void ConnCore::OnPackets(std::span<const RxDatagram> batch) {
  std::lock_guard lock(mu);
  for (const auto& d : batch) {
    if (!ReadPacketLocked(d)) break;
  }
  DeliverLocked();
  if (refused_ && !closed_) CloseLocked(0, "server closed");
  FlushLocked();
}

bool ConnCore::ReadPacketLocked(const RxDatagram& d) {
  if (d.len == 0) return true;         // ngtcp2 asserts on an empty packet
  if (d.from != remote_) return true;  // no migration: one path per connection
  if (closed_) {
    // Closing period: a peer still sending has not seen our close. Answered again, less
    // often the more it sends (the 1st, 2nd, 4th, 8th... packet).
    ++closing_rx_;
    if (!close_pkt_.empty() && (closing_rx_ & (closing_rx_ - 1)) == 0) {
      SendPacket(close_pkt_.data(), close_pkt_.size());
    }
    return true;
  }
  ngtcp2_path path = Path();
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Now();
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data, d.len, ts);
  if (rv != 0) {
    FailLocked(rv);
    return true;  // the rest meet the closing period
  }
  last_rx_ns.store(static_cast<int64_t>(ts), std::memory_order_relaxed);
  return !refused_;
}

void ConnCore::SendConnectionCloseLocked(const ngtcp2_ccerr& cc) {
  std::array<uint8_t, kMaxPacket> buf;
  // ngtcp2 writes the packet's path into this: own storage, never the socket's addresses,
  // which a listener shares among its connections.
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, Now());
  if (n <= 0) return;
  SendPacket(buf.data(), static_cast<size_t>(n));
  // Kept for the closing period, in which later packets of the peer get it again.
  close_pkt_.assign(buf.data(), buf.data() + n);
  closing_for_ = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
}

void ConnCore::FailLocked(int liberr) {
  if (closed_) return;
  CloseInfo info;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
    info.remote = liberr == NGTCP2_ERR_DRAINING;
    info.application = cc->type == NGTCP2_CCERR_TYPE_APPLICATION;
    info.code = cc->error_code;
    info.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
    const char* who = info.remote ? "remote" : "local";
    if (info.application) {
      info.message = fmt::format("Application error {:#x} ({}): {}", info.code, who, info.reason);
    } else if (info.code >= 0x100 && info.code < 0x200) {
      info.message =
          fmt::format("CRYPTO_ERROR {:#x} ({}): tls alert {}", info.code, who, info.code - 0x100);
    } else {
      info.message = fmt::format("transport error {:#x} ({}): {}", info.code, who, info.reason);
    }
    FinishLocked(std::move(info));
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    info.message = "timeout: no recent network activity";
    FinishLocked(std::move(info));
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    info.message = "timeout: handshake did not complete in time";
    FinishLocked(std::move(info));
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    info.message = "connection dropped";
    FinishLocked(std::move(info));
    return;
  }
  // Any other error is ours to tell the peer about.
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    const std::string& why = tls_.failure();
    info.message = fmt::format("CRYPTO_ERROR {:#x} (local): {}", cc.error_code,
                               why.empty() ? "tls handshake failed" : why);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
    info.message = fmt::format("quic: {}", ngtcp2_strerror(liberr));
  }
  info.code = cc.error_code;
  SendConnectionCloseLocked(cc);
  FinishLocked(std::move(info));
}

void ConnCore::CloseLocked(uint64_t code, std::string_view reason) {
  if (closed_) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  SendConnectionCloseLocked(cc);
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  info.message = fmt::format("Application error {:#x} (local): {}", code, reason);
  FinishLocked(std::move(info));
}

void ConnCore::FinishLocked(CloseInfo info) {
  closed_ = std::move(info);
  handshake_slot.reset();
  is_closed.store(true, std::memory_order_release);
  DeliverLocked();  // datagrams read with the close still reach the reader
  {
    std::lock_guard lock(in_mu);
    in_closed = true;
    in_cv.notify_all();
  }
  for (auto& [id, st] : streams_) {
    if (!st->rx_fin && !st->rx_error) st->rx_error = closed_->message;
    if (!st->tx_error) st->tx_error = closed_->message;
  }
  cv.notify_all();
  asio::post(loop_.context(), [self = shared_from_this()] { self->CleanupOnLoop(); });
}

void ConnCore::CleanupOnLoop() {
  boost::system::error_code ec;
  timer_.cancel(ec);
  std::chrono::nanoseconds linger{0};
  {
    std::lock_guard lock(mu);
    if (!close_pkt_.empty())
      linger = std::max<std::chrono::nanoseconds>(closing_for_, kMinClosingPeriod);
  }
  if (linger.count() == 0) {
    ReleaseOnLoop();
    return;
  }
  // The connection ids (and the client's socket) stay for the closing period.
  timer_.expires_after(linger);
  timer_.async_wait(
      [self = shared_from_this()](boost::system::error_code) { self->ReleaseOnLoop(); });
}

void ConnCore::ReleaseOnLoop() {
  {
    // No thread may still be sending on the socket (or the ids) about to go.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !sending_; });
    close_pkt_.clear();
  }
  boost::system::error_code ec;
  if (server_) {
    if (auto l = listener_.lock()) l->Unregister(scids_);
  } else {
    socket_->sock.close(ec);
  }
}

// ---------------------------------------------------------------------------------------
// Timers: ngtcp2 names its next expiry after every read and write; the loop's one timer
// per connection is moved earlier only when that expiry is earlier than the armed one.

void ConnCore::ScheduleTimerLocked() {
  if (closed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_tstamp cur = armed_.load();
  if (exp >= cur) return;
  // A timer armed a little after this expiry does: it fires at most an eighth of the wait
  // late. Under load the delayed-ACK timer moves earlier with every other packet received,
  // and each move would cost the I/O thread a wake-up and a timer update.
  ngtcp2_tstamp now = Now();
  if (cur != UINT64_MAX && exp > now && cur - exp <= (exp - now) / 8) return;
  armed_.store(exp);
  if (rearm_posted_.exchange(true)) return;  // the one on its way reads the new expiry
  asio::post(loop_.context(), [w = weak_from_this()] {
    if (auto self = w.lock()) self->RearmOnLoop();
  });
}

void ConnCore::RearmOnLoop() {
  rearm_posted_.store(false);
  std::lock_guard lock(mu);
  if (closed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  armed_.store(exp);
  if (exp == timer_at_) return;  // already waiting for it
  timer_at_ = exp;
  if (exp == UINT64_MAX) return;
  ngtcp2_tstamp now = Now();
  auto wait = std::chrono::nanoseconds(exp > now ? exp - now : 0);
  timer_.expires_after(wait);
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = w.lock()) self->OnTimer();
  });
}

void ConnCore::OnTimer() {
  std::lock_guard lock(mu);
  if (closed_) return;
  armed_.store(UINT64_MAX);
  timer_at_ = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    FailLocked(rv);
    return;
  }
  FlushLocked();
}

// ---------------------------------------------------------------------------------------
// Writing. A flush writes packets until nothing more can go out, each time trying the
// stages in this order; a stage with nothing to write leaves the packet to the next:
//   1. WriteDatagramLocked: the oldest queued datagram, once the handshake is done;
//   2. WriteStreamLocked: queued bytes and FIN of the first stream not blocked;
//   3. WriteControlLocked: what ngtcp2 sends by itself (handshake, acknowledgements,
//      retransmissions, keep-alive).

void ConnCore::FlushLocked() {
  if (closed_) return;
  TakeStagedLocked();
  if (ready_) dgram_limit_.store(DatagramLimitLocked(), std::memory_order_release);
  WritePacketsLocked();
  SendQueuedLocked();
  out_size_.store(dgram_out_.size(), std::memory_order_relaxed);
}

void ConnCore::TakeStagedLocked() {
  std::lock_guard lock(stage_mu_);
  for (auto& b : staged_) dgram_out_.push_back(std::move(b));
  staged_.clear();
}

void ConnCore::WritePacketsLocked() {
  PacketOut out;
  ngtcp2_path_storage_zero(&out.ps);
  for (auto& [id, st] : streams_) st->blocked = false;
  // Paced: at most the send quantum goes out per flush; the rest when the timer, which
  // ngtcp2 sets to the next send time, fires.
  size_t budget = std::max<size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / std::max<size_t>(quic_.initial_packet_size, 1), 1);
  ngtcp2_tstamp ts = Now();
  size_t sent = 0;
  tx_more_ = false;
  for (int guard = 0; guard < 4096 && sent < budget; ++guard) {
    if (tx_queue_.Full()) {
      tx_more_ = true;  // written on once the sender has emptied the queue
      break;
    }
    out.buf = tx_queue_.Slot(tx_queue_.count);
    out.cap = std::min(TxBatch::kSlotSize, kMaxPacket);
    ts = Now();
    Written w = WriteDatagramLocked(out, ts);
    if (w == Written::kNothing) w = WriteStreamLocked(out, ts);
    if (w == Written::kNothing) w = WriteControlLocked(out, ts);
    if (w == Written::kFailed) return;
    if (w == Written::kDone) break;
    if (out.wrote) ++sent;
    out.wrote = false;
  }
  // Pacing only matters while something waits to go: a flush that wrote all there was
  // leaves its bytes to the next one that has to wait, and arms no timer for them.
  if (sent >= budget || tx_more_ || !dgram_out_.empty()) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ScheduleTimerLocked();
}

void ConnCore::SendQueuedLocked() {
  if (sending_) return;
  sending_ = true;
  while (tx_queue_.count > 0) {
    std::swap(tx_queue_, tx_sending_);
    // Callers hold `mu` through a guard; it is theirs again before this returns.
    mu.unlock();
    socket_->SendBatch(tx_sending_, remote_);
    mu.lock();
    tx_sending_.count = 0;
    if (tx_more_ && !closed_) WritePacketsLocked();
  }
  sending_ = false;
  if (closed_) cv.notify_all();  // ReleaseOnLoop may be waiting to close the socket
}

ConnCore::Written ConnCore::WriteDatagramLocked(PacketOut& out, ngtcp2_tstamp ts) {
  if (dgram_out_.empty() || !ready_) return Written::kNothing;
  auto d = dgram_out_.front()->data();
  ngtcp2_vec v{d.data(), d.size()};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(conn_, &out.ps.path, &out.pi, out.buf, out.cap, &accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
  if (n < 0) {
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      // Queued before the peer's limits were known and beyond them: it never goes.
      dgram_out_.pop_front();
      return Written::kMore;
    }
    FailLocked(static_cast<int>(n));
    return Written::kFailed;
  }
  if (accepted) {
    dgram_out_.pop_front();
  } else if (n == 0 && d.size() > DatagramLimitLocked()) {
    dgram_out_.pop_front();  // never fits a packet (the peer's id grew): must not block the rest
    return Written::kMore;
  }
  if (n == 0) return Written::kDone;  // congestion window full: the queue waits for acks
  SendOut(out, n);
  return Written::kMore;
}

StreamState* ConnCore::WritableStreamLocked() const {
  // Round robin: the first pending stream after the one served last, so none starves.
  auto pending = [](const auto& kv) { return kv.second->HasPending() && !kv.second->blocked; };
  auto it = std::find_if(streams_.upper_bound(last_served_), streams_.end(), pending);
  if (it == streams_.end()) it = std::find_if(streams_.begin(), streams_.end(), pending);
  return it == streams_.end() ? nullptr : it->second.get();
}

ConnCore::Written ConnCore::WriteStreamLocked(PacketOut& out, ngtcp2_tstamp ts) {
  StreamState* pick = WritableStreamLocked();
  if (!pick) return Written::kNothing;
  // The unsent part of the queued chunks, as far as the vector reaches.
  std::array<ngtcp2_vec, 16> vecs;
  size_t nv = 0;
  uint64_t off = pick->tx_base;
  for (auto& chunk : pick->tx_chunks) {
    uint64_t end = off + chunk.size();
    if (end > pick->tx_sent && nv < vecs.size()) {
      size_t skip = pick->tx_sent > off ? static_cast<size_t>(pick->tx_sent - off) : 0;
      vecs[nv++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
    }
    off = end;
  }
  uint64_t remaining = pick->tx_end - pick->tx_sent;
  uint64_t in_vecs = 0;
  for (size_t i = 0; i < nv; ++i) in_vecs += vecs[i].len;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  if (pick->fin_wanted && in_vecs == remaining) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize ndatalen = -1;
  auto n = ngtcp2_conn_writev_stream(conn_, &out.ps.path, &out.pi, out.buf, out.cap, &ndatalen,
                                     flags, pick->id, vecs.data(), nv, ts);
  if (n < 0) {
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      pick->blocked = true;
      return Written::kMore;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      pick->tx_error = "stream closed";
      cv.notify_all();  // a writer waiting for room learns it
      return Written::kMore;
    }
    FailLocked(static_cast<int>(n));
    return Written::kFailed;
  }
  if (ndatalen >= 0) {
    pick->tx_sent += static_cast<uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == in_vecs) {
      pick->fin_sent = true;
    }
  }
  if (n == 0) {
    if (ndatalen < 0) pick->blocked = true;
    return WritableStreamLocked() ? Written::kMore : Written::kDone;
  }
  last_served_ = pick->id;
  SendOut(out, n);
  return Written::kMore;
}

ConnCore::Written ConnCore::WriteControlLocked(PacketOut& out, ngtcp2_tstamp ts) {
  auto n = ngtcp2_conn_writev_stream(conn_, &out.ps.path, &out.pi, out.buf, out.cap, nullptr,
                                     NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
  if (n < 0) {
    FailLocked(static_cast<int>(n));
    return Written::kFailed;
  }
  if (n == 0) return Written::kDone;
  SendOut(out, n);
  return Written::kMore;
}

// ---------------------------------------------------------------------------------------
// Datagrams and the exporter

namespace {

size_t VarintLen(uint64_t n) { return n < 64 ? 1 : n < 16384 ? 2 : n < (1u << 30) ? 4 : 8; }

}  // namespace

size_t ConnCore::DatagramLimitLocked() {
  // What one packet carries: short header with the peer's connection id, the longest packet
  // number, the AEAD tag and the frame's type and length.
  size_t limit = max_datagram_;
  if (const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_)) {
    size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + VarintLen(quic_.initial_packet_size);
    limit = std::min(limit, quic_.initial_packet_size - overhead);
  }
  // What the peer takes, once its transport parameters are known.
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
    uint64_t frame = p->max_datagram_frame_size;
    if (frame < 2) return 0;
    uint64_t n = std::min<uint64_t>(frame - 2, limit);
    while (n > 0 && 1 + VarintLen(n) + n > frame) --n;
    limit = static_cast<size_t>(n);
  }
  return limit;
}

Result<void> ConnCore::SendDatagramLocked(std::span<const uint8_t> data, bool flush) {
  if (closed_) return fail(closed_->message);
  size_t limit = DatagramLimitLocked();
  if (limit == 0) return fail("peer does not accept datagrams", kDatagramUnsupported);
  if (data.size() > limit) {
    return fail(fmt::format("datagram too large: {} > {}", data.size(), limit), kDatagramTooLarge);
  }
  if (dgram_out_.size() >= kDatagramQueueOut) {
    return fail("datagram queue full", kDatagramCongestion);
  }
  auto b = loop_.datagram_pool().Acquire();
  b->Assign(data);
  dgram_out_.push_back(std::move(b));
  out_size_.store(dgram_out_.size(), std::memory_order_relaxed);
  if (flush) FlushLocked();
  return {};
}

Result<void> ConnCore::StageDatagram(std::span<const uint8_t> data) {
  size_t limit = dgram_limit_.load(std::memory_order_acquire);
  if (limit == 0 || is_closed.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu);
    return SendDatagramLocked(data, false);
  }
  if (data.size() > limit) {
    return fail(fmt::format("datagram too large: {} > {}", data.size(), limit), kDatagramTooLarge);
  }
  auto b = loop_.datagram_pool().Acquire();
  b->Assign(data);
  std::lock_guard lock(stage_mu_);
  if (staged_.size() + out_size_.load(std::memory_order_relaxed) >= kDatagramQueueOut) {
    return fail("datagram queue full", kDatagramCongestion);
  }
  staged_.push_back(std::move(b));
  return {};
}

Result<std::vector<uint8_t>> ConnCore::ExportLocked(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) {
  if (!ready_) return fail("tls exporter: handshake not complete");
  return tls_.Export(label, context, length);
}

}  // namespace tavelo::dataplane
