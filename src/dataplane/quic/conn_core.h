// The core of one QUIC connection behind its QuicConnection handle: the ngtcp2 connection,
// its TLS session, its streams and datagram queues, and its timer. Private to
// dataplane/quic. The locking rule is stated at the top of conn_core.cpp.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_connection.h"
#include "dataplane/quic/quic_io.h"
#include "dataplane/quic/quic_tls.h"
#include "dataplane/quic/stream_state.h"

namespace tavelo::dataplane {

constexpr size_t kCidLen = 16;            // our connection ids
constexpr size_t kMaxPacket = 1500;       // largest UDP payload written
constexpr size_t kDatagramOverhead = 40;  // short header, packet number, tag, frame header
// Shortest closing period: three PTOs on a fast path are a few milliseconds, less than a
// peer's packets already on their way may take.
constexpr std::chrono::milliseconds kMinClosingPeriod{300};

// The ngtcp2 callbacks of every connection: one table of short trampolines into ConnCore's
// members (quic_callbacks.cpp).
extern const ngtcp2_callbacks kConnCallbacks;

class ListenerCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(QuicLoop::Io& loop, std::shared_ptr<UdpSocket> socket, bool server,
           const udp::endpoint& remote, TlsConfig tls, QuicConfig quic);
  ~ConnCore();

  // Builds the ngtcp2 connection and TLS session. Server: `client_hd` is the client's
  // first Initial packet header; `retry_odcid`, when that Initial carried our Retry token,
  // the id the client first sent to, taken from the token.
  Result<void> Init(const ngtcp2_pkt_hd* client_hd, std::weak_ptr<ListenerCore> listener,
                    const ngtcp2_cid* retry_odcid = nullptr);

  // UDP datagrams for this connection, read in one go (loop thread): fed to ngtcp2 under
  // one lock, then answered with one flush.
  void OnPackets(std::span<const RxDatagram> batch);
  // Client: starts reading its own socket.
  void StartClientReceive();
  // The dialled socket was refused (nothing listens there): ends a handshake at once.
  void OnRefused();

  uint64_t serial() const { return serial_; }
  const std::string& remote_text() const { return remote_text_; }
  const std::string& local_text() const { return local_text_; }
  bool server() const { return server_; }
  const QuicConfig& quic() const { return quic_; }

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;

  // --- under mu ---
  bool ready() const { return ready_; }
  const std::optional<CloseInfo>& closed() const { return closed_; }
  const ConnectionState& state() const { return state_; }
  size_t max_datagram() const { return max_datagram_; }

  // Writes every packet ngtcp2 has to send now, then re-arms the timer.
  void FlushLocked();
  void CloseLocked(uint64_t code, std::string_view reason);
  Result<void> SendDatagramLocked(std::span<const uint8_t> data, bool flush = true);
  // Queues a datagram for the next flush without taking `mu`, so a sender never waits for
  // the I/O thread reading packets. Before the handshake, and after a close, it takes the
  // locked path, which knows why a datagram cannot go.
  Result<void> StageDatagram(std::span<const uint8_t> data);

  // The largest datagram that fits one packet and the peer's limit; 0 when the peer takes
  // none.
  size_t DatagramLimitLocked();
  Result<std::vector<uint8_t>> ExportLocked(std::string_view label,
                                            std::span<const uint8_t> context, size_t length);
  // Streams (quic_stream.cpp).
  Result<std::shared_ptr<StreamState>> OpenStreamLocked(bool& blocked);
  bool CanOpenStreamLocked() const;
  void ConsumedLocked(StreamState& st, size_t n);
  void ReleaseStreamLocked(StreamState& st);

  // Received datagrams for the reader, behind a lock of their own so that taking one never
  // waits for the connection's lock. Pooled: the reader works on them in place. `in_mu` may
  // be taken while holding `mu`, never the other way round.
  std::mutex in_mu;
  std::condition_variable_any in_cv;
  std::deque<PacketPool::Handle> dgram_in;  // under in_mu
  bool in_closed = false;                   // under in_mu: the connection has closed
  int in_waiters = 0;                       // under in_mu: readers asleep on in_cv
  // Steady-clock nanoseconds of the last packet the connection accepted; 0 before the first.
  std::atomic<int64_t> last_rx_ns{0};
  // Set once the connection has closed: read on the packet path without taking `mu`.
  std::atomic<bool> is_closed{false};
  std::deque<std::shared_ptr<StreamState>> accept_queue;

  // Server: the handshake of this connection completed; hands it to the listener once.
  // False when the listener no longer takes connections.
  std::function<bool(std::shared_ptr<ConnCore>)> on_ready;
  // Server: the listener's handshake slot this connection holds (under mu); let go when the
  // handshake completes or the connection closes.
  std::shared_ptr<void> handshake_slot;

 private:
  friend struct ConnCallbacks;

  // What a writing stage of FlushLocked did.
  enum class Written {
    kNothing,  // nothing to write here: the next stage may
    kMore,     // wrote or dropped something: write on
    kDone,     // nothing more can go out now
    kFailed,   // the connection failed and is closed
  };
  // One packet being written, into the next free slot of tx_queue_.
  struct PacketOut {
    uint8_t* buf = nullptr;
    size_t cap = 0;
    ngtcp2_path_storage ps;
    ngtcp2_pkt_info pi{};
    bool wrote = false;  // a packet went out since the last count
  };
  void SendOut(PacketOut& out, ngtcp2_ssize n) {
    tx_queue_.len[tx_queue_.count++] = static_cast<size_t>(n);
    out.wrote = true;
  }
  // Writes packets into tx_queue_ until nothing more may go out now or the queue is full.
  void WritePacketsLocked();
  // Sends what tx_queue_ holds with `mu` released for the system call; the thread already
  // sending does it instead when there is one, so packets leave in the order written.
  void SendQueuedLocked();
  Written WriteDatagramLocked(PacketOut& out, ngtcp2_tstamp ts);
  Written WriteStreamLocked(PacketOut& out, ngtcp2_tstamp ts);
  Written WriteControlLocked(PacketOut& out, ngtcp2_tstamp ts);
  StreamState* WritableStreamLocked() const;

  // Callback handlers (run under mu, from inside ngtcp2 calls). Connection events:
  int HandshakeCompleted();
  int HandshakeConfirmed();
  int RecvDatagram(const uint8_t* data, size_t len);
  int NewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len);
  int RemoveConnectionId(const ngtcp2_cid* cid);
  // Stream events (quic_stream.cpp):
  int RecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int AckedStreamData(int64_t id, uint64_t offset, uint64_t len);
  int StreamOpen(int64_t id);
  int StreamClose(int64_t id);
  int StreamReset(int64_t id, uint64_t code);
  int StreamStopSending(int64_t id, uint64_t code);
  int ExtendMaxStreams();
  int ExtendMaxStreamData(int64_t id);

  void SendPacket(const uint8_t* data, size_t len) { socket_->SendTo(data, len, remote_); }
  // One datagram of OnPackets; false when the rest of the batch is not for ngtcp2.
  bool ReadPacketLocked(const RxDatagram& d);
  // Hands dgram_rx_ to the reader, waking it only when it sleeps.
  void DeliverLocked();
  void SendConnectionCloseLocked(const ngtcp2_ccerr& cc);
  void FailLocked(int liberr);
  void FinishLocked(CloseInfo info);
  void CleanupOnLoop();
  void ReleaseOnLoop();
  void ScheduleTimerLocked();
  void RearmOnLoop();
  void OnTimer();
  ngtcp2_path Path() {
    return ngtcp2_path{
        {const_cast<sockaddr*>(socket_->local.data()),
         static_cast<ngtcp2_socklen>(socket_->local.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
  }

  QuicLoop::Io& loop_;
  std::shared_ptr<UdpSocket> socket_;
  bool server_;
  udp::endpoint remote_;
  std::string remote_text_, local_text_;
  TlsConfig tls_config_;
  QuicConfig quic_;
  uint64_t serial_;
  size_t max_datagram_ = 0;
  std::weak_ptr<ListenerCore> listener_;

  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_;                  // after tls_config_, which it refers to
  std::vector<std::string> scids_;  // our connection ids known to the listener

  bool ready_ = false;
  bool handed_out_ = false;
  bool refused_ = false;  // server: the listener closed before the handshake completed
  std::optional<CloseInfo> closed_;
  ConnectionState state_;
  std::deque<PacketPool::Handle> dgram_out_;
  // Datagrams staged without `mu` (StageDatagram), moved to dgram_out_ by the next flush.
  std::mutex stage_mu_;
  std::vector<PacketPool::Handle> staged_;  // under stage_mu_
  std::atomic<size_t> out_size_{0};         // dgram_out_.size() as of the last flush
  std::atomic<size_t> dgram_limit_{0};      // DatagramLimitLocked() once ready, else 0
  void TakeStagedLocked();
  // Datagrams read from the current packets, handed to dgram_in together by DeliverLocked.
  std::deque<PacketPool::Handle> dgram_rx_;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  int64_t last_served_ = -1;  // the stream that last had a packet
  // After a close sent by us: the packet, answered to the peer's later packets for the
  // closing period (three PTOs), and how many of those came.
  std::vector<uint8_t> close_pkt_;
  std::chrono::nanoseconds closing_for_{0};
  uint64_t closing_rx_ = 0;

  // Written and not yet sent; the batch a thread is sending while `sending_`.
  TxBatch tx_queue_, tx_sending_;
  bool sending_ = false;
  bool tx_more_ = false;  // the last write stopped at a full tx_queue_

  asio::steady_timer timer_;             // loop thread only
  ngtcp2_tstamp timer_at_ = UINT64_MAX;  // loop thread only: what timer_ waits for
  std::atomic<ngtcp2_tstamp> armed_{UINT64_MAX};
  std::atomic<bool> rearm_posted_{false};  // a RearmOnLoop is on its way
};

// Waits on the connection's condition until `pred`, the stop request or `deadline`.
template <typename Pred>
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               std::stop_token stop, std::chrono::steady_clock::time_point deadline, Pred pred) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    return cv.wait(lock, stop, pred);
  }
  return cv.wait_until(lock, stop, deadline, pred);
}

}  // namespace tavelo::dataplane
