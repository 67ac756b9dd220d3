// The one adapter over ngtcp2 and GnuTLS. Each connection's ngtcp2_conn and TLS session sit
// in a ConnCore guarded by one mutex, so any thread may send or close while the process-wide
// QUIC I/O thread feeds received packets and timer expiries in. Callbacks from ngtcp2 run
// while that mutex is held and only touch the core's own state.
#include "dataplane/quic/quic_connection.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>  // before asio: Boost 1.74 misses it

namespace tavelo::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 1500;
constexpr size_t kDatagramOverhead = 40;  // short header, packet number, tag, frame header
constexpr size_t kDatagramQueueOut = 128;
constexpr size_t kDatagramQueueIn = 1024;
constexpr int kDrainBurst = 64;
constexpr uint64_t kStreamUnackedLimit = 1 << 20;
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

std::atomic<uint64_t> g_serial{0};

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Random(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

std::string EndpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The common name as its bytes: GnuTLS's text form escapes blanks (RFC 4514), so the raw
// DER string is read instead.
std::string CommonName(gnutls_x509_crt_t crt, bool issuer) {
  unsigned char buf[1024];
  size_t size = sizeof(buf);
  int rv =
      issuer
          ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 1, buf, &size)
          : gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 1, buf, &size);
  if (rv < 0 || size < 2) return "";
  size_t len = buf[1];
  size_t off = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 2 || size < 2 + n) return "";
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | buf[2 + i];
    off += n;
  }
  if (off + len > size) return "";
  return std::string(reinterpret_cast<const char*>(buf + off), len);
}

std::vector<PeerCertificate> PeerCertificates(gnutls_session_t session) {
  std::vector<PeerCertificate> out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  for (unsigned i = 0; certs && i < n; ++i) {
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) break;
    if (gnutls_x509_crt_import(crt, &certs[i], GNUTLS_X509_FMT_DER) == 0) {
      out.push_back({CommonName(crt, false), CommonName(crt, true)});
    }
    gnutls_x509_crt_deinit(crt);
  }
  return out;
}

std::string TrimBlanks(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The process-wide QUIC I/O thread: socket reads and timers of every connection.
class QuicLoop {
 public:
  QuicLoop()
      : io_(std::make_shared<asio::io_context>()),
        guard_(asio::make_work_guard(*io_)),
        thread_([io = io_] { io->run(); }) {}
  ~QuicLoop() {
    guard_.reset();
    io_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the thread owns its io_context through the lambda
    } else {
      thread_.join();
    }
  }
  asio::io_context& io() { return *io_; }

  static std::shared_ptr<QuicLoop> Shared() {
    static std::mutex mu;
    static std::weak_ptr<QuicLoop> current;
    std::lock_guard lock(mu);
    auto loop = current.lock();
    if (!loop) {
      // GnuTLS would write every TLS secret to the file this names; it reads the variable
      // at its first handshake, which comes after this.
      ::unsetenv("SSLKEYLOGFILE");
      loop = std::make_shared<QuicLoop>();
      current = loop;
    }
    return loop;
  }

 private:
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A bound UDP socket. Reads happen on the loop; sends go straight to the kernel from
// whichever thread holds the sending connection's lock.
struct UdpSocket {
  explicit UdpSocket(asio::io_context& io) : sock(io) {}
  udp::socket sock;
  udp::endpoint local;
  int fd = -1;

  void SendTo(const uint8_t* data, size_t len, const udp::endpoint& to) const {
    // A full send buffer loses the packet; QUIC recovers it like any other loss.
    (void)::sendto(fd, data, len, MSG_DONTWAIT, to.data(), to.size());
  }
};

Result<udp::endpoint> ResolveAddress(asio::io_context& io, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("address {}: missing port", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  if (host.empty()) host = "0.0.0.0";
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
      return fail(fmt::format("address {}: invalid port", address));
    }
    return udp::endpoint(addr, static_cast<uint16_t>(p));
  }
  udp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return fail(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

Result<std::shared_ptr<UdpSocket>> OpenSocket(asio::io_context& io, const udp::endpoint& bind) {
  auto s = std::make_shared<UdpSocket>(io);
  boost::system::error_code ec;
  s->sock.open(bind.protocol(), ec);
  if (!ec) s->sock.bind(bind, ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (ec) return fail(fmt::format("listen udp {}: {}", EndpointText(bind), ec.message()));
  s->local = s->sock.local_endpoint(ec);
  s->fd = s->sock.native_handle();
  return s;
}

}  // namespace

struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<std::string> loadCertPool(const std::string& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return std::unexpected(pem.error());
  gnutls_x509_crt_t* list = nullptr;
  unsigned n = 0;
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem->data()),
                   static_cast<unsigned>(pem->size())};
  int rv = gnutls_x509_crt_list_import2(&list, &n, &d, GNUTLS_X509_FMT_PEM, 0);
  for (unsigned i = 0; rv >= 0 && i < n; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  if (rv < 0 || n == 0) return fail("failed to load ca certs");
  return *pem;
}

Result<std::shared_ptr<const TlsCredentials>> LoadTlsCredentials(std::string_view ca_pem,
                                                                 const std::string& cert_file,
                                                                 const std::string& key_file) {
  auto cert = ReadWholeFile(cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadWholeFile(key_file);
  if (!key) return std::unexpected(key.error());
  auto creds = std::make_shared<TlsCredentials>();
  if (gnutls_certificate_allocate_credentials(&creds->cred) < 0) {
    return fail("allocate tls credentials");
  }
  gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(ca_pem.data())),
                    static_cast<unsigned>(ca_pem.size())};
  if (gnutls_certificate_set_x509_trust_mem(creds->cred, &ca, GNUTLS_X509_FMT_PEM) <= 0) {
    return fail("failed to load ca certs");
  }
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert->data()),
                   static_cast<unsigned>(cert->size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(key->data()),
                   static_cast<unsigned>(key->size())};
  int rv =
      gnutls_certificate_set_x509_key_mem2(creds->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return fail(fmt::format("tls: load key pair: {}", gnutls_strerror(rv)));
  return std::shared_ptr<const TlsCredentials>(std::move(creds));
}

// ---------------------------------------------------------------------------------------
// Streams

class StreamState {
 public:
  explicit StreamState(int64_t stream_id) : id(stream_id) {}
  int64_t id;
  // receiving side
  std::deque<uint8_t> rx;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  // sending side: chunks stay until acknowledged, as ngtcp2 refers to them until then
  std::deque<std::vector<uint8_t>> tx_chunks;
  uint64_t tx_base = 0;  // stream offset of tx_chunks.front()
  uint64_t tx_sent = 0;  // bytes handed to ngtcp2
  uint64_t tx_end = 0;   // bytes queued
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;
  std::optional<std::string> tx_error;
  bool gone = false;  // ngtcp2 closed the stream
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool HasPending() const {
    return !tx_error && !gone && (tx_sent < tx_end || (fin_wanted && !fin_sent));
  }
};

// ---------------------------------------------------------------------------------------
// Connections

class ListenerCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<QuicLoop> loop, std::shared_ptr<UdpSocket> socket, bool server,
           const udp::endpoint& remote, TlsConfig tls, QuicConfig quic)
      : loop_(std::move(loop)),
        socket_(std::move(socket)),
        server_(server),
        remote_(remote),
        tls_config_(std::move(tls)),
        quic_(quic),
        serial_(++g_serial),
        timer_(loop_->io()) {
    remote_text_ = EndpointText(remote_);
    local_text_ = EndpointText(socket_->local);
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<ConnCore*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
    size_t pkt = std::clamp<size_t>(quic_.initial_packet_size, 1200, 1452);
    quic_.initial_packet_size = pkt;
    max_datagram_ = pkt - kDatagramOverhead;
  }

  ~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // Builds the ngtcp2 connection and TLS session. Server: `client_hd` is the client's
  // first Initial packet header.
  Result<void> Init(const ngtcp2_pkt_hd* client_hd, std::weak_ptr<ListenerCore> listener);

  void OnPacket(const uint8_t* data, size_t len, const udp::endpoint& from);

  uint64_t serial() const { return serial_; }
  const std::string& remote_text() const { return remote_text_; }
  const std::string& local_text() const { return local_text_; }
  bool server() const { return server_; }
  const QuicConfig& quic() const { return quic_; }
  const std::shared_ptr<UdpSocket>& socket() const { return socket_; }
  std::shared_ptr<QuicLoop> loop() const { return loop_; }

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;

  // --- under mu ---
  bool ready() const { return ready_; }
  const std::optional<CloseInfo>& closed() const { return closed_; }
  const ConnectionState& state() const { return state_; }
  size_t max_datagram() const { return max_datagram_; }

  void FlushLocked();
  void CloseLocked(uint64_t code, std::string_view reason);
  Result<void> SendDatagramLocked(std::span<const uint8_t> data);
  Result<std::vector<uint8_t>> ExportLocked(std::string_view label,
                                            std::span<const uint8_t> context, size_t length);
  Result<std::shared_ptr<StreamState>> OpenStreamLocked(bool& blocked);
  bool CanOpenStreamLocked() const {
    return closed_.has_value() || ngtcp2_conn_get_streams_bidi_left(conn_) > 0;
  }
  void ConsumedLocked(StreamState& st, size_t n);
  void ReleaseStreamLocked(StreamState& st);

  std::deque<std::vector<uint8_t>> dgram_in;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  std::string tls_failure;  // why our certificate check refused the peer

  // Server: the handshake of this connection completed; hands it to the listener once.
  std::function<void(std::shared_ptr<ConnCore>)> on_ready;

  // Client: starts reading its own socket.
  void StartClientReceive();

 private:
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void* user, void*);
  static int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                               void*);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int OnStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*);
  static int OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*);
  static int OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user);
  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*);
  static int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* user);
  static int OnHandshakeConfirmed(ngtcp2_conn*, void* user);
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                               void* user);
  static int OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int VerifyPeer(gnutls_session_t session);

  Result<void> SetUpTls();
  void SendPacket(const uint8_t* data, size_t len) { socket_->SendTo(data, len, remote_); }
  void ScheduleTimerLocked();
  void RearmOnLoop();
  void OnTimer();
  void FailLocked(int liberr);
  void FinishLocked(CloseInfo info);
  void CleanupOnLoop();
  ngtcp2_path Path() {
    return ngtcp2_path{
        {const_cast<sockaddr*>(socket_->local.data()),
         static_cast<ngtcp2_socklen>(socket_->local.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
  }

  std::shared_ptr<QuicLoop> loop_;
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
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const TlsCredentials> credentials_;
  std::vector<std::string> scids_;  // our connection ids known to the listener

  bool ready_ = false;
  bool handed_out_ = false;
  std::optional<CloseInfo> closed_;
  ConnectionState state_;
  std::deque<std::vector<uint8_t>> dgram_out_;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;

  asio::steady_timer timer_;  // loop thread only
  std::atomic<ngtcp2_tstamp> armed_{UINT64_MAX};
  std::vector<uint8_t> rx_buf_;
  udp::endpoint rx_from_;
};

// ---------------------------------------------------------------------------------------
// Listener

class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(std::shared_ptr<QuicLoop> loop, std::shared_ptr<UdpSocket> socket, TlsConfig tls,
               QuicConfig quic)
      : loop_(std::move(loop)), socket_(std::move(socket)), tls_(std::move(tls)), quic_(quic) {
    rx_buf_.resize(65536);
  }

  void Start() { Receive(); }

  void Register(const std::string& cid, std::shared_ptr<ConnCore> core) {
    std::lock_guard lock(mu_);
    cids_[cid] = std::move(core);
  }
  void Unregister(const std::vector<std::string>& cids) {
    std::lock_guard lock(mu_);
    for (const auto& c : cids) cids_.erase(c);
    MaybeCloseSocketLocked();
  }
  void Ready(std::shared_ptr<ConnCore> core) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ready_.push_back(std::move(core));
    cv_.notify_all();
  }

  Result<std::shared_ptr<QuicConnection>> Accept(std::stop_token stop) {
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

  void Close() {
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

  std::string Address() const { return EndpointText(socket_->local); }

 private:
  void MaybeCloseSocketLocked() {
    if (!closed_ || !cids_.empty() || socket_closing_) return;
    socket_closing_ = true;
    asio::post(loop_->io(), [s = socket_] {
      boost::system::error_code ec;
      s->sock.close(ec);
    });
  }

  void Receive() {
    socket_->sock.async_receive_from(
        asio::buffer(rx_buf_), rx_from_,
        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
          if (ec == asio::error::operation_aborted || !self->socket_->sock.is_open()) return;
          if (!ec) self->OnPacket(self->rx_buf_.data(), n);
          // Drain what else is queued before waiting again: one wake-up per burst.
          for (int i = 0; i < kDrainBurst; ++i) {
            boost::system::error_code rec;
            size_t m = self->socket_->sock.receive_from(asio::buffer(self->rx_buf_), self->rx_from_,
                                                        0, rec);
            if (rec) break;
            self->OnPacket(self->rx_buf_.data(), m);
          }
          self->Receive();
        });
  }

  void OnPacket(const uint8_t* data, size_t n) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
    if (rv != 0) return;  // version negotiation is not offered: QUIC v1 only
    std::shared_ptr<ConnCore> core;
    {
      std::lock_guard lock(mu_);
      auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      if (it != cids_.end()) core = it->second;
    }
    if (!core) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, n) != 0) return;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
      core = std::make_shared<ConnCore>(loop_, socket_, true, rx_from_, tls_, quic_);
      core->on_ready = [w = weak_from_this()](std::shared_ptr<ConnCore> c) {
        if (auto l = w.lock()) l->Ready(std::move(c));
      };
      if (!core->Init(&hd, weak_from_this())) return;
      Register(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen), core);
    }
    core->OnPacket(data, n, rx_from_);
  }

  std::shared_ptr<QuicLoop> loop_;
  std::shared_ptr<UdpSocket> socket_;
  TlsConfig tls_;
  QuicConfig quic_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> cids_;
  std::deque<std::shared_ptr<ConnCore>> ready_;
  bool closed_ = false;
  bool socket_closing_ = false;
  std::vector<uint8_t> rx_buf_;
  udp::endpoint rx_from_;
};

// ---------------------------------------------------------------------------------------
// ConnCore: set-up

Result<void> ConnCore::Init(const ngtcp2_pkt_hd* client_hd, std::weak_ptr<ListenerCore> listener) {
  listener_ = std::move(listener);
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.extend_max_local_streams_bidi = OnExtendMaxStreams;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.recv_datagram = OnRecvDatagram;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.handshake_confirmed = OnHandshakeConfirmed;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewConnectionId;
  cb.remove_connection_id = OnRemoveConnectionId;
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }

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
  Random(scid.data, scid.datalen);
  ngtcp2_path path = Path();
  int rv;
  if (server_) {
    params.original_dcid = client_hd->dcid;
    params.original_dcid_present = 1;
    rv = ngtcp2_conn_server_new(&conn_, &client_hd->scid, &scid, &path, client_hd->version, &cb,
                                &settings, &params, nullptr, this);
    if (rv == 0) {
      auto l = listener_.lock();
      std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
      if (l) l->Register(key, shared_from_this());
      scids_.push_back(std::move(key));
      scids_.emplace_back(reinterpret_cast<const char*>(client_hd->dcid.data),
                          client_hd->dcid.datalen);
    }
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  if (quic_.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(quic_.keep_alive_period.count()));
  }
  return SetUpTls();
}

Result<void> ConnCore::SetUpTls() {
  if (tls_config_.reload) {
    auto creds = tls_config_.reload();
    if (creds) {
      credentials_ = *creds;
    } else {
      // Without credentials this handshake fails inside TLS and the peer hears why.
      tls_failure = creds.error().message();
    }
  } else {
    credentials_ = tls_config_.credentials;
  }
  unsigned flags = server_ ? GNUTLS_SERVER : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&tls_, flags) < 0) return fail("tls: init session");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) < 0) return fail("tls: priority");
  int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                   : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return fail("tls: configure quic session");
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (credentials_) {
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_->cred);
  }
  gnutls_session_set_verify_function(tls_, VerifyPeer);
  if (server_) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    // GnuTLS clients send a certificate only for a listed issuer; listing none makes a
    // foreign client certificate arrive and be judged instead of looking absent.
    gnutls_certificate_send_x509_rdn_sequence(tls_, 1);
  } else if (!tls_config_.server_name.empty()) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls_config_.server_name.data(),
                           tls_config_.server_name.size());
  }
  std::vector<gnutls_datum_t> protos;
  for (auto& p : tls_config_.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                              server_ ? GNUTLS_ALPN_MANDATORY : 0);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

int ConnCore::VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnCore*>(ref->user_data);
  unsigned status = 0;
  const std::string& name = self->tls_config_.server_name;
  int rv = (self->server_ || name.empty())
               ? gnutls_certificate_verify_peers2(session, &status)
               : gnutls_certificate_verify_peers3(session, name.c_str(), &status);
  if (rv < 0) {
    self->tls_failure = fmt::format("verify peer certificate: {}", gnutls_strerror(rv));
    return -1;
  }
  if (status != 0) {
    gnutls_datum_t out{};
    gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
    self->tls_failure = fmt::format("verify peer certificate: {}",
                                    out.data ? reinterpret_cast<const char*>(out.data) : "");
    gnutls_free(out.data);
    return -1;
  }
  if (self->server_) {
    auto certs = PeerCertificates(session);
    if (certs.empty()) {
      self->tls_failure = "no verified peer certificate";
      return -1;
    }
    if (TrimBlanks(certs.front().common_name).empty()) {
      self->tls_failure = "peer certificate has empty CN";
      return -1;
    }
    if (self->tls_config_.verify_peer) {
      auto ok = self->tls_config_.verify_peer(certs.front());
      if (!ok) {
        self->tls_failure = ok.error().message();
        return -1;
      }
    }
  }
  return 0;
}

void ConnCore::StartClientReceive() {
  rx_buf_.resize(65536);
  socket_->sock.async_receive_from(
      asio::buffer(rx_buf_), rx_from_,
      [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (ec == asio::error::operation_aborted || !self->socket_->sock.is_open()) return;
        if (!ec) self->OnPacket(self->rx_buf_.data(), n, self->rx_from_);
        for (int i = 0; i < kDrainBurst; ++i) {
          boost::system::error_code rec;
          size_t m =
              self->socket_->sock.receive_from(asio::buffer(self->rx_buf_), self->rx_from_, 0, rec);
          if (rec) break;
          self->OnPacket(self->rx_buf_.data(), m, self->rx_from_);
        }
        self->StartClientReceive();
      });
}

// ---------------------------------------------------------------------------------------
// ConnCore: packets, timers, close

void ConnCore::OnPacket(const uint8_t* data, size_t len, const udp::endpoint& from) {
  std::lock_guard lock(mu);
  if (closed_) return;
  if (from != remote_) return;  // no migration: one path per connection
  ngtcp2_path path = Path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, Now());
  if (rv != 0) {
    FailLocked(rv);
    return;
  }
  FlushLocked();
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
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    info.message = fmt::format("CRYPTO_ERROR {:#x} (local): {}", cc.error_code,
                               tls_failure.empty() ? "tls handshake failed" : tls_failure);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
    info.message = fmt::format("quic: {}", ngtcp2_strerror(liberr));
  }
  info.code = cc.error_code;
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path path = Path();
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(conn_, &path, &pi, buf.data(), buf.size(), &cc, Now());
  if (n > 0) SendPacket(buf.data(), static_cast<size_t>(n));
  FinishLocked(std::move(info));
}

void ConnCore::CloseLocked(uint64_t code, std::string_view reason) {
  if (closed_) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path path = Path();
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(conn_, &path, &pi, buf.data(), buf.size(), &cc, Now());
  if (n > 0) SendPacket(buf.data(), static_cast<size_t>(n));
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  info.message = fmt::format("Application error {:#x} (local): {}", code, reason);
  FinishLocked(std::move(info));
}

void ConnCore::FinishLocked(CloseInfo info) {
  closed_ = std::move(info);
  for (auto& [id, st] : streams_) {
    if (!st->rx_fin && !st->rx_error) st->rx_error = closed_->message;
    if (!st->tx_error) st->tx_error = closed_->message;
  }
  cv.notify_all();
  asio::post(loop_->io(), [self = shared_from_this()] { self->CleanupOnLoop(); });
}

void ConnCore::CleanupOnLoop() {
  boost::system::error_code ec;
  timer_.cancel(ec);
  if (server_) {
    if (auto l = listener_.lock()) l->Unregister(scids_);
  } else {
    socket_->sock.close(ec);
  }
}

void ConnCore::ScheduleTimerLocked() {
  if (closed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_tstamp cur = armed_.load();
  if (exp >= cur) return;
  armed_.store(exp);
  asio::post(loop_->io(), [w = weak_from_this()] {
    if (auto self = w.lock()) self->RearmOnLoop();
  });
}

void ConnCore::RearmOnLoop() {
  std::lock_guard lock(mu);
  if (closed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  armed_.store(exp);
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
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    armed_.store(UINT64_MAX);
    int rv = ngtcp2_conn_handle_expiry(conn_, Now());
    if (rv != 0) {
      FailLocked(rv);
      return;
    }
    FlushLocked();
  }
}

// ---------------------------------------------------------------------------------------
// ConnCore: writing

void ConnCore::FlushLocked() {
  if (closed_) return;
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (auto& [id, st] : streams_) st->blocked = false;
  for (int guard = 0; guard < 4096; ++guard) {
    ngtcp2_tstamp ts = Now();
    if (!dgram_out_.empty() && ready_) {
      auto& d = dgram_out_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          dgram_out_.pop_front();  // the peer takes no datagram this large: lost like any
          continue;
        }
        FailLocked(static_cast<int>(n));
        return;
      }
      if (accepted) dgram_out_.pop_front();
      if (n == 0) break;  // congestion window full: the queue waits for acknowledgements
      SendPacket(buf.data(), static_cast<size_t>(n));
      continue;
    }
    StreamState* pick = nullptr;
    for (auto& [id, st] : streams_) {
      if (st->HasPending() && !st->blocked) {
        pick = st.get();
        break;
      }
    }
    if (pick) {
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
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &ndatalen,
                                         flags, pick->id, vecs.data(), nv, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          pick->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          pick->tx_error = "stream closed";
          continue;
        }
        FailLocked(static_cast<int>(n));
        return;
      }
      if (ndatalen >= 0) {
        pick->tx_sent += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == in_vecs) {
          pick->fin_sent = true;
        }
      }
      if (n == 0) {
        if (ndatalen < 0) pick->blocked = true;
        bool others = false;
        for (auto& [id, st] : streams_) others |= st->HasPending() && !st->blocked;
        if (!others) break;
        continue;
      }
      SendPacket(buf.data(), static_cast<size_t>(n));
      continue;
    }
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), nullptr,
                                       NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) {
      FailLocked(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    SendPacket(buf.data(), static_cast<size_t>(n));
  }
  cv.notify_all();
  ScheduleTimerLocked();
}

Result<void> ConnCore::SendDatagramLocked(std::span<const uint8_t> data) {
  if (closed_) return fail(closed_->message);
  if (data.size() > max_datagram_) {
    return fail(fmt::format("datagram too large: {} > {}", data.size(), max_datagram_));
  }
  if (dgram_out_.size() >= kDatagramQueueOut) return {};  // dropped quietly, like a loss
  dgram_out_.emplace_back(data.begin(), data.end());
  FlushLocked();
  return {};
}

Result<std::vector<uint8_t>> ConnCore::ExportLocked(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) {
  if (!tls_ || !ready_) return fail("tls exporter: handshake not complete");
  std::vector<uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail(fmt::format("tls exporter: {}", gnutls_strerror(rv)));
  return out;
}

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

void ConnCore::ConsumedLocked(StreamState& st, size_t n) {
  if (closed_ || st.gone || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  FlushLocked();
}

void ConnCore::ReleaseStreamLocked(StreamState& st) {
  if (closed_ || st.gone) return;
  if (!st.fin_wanted) ngtcp2_conn_shutdown_stream_write(conn_, 0, st.id, 0);
  if (!st.rx_fin && !st.rx_error) ngtcp2_conn_shutdown_stream_read(conn_, 0, st.id, 0);
  FlushLocked();
}

// ---------------------------------------------------------------------------------------
// ConnCore: callbacks (run under mu, from inside ngtcp2 calls)

int ConnCore::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                               const uint8_t* data, size_t len, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto& st = *it->second;
  st.rx.insert(st.rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto& st = *it->second;
  uint64_t acked = offset + len;
  while (!st.tx_chunks.empty() && st.tx_base + st.tx_chunks.front().size() <= acked) {
    st.tx_base += st.tx_chunks.front().size();
    st.tx_chunks.pop_front();
  }
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = std::make_shared<StreamState>(id);
  self->streams_[id] = st;
  self->accept_queue.push_back(std::move(st));
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end()) {
    auto& st = *it->second;
    st.gone = true;
    if (!st.rx_fin && !st.rx_error) st.rx_error = "stream reset";
    self->streams_.erase(it);
  }
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end() && !it->second->rx_fin) {
    it->second->rx_error = fmt::format("stream {} canceled by remote with error code {}", id, code);
  }
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end()) {
    it->second->tx_error = fmt::format("stream {} stopped by remote with error code {}", id, code);
  }
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<ConnCore*>(user)->cv.notify_all();
  return 0;
}

int ConnCore::OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end()) it->second->blocked = false;
  return 0;
}

int ConnCore::OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  if (self->dgram_in.size() >= kDatagramQueueIn) return 0;  // a slow reader loses datagrams
  self->dgram_in.emplace_back(data, data + len);
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &alpn) == 0) {
    self->state_.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  if (!self->tls_config_.alpn.empty()) {
    bool ok = false;
    for (auto& p : self->tls_config_.alpn) ok |= p == self->state_.alpn;
    if (!ok) {
      self->tls_failure = "tls: no application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  self->state_.tls_version = gnutls_protocol_get_version(self->tls_) == GNUTLS_TLS1_3 ? 772 : 0;
  self->state_.peer_certificates = PeerCertificates(self->tls_);
  if (self->server_) {
    // The server's handshake is confirmed when it completes.
    self->ready_ = true;
    if (!self->handed_out_ && self->on_ready) {
      self->handed_out_ = true;
      self->on_ready(self->shared_from_this());
    }
  }
  self->cv.notify_all();
  return 0;
}

int ConnCore::OnHandshakeConfirmed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  // A TLS 1.3 client completes before the server has judged its certificate; only
  // confirmation proves the server took it.
  self->ready_ = true;
  self->cv.notify_all();
  return 0;
}

void ConnCore::OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

int ConnCore::OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                void* user) {
  auto* self = static_cast<ConnCore*>(user);
  cid->datalen = len;
  Random(cid->data, len);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (self->server_) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    if (auto l = self->listener_.lock()) l->Register(key, self->shared_from_this());
    self->scids_.push_back(std::move(key));
  }
  return 0;
}

int ConnCore::OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  if (self->server_) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    if (auto l = self->listener_.lock()) l->Unregister({key});
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Public handles

namespace {

template <typename Pred>
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               std::stop_token stop, std::chrono::steady_clock::time_point deadline, Pred pred) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    return cv.wait(lock, stop, pred);
  }
  return cv.wait_until(lock, stop, deadline, pred);
}

}  // namespace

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

void QuicStream::Close() {
  std::lock_guard lock(core_->mu);
  if (state_->fin_wanted) return;
  state_->fin_wanted = true;
  core_->FlushLocked();
}

QuicConnection::QuicConnection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

QuicConnection::~QuicConnection() { CloseWithError(0, "shutdown"); }

uint64_t QuicConnection::Serial() const { return core_->serial(); }
std::string QuicConnection::RemoteAddress() const { return core_->remote_text(); }
std::string QuicConnection::LocalAddress() const { return core_->local_text(); }

ConnectionState QuicConnection::State() const {
  std::lock_guard lock(core_->mu);
  return core_->state();
}

bool QuicConnection::Alive() const {
  std::lock_guard lock(core_->mu);
  return !core_->closed().has_value();
}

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

Result<void> QuicConnection::SendDatagram(std::span<const uint8_t> data) {
  std::lock_guard lock(core_->mu);
  return core_->SendDatagramLocked(data);
}

size_t QuicConnection::MaxDatagramSize() const {
  return core_->quic().initial_packet_size - kDatagramOverhead;
}

Result<std::vector<uint8_t>> QuicConnection::ReceiveDatagram(std::stop_token stop) {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, stop,
                 [&] { return !core_->dgram_in.empty() || core_->closed().has_value(); });
  if (!core_->dgram_in.empty()) {
    auto d = std::move(core_->dgram_in.front());
    core_->dgram_in.pop_front();
    return d;
  }
  if (core_->closed()) return fail(core_->closed()->message);
  return fail("context canceled");
}

Result<std::shared_ptr<QuicStream>> QuicConnection::OpenStreamSync(std::stop_token stop) {
  std::unique_lock lock(core_->mu);
  for (;;) {
    bool blocked = false;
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
  if (!core_->accept_queue.empty()) {
    auto st = std::move(core_->accept_queue.front());
    core_->accept_queue.pop_front();
    return std::make_shared<QuicStream>(core_, std::move(st));
  }
  if (core_->closed()) return fail(core_->closed()->message);
  if (!ok && !stop.stop_requested()) return fail("deadline exceeded");
  return fail("context canceled");
}

void QuicConnection::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mu);
  core_->CloseLocked(code, reason);
}

bool QuicConnection::WaitClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, limit, [&] { return core_->closed().has_value(); });
}

QuicListener::QuicListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
QuicListener::~QuicListener() { Close(); }

Result<std::shared_ptr<QuicConnection>> QuicListener::Accept(std::stop_token stop) {
  return core_->Accept(stop);
}
std::string QuicListener::Address() const { return core_->Address(); }
void QuicListener::Close() { core_->Close(); }

Result<std::unique_ptr<QuicListener>> ListenQuic(const std::string& address, const TlsConfig& tls,
                                                 const QuicConfig& quic) {
  auto loop = QuicLoop::Shared();
  auto ep = ResolveAddress(loop->io(), address);
  if (!ep) return std::unexpected(ep.error());
  auto sock = OpenSocket(loop->io(), *ep);
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<ListenerCore>(loop, *sock, tls, quic);
  asio::post(loop->io(), [core] { core->Start(); });
  return std::make_unique<QuicListener>(std::move(core));
}

Result<std::shared_ptr<QuicConnection>> DialQuic(const std::string& address, const TlsConfig& tls,
                                                 const QuicConfig& quic, std::stop_token stop) {
  auto loop = QuicLoop::Shared();
  auto remote = ResolveAddress(loop->io(), address);
  if (!remote) return std::unexpected(remote.error());
  udp::endpoint any(remote->address().is_v6() ? udp::v6() : udp::v4(), 0);
  auto sock = OpenSocket(loop->io(), any);
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<ConnCore>(loop, *sock, false, *remote, tls, quic);
  if (auto ok = core->Init(nullptr, {}); !ok) return std::unexpected(ok.error());
  auto conn = std::make_shared<QuicConnection>(core);
  asio::post(loop->io(), [core] { core->StartClientReceive(); });
  std::unique_lock lock(core->mu);
  core->FlushLocked();
  core->cv.wait(lock, stop, [&] { return core->ready() || core->closed().has_value(); });
  if (core->ready() && !core->closed()) return conn;
  if (core->closed()) return fail(core->closed()->message);
  core->CloseLocked(0, "");
  return fail("context canceled");
}

}  // namespace tavelo::dataplane
