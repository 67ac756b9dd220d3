// Bidirectional QUIC streams: the connection's stream events and operations, and the
// QuicStream handle. Locking as in conn_core.cpp: all of it under the connection's mutex.
#include <fmt/format.h>

#include <algorithm>

#include "dataplane/quic/conn_core.h"

namespace tavelo::dataplane {

namespace {

// Bytes a writer may have queued but unacknowledged before Write waits.
constexpr uint64_t kStreamUnackedLimit = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------------------
// Stream events from ngtcp2

int ConnCore::RecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& st = *it->second;
  if (st.released) {
    // Nobody reads it: give the connection its credit back at once.
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  st.rx.insert(st.rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
  cv.notify_all();
  return 0;
}

int ConnCore::AckedStreamData(int64_t id, uint64_t offset, uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& st = *it->second;
  uint64_t acked = offset + len;
  while (!st.tx_chunks.empty() && st.tx_base + st.tx_chunks.front().size() <= acked) {
    st.tx_base += st.tx_chunks.front().size();
    st.tx_chunks.pop_front();
  }
  cv.notify_all();
  return 0;
}

int ConnCore::StreamOpen(int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = std::make_shared<StreamState>(id);
  streams_[id] = st;
  accept_queue.push_back(std::move(st));
  cv.notify_all();
  return 0;
}

int ConnCore::StreamClose(int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    auto& st = *it->second;
    st.gone = true;
    if (!st.rx_fin && !st.rx_error) st.rx_error = "stream reset";
    // Closed with bytes unacknowledged: the stream was reset, a waiting writer must learn.
    if (!st.tx_error && (st.tx_base < st.tx_end || (st.fin_wanted && !st.fin_sent))) {
      st.tx_error = "stream closed";
    }
    streams_.erase(it);
  }
  if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  cv.notify_all();
  return 0;
}

int ConnCore::StreamReset(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it != streams_.end() && !it->second->rx_fin) {
    it->second->rx_error = fmt::format("stream {} canceled by remote with error code {}", id, code);
  }
  cv.notify_all();
  return 0;
}

int ConnCore::StreamStopSending(int64_t /*id*/, uint64_t /*code*/) {
  // ngtcp2 calls this when this side stops reading (our own shutdown_stream_read), not for
  // the peer's STOP_SENDING: the sending side is untouched. A stop from the peer resets our
  // sending side inside ngtcp2 and shows as a failed write or the stream's close.
  return 0;
}

int ConnCore::ExtendMaxStreams() {
  cv.notify_all();
  return 0;
}

int ConnCore::ExtendMaxStreamData(int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->blocked = false;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Stream operations

Result<std::shared_ptr<StreamState>> ConnCore::OpenStreamLocked(bool& blocked) {
  blocked = false;
  if (closed_) return fail(closed_->message);
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    blocked = true;
    return fail("too many open streams");
  }
  if (rv != 0) return fail(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
  auto st = std::make_shared<StreamState>(id);
  streams_[id] = st;
  return st;
}

bool ConnCore::CanOpenStreamLocked() const {
  return closed_.has_value() || ngtcp2_conn_get_streams_bidi_left(conn_) > 0;
}

void ConnCore::ConsumedLocked(StreamState& st, size_t n) {
  if (closed_ || n == 0) return;
  // The stream's own window matters only while ngtcp2 still has the stream; the
  // connection's counts every byte the peer sent, also after the stream ended.
  if (!st.gone && !st.released) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  FlushLocked();
}

void ConnCore::ReleaseStreamLocked(StreamState& st) {
  if (closed_ || st.released) return;
  st.released = true;
  // Bytes nobody will read now are credited to the connection like read ones.
  size_t unread = st.rx.size();
  st.rx.clear();
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  if (!st.gone) {
    // A stream closed for writing keeps sending what it was given, FIN included.
    if (!st.fin_wanted) ngtcp2_conn_shutdown_stream_write(conn_, 0, st.id, 0);
    if (!st.rx_fin && !st.rx_error) ngtcp2_conn_shutdown_stream_read(conn_, 0, st.id, 0);
  }
  FlushLocked();
}

// ---------------------------------------------------------------------------------------
// QuicStream

QuicStream::QuicStream(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
  std::lock_guard lock(core_->mu);
  core_->ReleaseStreamLocked(*state_);
}

int64_t QuicStream::Id() const { return state_->id; }

Result<size_t> QuicStream::Read(std::span<uint8_t> buf, std::stop_token stop) {
  std::unique_lock lock(core_->mu);
  auto& st = *state_;
  bool ok = WaitUntil(core_->cv, lock, stop, st.deadline,
                      [&] { return !st.rx.empty() || st.rx_fin || st.rx_error.has_value(); });
  if (!st.rx.empty()) {
    size_t n = std::min(buf.size(), st.rx.size());
    std::copy_n(st.rx.begin(), n, buf.begin());
    st.rx.erase(st.rx.begin(), st.rx.begin() + static_cast<std::ptrdiff_t>(n));
    core_->ConsumedLocked(st, n);
    return n;
  }
  if (st.rx_fin) return size_t{0};
  if (st.rx_error) return fail(*st.rx_error);
  if (!ok && stop.stop_requested()) return fail("context canceled");
  return fail("deadline exceeded");
}

Result<void> QuicStream::ReadFull(std::span<uint8_t> buf, std::stop_token stop) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got), stop);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("unexpected EOF");
    got += *n;
  }
  return {};
}

Result<void> QuicStream::Write(std::span<const uint8_t> data, std::stop_token stop) {
  std::unique_lock lock(core_->mu);
  auto& st = *state_;
  if (st.fin_wanted) return fail("write on closed stream");
  bool ok = WaitUntil(core_->cv, lock, stop, st.deadline, [&] {
    return st.tx_error.has_value() || st.tx_end - st.tx_base < kStreamUnackedLimit;
  });
  if (st.tx_error) return fail(*st.tx_error);
  if (!ok) return fail(stop.stop_requested() ? "context canceled" : "deadline exceeded");
  if (data.empty()) return {};
  st.tx_chunks.emplace_back(data.begin(), data.end());
  st.tx_end += data.size();
  core_->FlushLocked();
  return {};
}

void QuicStream::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(core_->mu);
  state_->deadline = deadline;
  core_->cv.notify_all();
}

void QuicStream::Reset() {
  std::lock_guard lock(core_->mu);
  if (state_->fin_wanted) return;
  core_->ReleaseStreamLocked(*state_);
  state_->tx_error = "stream reset";
  state_->rx_error = "stream reset";
  core_->cv.notify_all();
}

void QuicStream::Close() {
  std::lock_guard lock(core_->mu);
  if (state_->fin_wanted) return;
  state_->fin_wanted = true;
  core_->FlushLocked();
}

}  // namespace tavelo::dataplane
