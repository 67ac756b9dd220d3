// QUIC connections: the QuicConnection handle over its core, and DialQuic.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "dataplane/quic/conn_core.h"

namespace tavelo::dataplane {

// Turns a connection driven by the I/O loop into blocking calls. The handle's methods go to the
// shared core, under `mu` for connection state and streams and under `in_mu` for received
// datagrams. Waiting calls sleep on a condition variable until there is something to return, the
// connection closes or the caller stops them. DialQuic sets up socket and core, starts reading,
// sends the first packets and waits for the handshake.
QuicConnection::QuicConnection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

// Streams share the core, so letting go of it here would not end the connection. The close takes
// `mu`, so the last handle must not be dropped while holding it.
QuicConnection::~QuicConnection() { CloseWithError(0, "shutdown"); }

uint64_t QuicConnection::Serial() const { return core_->serial(); }
std::string QuicConnection::RemoteAddress() const { return core_->remote_text(); }
std::string QuicConnection::LocalAddress() const { return core_->local_text(); }

std::chrono::steady_clock::time_point QuicConnection::LastPacketReceived() const {
  // Relaxed order is enough: the time stands alone and vouches for no other data.
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(core_->last_rx_ns.load(std::memory_order_relaxed)));
}

ConnectionState QuicConnection::State() const {
  std::lock_guard lock(core_->mu);
  return core_->state();
}

// Takes no lock, so it is cheap per packet, but the answer may be outdated by the time the caller
// acts.
bool QuicConnection::Alive() const { return !core_->is_closed.load(std::memory_order_acquire); }

std::optional<CloseInfo> QuicConnection::Closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed();
}

Result<std::vector<uint8_t>> QuicConnection::ExportKeyingMaterial(std::string_view label,
                                                                  std::span<const uint8_t> context,
                                                                  size_t length) const {
  std::lock_guard lock(core_->mu);
  return core_->ExportLocked(label, context, length);
}

Result<void> QuicConnection::SendDatagram(std::span<const uint8_t> data, bool flush) {
  // Called without `mu`, unlike the path below, so StageDatagram has to guard what it touches
  // itself.
  if (!flush) return core_->StageDatagram(data);
  std::lock_guard lock(core_->mu);
  return core_->SendDatagramLocked(data);
}

void QuicConnection::Flush() {
  std::lock_guard lock(core_->mu);
  core_->FlushLocked();
}

size_t QuicConnection::MaxDatagramSize() const {
  return core_->quic().initial_packet_size - kDatagramOverhead;
}

Result<std::vector<uint8_t>> QuicConnection::ReceiveDatagram(std::stop_token stop) {
  auto b = ReceivePacket(stop);
  if (!b) return std::unexpected(b.error());
  auto d = (*b)->data();
  return std::vector<uint8_t>(d.begin(), d.end());
}

size_t QuicConnection::ReceiveWaiting(std::vector<PacketPool::Handle>& out, size_t max) {
  std::lock_guard lock(core_->in_mu);
  // Fixed before the loop, since the queue shrinks as it runs: with 5 waiting and `max` 32, 5 are
  // taken. Zero does not tell an empty queue from a closed connection; ReceivePacket does.
  const size_t n = std::min(max, core_->dgram_in.size());
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(core_->dgram_in.front()));
    core_->dgram_in.pop_front();
  }
  return n;
}

Result<PacketPool::Handle> QuicConnection::ReceivePacket(std::stop_token stop) {
  {
    std::unique_lock lock(core_->in_mu);
    ++core_->in_waiters;
    core_->in_cv.wait(lock, stop, [&] { return !core_->dgram_in.empty() || core_->in_closed; });
    --core_->in_waiters;
    // Looked at before `in_closed`, so datagrams queued before a close are still delivered.
    if (!core_->dgram_in.empty()) {
      auto d = std::move(core_->dgram_in.front());
      core_->dgram_in.pop_front();
      return d;
    }
    if (!core_->in_closed) return fail("context canceled");
  }
  // `closed()` is read unchecked below, so it must be set by the time a reader that saw
  // `in_closed` gets `mu`.
  std::lock_guard lock(core_->mu);  // never under in_mu
  return fail(core_->closed()->message);
}

Result<std::shared_ptr<QuicStream>> QuicConnection::OpenStreamSync(std::stop_token stop) {
  std::unique_lock lock(core_->mu);
  for (;;) {
    bool blocked = false;
    // Tried before any wait, so an available stream is returned even if stop was already
    // requested. After a wait the lock is still held, so no other caller can take the stream in
    // between.
    auto st = core_->OpenStreamLocked(blocked);
    if (st) return std::make_shared<QuicStream>(core_, std::move(*st));
    if (!blocked) return std::unexpected(st.error());
    // Woken when the peer raises the stream limit, or by the stop request.
    if (!core_->cv.wait(lock, stop, [&] { return core_->CanOpenStreamLocked(); })) {
      return fail("context canceled");
    }
  }
}

Result<std::shared_ptr<QuicStream>> QuicConnection::AcceptStream(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(core_->mu);
  bool ok = WaitUntil(core_->cv, lock, stop, deadline,
                      [&] { return !core_->accept_queue.empty() || core_->closed().has_value(); });
  // A queued stream wins over a close, a passed deadline and a stop request.
  if (!core_->accept_queue.empty()) {
    auto st = std::move(core_->accept_queue.front());
    core_->accept_queue.pop_front();
    return std::make_shared<QuicStream>(core_, std::move(st));
  }
  if (core_->closed()) return fail(core_->closed()->message);
  // When the deadline has passed and stop is requested too, the stop is reported.
  if (!ok && !stop.stop_requested()) return fail("deadline exceeded");
  return fail("context canceled");
}

void QuicConnection::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mu);
  core_->CloseLocked(code, reason);
}

bool QuicConnection::WaitClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mu);
  // Returns the condition's final value, so a close seen just as the limit expires still counts as
  // true.
  return core_->cv.wait_for(lock, limit, [&] { return core_->closed().has_value(); });
}

bool QuicConnection::WaitClosed(std::stop_token stop) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait(lock, stop, [&] { return core_->closed().has_value(); });
}

Result<std::shared_ptr<QuicConnection>> DialQuic(QuicLoop& loop, const std::string& address,
                                                 const TlsConfig& tls, const QuicConfig& quic,
                                                 std::stop_token stop) {
  auto& io = loop.io();
  auto remote = ResolveAddress(io.context(), address);
  if (!remote) return std::unexpected(remote.error());
  // The socket must be of the remote's address family to connect to it; port 0 lets the kernel
  // choose one.
  udp::endpoint any(remote->address().is_v6() ? udp::v6() : udp::v4(), 0);
  auto sock = OpenSocket(io.context(), any);
  if (!sock) return std::unexpected(sock.error());
  // Connected, so that the kernel reports a closed port and the dial ends at once.
  boost::system::error_code ec;
  (*sock)->sock.connect(*remote, ec);
  // Connecting a UDP socket sends nothing, so an error here is a local one, such as no route.
  if (ec) return fail(fmt::format("dial udp {}: {}", address, ec.message()));
  auto core = std::make_shared<ConnCore>(io, *sock, false, *remote, tls, quic);
  if (auto ok = core->Init(nullptr, {}); !ok) return std::unexpected(ok.error());
  // Declared before `lock`, so on a failed dial the lock is released first and the handle's
  // destructor can take `mu`.
  auto conn = std::make_shared<QuicConnection>(core);
  // Reading must start on the loop thread. The captured pointer keeps the core alive until the
  // task has run.
  asio::post(io.context(), [core] { core->StartClientReceive(); });
  std::unique_lock lock(core->mu);
  core->FlushLocked();
  core->cv.wait(lock, stop, [&] { return core->ready() || core->closed().has_value(); });
  // Both are checked, as the connection may complete its handshake and close again before this
  // thread wakes.
  if (core->ready() && !core->closed()) return conn;
  if (core->closed()) return fail(core->closed()->message);
  // Ends the abandoned handshake now; the close from the handle's destructor then does nothing.
  core->CloseLocked(0, "");
  return fail("context canceled");
}

}  // namespace tavelo::dataplane
