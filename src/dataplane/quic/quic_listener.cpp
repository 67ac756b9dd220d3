// QUIC listeners: the listener core, its QuicListener handle and ListenQuic.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

#include "dataplane/quic/conn_core.h"
#include "dataplane/quic/listener_core.h"

namespace tavelo::dataplane {

namespace {

// How long a client has to come back with the token of our Retry: a few round trips.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Retry tokens are stamped and checked with this one monotonic clock, so a change of the wall
// clock neither expires nor revives them.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The sender's address without its port: the key of the per-address handshake count.
std::string AddressKey(const udp::endpoint& ep) {
  // The key is the raw address, 4 or 16 bytes, so an IPv4 and an IPv6 key can never be equal.
  const auto a = ep.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace

ListenerCore::ListenerCore(QuicLoop::Io& loop, std::shared_ptr<UdpSocket> socket, TlsConfig tls,
                           QuicConfig quic, ListenHooks hooks)
    : loop_(loop),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      quic_(quic),
      hooks_(std::move(hooks)) {
  // Drawn anew for each listener and never stored: reset tokens and Retry tokens from an earlier
  // instance mean nothing to this one.
  RandomBytes(reset_secret_.data(), reset_secret_.size());
  RandomBytes(retry_secret_.data(), retry_secret_.size());
}

// The token follows from the id and the secret alone, so it can be made again for a connection
// whose state is long gone.
void ListenerCore::ResetToken(const uint8_t* cid, size_t len, uint8_t* token) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), &c) != 0) {
    // The output is filled even on failure; a peer just won't recognise such a token.
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

void ListenerCore::SendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t n,
                                      const udp::endpoint& from) {
  // Smaller than the packet that caused it, so two endpoints can never loop, and never
  // below the smallest reset a peer recognises.
  constexpr size_t kLongest = 43;
  // A 30-byte packet gets a 29-byte reset, 13 random bytes and the 16-byte token; a 1200-byte one
  // gets 43. With n == 0 the subtraction wraps, which the next check catches before len is used.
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
  // The handler owns the listener, so dropping the QuicListener handle doesn't free it. Closing
  // the socket ends the read loop and lets this reference go.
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
  // Once closed, Close has already emptied the queue, so a connection added now would never be
  // closed or accepted.
  if (closed_) return false;
  ready_.push_back(std::move(core));
  cv_.notify_all();
  return true;
}

Result<std::shared_ptr<QuicConnection>> ListenerCore::Accept(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return closed_ || !ready_.empty(); });
  // Tested before closed_ and the stop: a connection that is already waiting is handed out even if
  // the caller cancelled at the same moment.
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
    // Makes a second call harmless, which the handle relies on: its destructor calls Close again
    // after an explicit one.
    if (closed_) return;
    closed_ = true;
    // Taken out of the queue so that each connection's mutex is locked below without holding mu_.
    pending.swap(ready_);
    cv_.notify_all();
  }
  // Handshaked but never accepted: nobody will ever own them.
  for (auto& core : pending) {
    std::lock_guard lock(core->mu);
    core->CloseLocked(0, "server closed");
  }
  std::lock_guard lock(mu_);
  // Needed here for a listener with no registered ids, as no Unregister would follow to close the
  // socket.
  MaybeCloseSocketLocked();
}

void ListenerCore::MaybeCloseSocketLocked() {
  // Connections share the listener's socket, so it outlives Close until the last id is
  // unregistered. Both Close and Unregister come through here, and socket_closing_ lets only one
  // of them post the close.
  if (!closed_ || !cids_.empty() || socket_closing_) return;
  socket_closing_ = true;
  // Closed on the loop's thread, where the reader waits on it. The handler holds the socket
  // itself, not the listener.
  asio::post(loop_.context(), [s = socket_] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
}

void ListenerCore::OnPackets(std::span<const RxDatagram> batch) {
  // Established connections first: each run of datagrams for the same known connection goes
  // in under one lock of it, while datagrams for unknown ids wait for the end of the batch.
  initials_.clear();
  size_t budget = kNewHandshakesPerBatch;
  std::shared_ptr<ConnCore> run_core;
  size_t run_start = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    std::shared_ptr<ConnCore> core;
    ngtcp2_version_cid vc;
    if (DecodeIds(batch[i], vc)) {
      core = Known(vc);
      // vc points into the datagram's bytes, so these entries are valid only while this batch is
      // being handled.
      if (!core) initials_.emplace_back(i, vc);
    }
    // For datagrams A A x B, with x unknown, the change at index 2 delivers 0 and 1 to A and moves
    // run_start to 3; B then starts its run there and gets it after the loop. A datagram that
    // can't be decoded also ends a run, but is dropped.
    if (core != run_core) {
      if (run_core) run_core->OnPackets(batch.subspan(run_start, i - run_start));
      run_core = std::move(core);
      run_start = i;
    }
    if (!run_core) run_start = i + 1;
  }
  if (run_core) run_core->OnPackets(batch.subspan(run_start));
  // Then new clients, within the batch's handshake budget. An earlier Initial of the batch may
  // have made the connection a later datagram belongs to.
  for (const auto& [i, vc] : initials_) {
    auto core = Known(vc);
    if (!core) core = FromUnknown(batch[i], vc, budget);
    if (core) core->OnPackets(batch.subspan(i, 1));
  }
}

bool ListenerCore::DecodeIds(const RxDatagram& d, ngtcp2_version_cid& vc) {
  if (d.len == 0) return false;  // ngtcp2 asserts on an empty packet
  // Version negotiation is not offered: QUIC v1 only.
  return ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kCidLen) == 0;
}

std::shared_ptr<ConnCore> ListenerCore::Known(const ngtcp2_version_cid& vc) {
  std::lock_guard lock(mu_);
  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  return it == cids_.end() ? nullptr : it->second;
}

std::shared_ptr<ConnCore> ListenerCore::FromUnknown(const RxDatagram& d,
                                                    const ngtcp2_version_cid& vc, size_t& budget) {
  if (!(d.data[0] & 0x80)) {
    // A short-header packet for an id we no longer know (a connection whose close the
    // peer lost): the reset tells the peer at once.
    if (vc.dcidlen == kCidLen) SendStatelessReset(vc.dcid, vc.dcidlen, d.len, d.from);
    return nullptr;
  }
  return Build(d, budget);
}

std::shared_ptr<ConnCore> ListenerCore::Build(const RxDatagram& d, size_t& budget) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data, d.len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
  // Only our Retry tokens prove an address; we hand out no other kind, so any other token
  // counts as none.
  ngtcp2_cid odcid;
  const bool validated = hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  // The token is bound to the sender's address, the version and the id our Retry chose. Success
  // also recovers the client's first destination id into odcid, which Init needs. A bad token is
  // dropped, not answered with another Retry.
  if (validated && ngtcp2_crypto_verify_retry_token(
                       &odcid, hd.token, hd.tokenlen, retry_secret_.data(), retry_secret_.size(),
                       hd.version, d.from.data(), static_cast<ngtcp2_socklen>(d.from.size()),
                       &hd.dcid, kRetryTokenLifetime, Now()) != 0) {
    Dropped("invalid_token", d.from);
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
  }
  std::string addr = AddressKey(d.from);
  std::string_view reason;
  switch (AdmitSlot(addr, validated, budget, reason)) {
    case Admit::kRetry:
      SendRetry(hd, d.from);
      Dropped("retry", d.from);
      return nullptr;
    case Admit::kDrop:
      Dropped(reason, d.from);
      return nullptr;
    case Admit::kBuild:
      break;
  }
  // Can't wrap: AdmitSlot returns kBuild without a token only if budget is above zero. Validated
  // clients don't use it up.
  if (!validated) --budget;
  auto core = std::make_shared<ConnCore>(loop_, socket_, true, d.from, tls_, quic_);
  // AdmitSlot has already counted this handshake; from here the connection holds the slot, so a
  // failed Init gives it back when the core is destroyed.
  core->handshake_slot = SlotHandle(std::move(addr));
  // Weak, because the listener's cids_ holds connections and a strong reference back would make a
  // cycle. A listener that is gone answers false, like a closed one.
  core->on_ready = [w = weak_from_this()](std::shared_ptr<ConnCore> c) {
    auto l = w.lock();
    return l && l->Ready(std::move(c));
  };
  // odcid is set only by a successful token check, so it is passed only then.
  if (!core->Init(&hd, weak_from_this(), validated ? &odcid : nullptr)) return nullptr;
  return core;
}

ListenerCore::Admit ListenerCore::AdmitSlot(const std::string& addr, bool validated, size_t budget,
                                            std::string_view& reason) {
  std::lock_guard lock(slots_mu_);
  // A lookup with find, so a refused or retried address leaves no entry in the map.
  auto it = handshakes_by_addr_.find(addr);
  const size_t from_addr = it == handshakes_by_addr_.end() ? 0 : it->second;
  if (handshakes_ >= kMaxHandshakes) {
    reason = "handshake_limit";
    return Admit::kDrop;
  }
  if (from_addr >= kMaxHandshakesPerAddress) {
    reason = "address_limit";
    return Admit::kDrop;
  }
  // The upper half of both limits is kept for clients that proved their address. If the
  // per-address limit were 8, an address with 4 handshakes in flight would get a Retry for its
  // next Initial without a token, but could build up to 8 with valid ones. A Retry takes no slot.
  if (!validated && (handshakes_ >= kMaxHandshakes / 2 ||
                     from_addr >= kMaxHandshakesPerAddress / 2 || budget == 0)) {
    return Admit::kRetry;
  }
  ++handshakes_;
  ++handshakes_by_addr_[addr];
  return Admit::kBuild;
}

std::shared_ptr<void> ListenerCore::SlotHandle(std::string addr) {
  // A shared_ptr runs its deleter even for a null pointer, so the slot is returned exactly once,
  // when the last copy goes. Erasing at zero keeps the map no larger than the number of handshakes
  // in flight.
  return std::shared_ptr<void>(nullptr, [w = weak_from_this(), addr = std::move(addr)](void*) {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lock(self->slots_mu_);
    --self->handshakes_;
    auto it = self->handshakes_by_addr_.find(addr);
    if (it != self->handshakes_by_addr_.end() && --it->second == 0) {
      self->handshakes_by_addr_.erase(it);
    }
  });
}

size_t ListenerCore::HandshakesInFlight() const {
  std::lock_guard lock(slots_mu_);
  return handshakes_;
}

void ListenerCore::SendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  RandomBytes(scid.data, scid.datalen);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  // Nothing is remembered about the client: the token carries its first id, sealed with the new
  // scid. The client must use that scid as destination in its next Initial, where Build checks
  // both together.
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version, from.data(),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, Now());
  if (tokenlen < 0) return;
  std::array<uint8_t, 256> buf;
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token.data(), static_cast<size_t>(tokenlen));
  if (n > 0) socket_->SendTo(buf.data(), static_cast<size_t>(n), from);
}

void ListenerCore::Dropped(std::string_view reason, const udp::endpoint& from) {
  // Also reports Retries, so a client counted here may still connect. The address text is made
  // only if a hook is set.
  if (hooks_.initial_dropped) hooks_.initial_dropped(reason, EndpointText(from));
}

QuicListener::QuicListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
// Accepted connections live on after this: they keep the socket open until their ids are
// unregistered.
QuicListener::~QuicListener() { Close(); }

Result<std::shared_ptr<QuicConnection>> QuicListener::Accept(std::stop_token stop) {
  return core_->Accept(stop);
}
std::string QuicListener::Address() const { return core_->Address(); }
size_t QuicListener::HandshakesInFlight() const { return core_->HandshakesInFlight(); }
void QuicListener::Close() { core_->Close(); }

Result<std::unique_ptr<QuicListener>> ListenQuic(QuicLoop& loop, const std::string& address,
                                                 const TlsConfig& tls, const QuicConfig& quic,
                                                 ListenHooks hooks) {
  auto& io = loop.io();
  auto ep = ResolveAddress(io.context(), address);
  if (!ep) return std::unexpected(ep.error());
  auto sock = OpenSocket(io.context(), *ep);
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<ListenerCore>(io, *sock, tls, quic, std::move(hooks));
  // Reading starts on the loop's thread, perhaps after this function has returned. The socket is
  // already bound, so datagrams arriving before that wait in its buffer.
  asio::post(io.context(), [core] { core->Start(); });
  return std::make_unique<QuicListener>(std::move(core));
}

}  // namespace tavelo::dataplane
