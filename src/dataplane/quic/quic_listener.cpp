// QUIC listeners: the listener core, its QuicListener handle and ListenQuic.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "dataplane/quic/conn_core.h"
#include "dataplane/quic/listener_core.h"

namespace tavelo::dataplane {

ListenerCore::ListenerCore(QuicLoop::Io& loop, std::shared_ptr<UdpSocket> socket, TlsConfig tls,
                           QuicConfig quic)
    : loop_(loop), socket_(std::move(socket)), tls_(std::move(tls)), quic_(quic) {
  RandomBytes(reset_secret_.data(), reset_secret_.size());
}

void ListenerCore::ResetToken(const uint8_t* cid, size_t len, uint8_t* token) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), &c) != 0) {
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

void ListenerCore::SendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t n,
                                      const udp::endpoint& from) {
  // Smaller than the packet that caused it, so two endpoints can never loop, and never
  // below the smallest reset a peer recognises.
  constexpr size_t kLongest = 43;
  size_t len = std::min(n - 1, kLongest);
  if (n == 0 || len < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) {
    return;
  }
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  ResetToken(dcid, dcidlen, token);
  std::array<uint8_t, kLongest> rand;
  // The random part includes the first byte, whose top bits ngtcp2 sets.
  size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  RandomBytes(rand.data(), randlen);
  std::array<uint8_t, kLongest> buf;
  auto w = ngtcp2_pkt_write_stateless_reset(buf.data(), len, token, rand.data(), randlen);
  if (w > 0) socket_->SendTo(buf.data(), static_cast<size_t>(w), from);
}

void ListenerCore::Start() {
  ReadUdp(socket_, [self = shared_from_this()](std::span<const RxDatagram> batch) {
    self->OnPackets(batch);
  });
}

void ListenerCore::Register(const std::string& cid, std::shared_ptr<ConnCore> core) {
  std::lock_guard lock(mu_);
  cids_[cid] = std::move(core);
}

void ListenerCore::Unregister(const std::vector<std::string>& cids) {
  std::lock_guard lock(mu_);
  for (const auto& c : cids) cids_.erase(c);
  MaybeCloseSocketLocked();
}

bool ListenerCore::Ready(std::shared_ptr<ConnCore> core) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ready_.push_back(std::move(core));
  cv_.notify_all();
  return true;
}

Result<std::shared_ptr<QuicConnection>> ListenerCore::Accept(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return closed_ || !ready_.empty(); });
  if (!ready_.empty()) {
    auto core = std::move(ready_.front());
    ready_.pop_front();
    return std::make_shared<QuicConnection>(std::move(core));
  }
  if (closed_) return fail("server closed");
  return fail("context canceled");
}

void ListenerCore::Close() {
  std::deque<std::shared_ptr<ConnCore>> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending.swap(ready_);
    cv_.notify_all();
  }
  // Handshaked but never accepted: nobody will ever own them.
  for (auto& core : pending) {
    std::lock_guard lock(core->mu);
    core->CloseLocked(0, "server closed");
  }
  std::lock_guard lock(mu_);
  MaybeCloseSocketLocked();
}

void ListenerCore::MaybeCloseSocketLocked() {
  if (!closed_ || !cids_.empty() || socket_closing_) return;
  socket_closing_ = true;
  asio::post(loop_.context(), [s = socket_] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
}

void ListenerCore::OnPackets(std::span<const RxDatagram> batch) {
  // Each run of datagrams for the same connection goes in under one lock of it.
  std::shared_ptr<ConnCore> run_core;
  size_t run_start = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto core = Route(batch[i]);
    if (core != run_core) {
      if (run_core) run_core->OnPackets(batch.subspan(run_start, i - run_start));
      run_core = std::move(core);
      run_start = i;
    }
    if (!run_core) run_start = i + 1;
  }
  if (run_core) run_core->OnPackets(batch.subspan(run_start));
}

std::shared_ptr<ConnCore> ListenerCore::Route(const RxDatagram& d) {
  const uint8_t* data = d.data;
  size_t n = d.len;
  const udp::endpoint& from = d.from;
  if (n == 0) return nullptr;  // ngtcp2 asserts on an empty packet
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv != 0) return nullptr;  // version negotiation is not offered: QUIC v1 only
  std::shared_ptr<ConnCore> core;
  {
    std::lock_guard lock(mu_);
    auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) core = it->second;
  }
  if (!core) {
    if (!(data[0] & 0x80)) {
      // A short-header packet for an id we no longer know (a connection whose close the
      // peer lost): the reset tells the peer at once.
      if (vc.dcidlen == kCidLen) SendStatelessReset(vc.dcid, vc.dcidlen, n, from);
      return nullptr;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return nullptr;
    }
    core = std::make_shared<ConnCore>(loop_, socket_, true, from, tls_, quic_);
    core->on_ready = [w = weak_from_this()](std::shared_ptr<ConnCore> c) {
      auto l = w.lock();
      return l && l->Ready(std::move(c));
    };
    if (!core->Init(&hd, weak_from_this())) return nullptr;
  }
  return core;
}

QuicListener::QuicListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
QuicListener::~QuicListener() { Close(); }

Result<std::shared_ptr<QuicConnection>> QuicListener::Accept(std::stop_token stop) {
  return core_->Accept(stop);
}
std::string QuicListener::Address() const { return core_->Address(); }
void QuicListener::Close() { core_->Close(); }

Result<std::unique_ptr<QuicListener>> ListenQuic(QuicLoop& loop, const std::string& address,
                                                 const TlsConfig& tls, const QuicConfig& quic) {
  auto& io = loop.io();
  auto ep = ResolveAddress(io.context(), address);
  if (!ep) return std::unexpected(ep.error());
  auto sock = OpenSocket(io.context(), *ep);
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<ListenerCore>(io, *sock, tls, quic);
  asio::post(io.context(), [core] { core->Start(); });
  return std::make_unique<QuicListener>(std::move(core));
}

}  // namespace tavelo::dataplane
