// QUIC connections, streams and listeners of the mesh transport: QUIC version 1 over UDP
// with TLS 1.3, unreliable datagrams and bidirectional streams. The QUIC and TLS libraries
// live behind this header in one adapter (its files are listed in this folder's README);
// callers see plain types and blocking calls that a std::stop_token interrupts. Used by the
// endpoint (quic_endpoint.h), the hub, the server and the dialler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_loop.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::dataplane {

// Loaded trust list, certificate and key of one side; defined inside the adapter.
struct TlsCredentials;

// Loads the CA, certificate and key (PEM texts) into credentials. `ca_pem` holds at least
// one certificate (see loadCertPool).
Result<std::shared_ptr<const TlsCredentials>> LoadTlsCredentials(std::string_view ca_pem,
                                                                 std::string_view cert_pem,
                                                                 std::string_view key_pem);

// Reads the file and keeps its PEM certificates; "failed to load ca certs" without any.
Result<std::string> loadCertPool(const std::string& path);

struct PeerCertificate {
  std::string common_name;
  std::string issuer_common_name;
};

// TLS settings of one side of a connection.
struct TlsConfig {
  bool server = false;
  std::string server_name;  // the name the server's certificate must hold (client side)
  std::vector<std::string> alpn;
  std::shared_ptr<const TlsCredentials> credentials;
  // When set, asked for the credentials of every handshake instead of `credentials`; an
  // error fails that handshake only.
  std::function<Result<std::shared_ptr<const TlsCredentials>>()> reload;
  // Server side: the client certificate is required and verified; this check then sees the
  // verified leaf, and an error from it fails the handshake.
  std::function<Result<void>(const PeerCertificate&)> verify_peer;
};

struct QuicConfig {
  std::chrono::nanoseconds handshake_idle_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds keep_alive_period = std::chrono::seconds(15);  // zero: none
  size_t initial_packet_size = 1200;  // largest UDP payload sent, 1200 to 1452
  bool enable_datagrams = true;
};

// TLS state of an established connection.
struct ConnectionState {
  int tls_version = 0;  // 772 for TLS 1.3
  std::string alpn;
  std::vector<PeerCertificate> peer_certificates;  // leaf first; empty when none was sent
};

// How a connection ended.
struct CloseInfo {
  bool remote = false;       // the peer closed it
  bool application = false;  // an application close (code and reason of the application)
  uint64_t code = 0;
  std::string reason;
  std::string message;  // the text of the error that calls on the closed connection return
};

// Error codes of a refused datagram (see QuicConnection::SendDatagram).
inline constexpr std::string_view kDatagramCongestion = "datagram_congestion";
inline constexpr std::string_view kDatagramTooLarge = "datagram_too_large";
inline constexpr std::string_view kDatagramUnsupported = "datagram_unsupported";

class ConnCore;
class StreamState;

class QuicStream {
 public:
  QuicStream(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> state);
  ~QuicStream();
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  int64_t Id() const;
  // Reads up to buf.size() bytes; 0 means the peer finished its side.
  Result<size_t> Read(std::span<uint8_t> buf, std::stop_token stop = {});
  // Reads exactly buf.size() bytes.
  Result<void> ReadFull(std::span<uint8_t> buf, std::stop_token stop = {});
  // Queues the bytes for sending; waits while too much is unacknowledged.
  Result<void> Write(std::span<const uint8_t> data, std::stop_token stop = {});
  // Every read and write must finish by this point in time.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // Finishes the sending side (FIN after the queued bytes).
  void Close();
  // Abandons both sides at once (RESET_STREAM and STOP_SENDING); later reads and writes of
  // this handle fail. Nothing happens when the sending side was already closed.
  void Reset();

 private:
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<StreamState> state_;
};

class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnCore> core);
  // Dropping the last handle closes a connection that is still open (code 0, "shutdown").
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Process-wide serial number of the connection, never reused.
  uint64_t Serial() const;
  std::string RemoteAddress() const;  // "host:port", "[v6]:port"; empty when unknown
  std::string LocalAddress() const;
  ConnectionState State() const;
  // False once the connection is closed, draining or timed out.
  bool Alive() const;
  std::optional<CloseInfo> Closed() const;
  // When the connection last accepted a packet of any kind (keep-alive acknowledgements
  // included); the clock's epoch before the first.
  std::chrono::steady_clock::time_point LastPacketReceived() const;

  // The TLS 1.3 exporter (RFC 8446 section 7.5) of the connection's session.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) const;

  // Queues one unreliable datagram. A refused one fails with an error whose code tells why:
  // kDatagramCongestion (the queue behind the congestion window is full: a later one may
  // go), kDatagramTooLarge (larger than this side's packets or the peer's limit: never
  // fits), kDatagramUnsupported (the peer takes no datagrams).
  // With `flush` false the datagram is only queued: it goes with the next Flush, or with
  // whatever the connection writes before that. A sender with several at hand queues them
  // all and flushes once, so they leave in one batch.
  Result<void> SendDatagram(std::span<const uint8_t> data, bool flush = true);
  void Flush();
  Result<std::vector<uint8_t>> ReceiveDatagram(std::stop_token stop = {});
  // The same without a copy: the buffer the datagram was received into, with room in
  // front for the layers the receive path strips in place.
  Result<PacketPool::Handle> ReceivePacket(std::stop_token stop = {});
  // The datagrams already waiting, without blocking: appends at most `max` to `out` and
  // returns how many. Lets a reader take what queued up behind the one it waited for.
  size_t ReceiveWaiting(std::vector<PacketPool::Handle>& out, size_t max);
  // The largest datagram this side's packets carry; a peer may take less, and SendDatagram
  // refuses what it does not take.
  size_t MaxDatagramSize() const;

  Result<std::shared_ptr<QuicStream>> OpenStreamSync(std::stop_token stop = {});
  // Waits for the peer's next bidirectional stream, at most until `deadline`.
  Result<std::shared_ptr<QuicStream>> AcceptStream(
      std::stop_token stop = {}, std::chrono::steady_clock::time_point deadline =
                                     std::chrono::steady_clock::time_point::max());

  // Closes with an application error code and reason; later calls do nothing.
  void CloseWithError(uint64_t code, std::string_view reason);
  // Waits until the connection has closed for any reason.
  bool WaitClosed(std::chrono::milliseconds limit) const;
  // Waits until the connection has closed (true) or `stop` is requested (false).
  bool WaitClosed(std::stop_token stop) const;

 private:
  std::shared_ptr<ConnCore> core_;
};

class ListenerCore;

// What a listener tells its owner about the client Initials it built no connection for.
struct ListenHooks {
  // One such Initial, from `remote`, and why: "retry" (answered with a Retry, the address
  // not yet validated and the handshakes in flight near their bound), "handshake_limit",
  // "address_limit" (every handshake slot, or the sender's, taken), "invalid_token" (a Retry
  // token forged, stale or from another address). Runs on the QUIC I/O thread: must not
  // block.
  std::function<void(std::string_view reason, const std::string& remote)> initial_dropped;
};

class QuicListener {
 public:
  explicit QuicListener(std::shared_ptr<ListenerCore> core);
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // Waits for the next connection whose handshake has completed.
  Result<std::shared_ptr<QuicConnection>> Accept(std::stop_token stop = {});
  std::string Address() const;  // the bound "host:port"
  // Server connections whose handshake has begun and not yet completed or failed.
  size_t HandshakesInFlight() const;
  // Stops accepting; Accept then fails. Connections already accepted stay open.
  void Close();

 private:
  std::shared_ptr<ListenerCore> core_;
};

// Adapter entry points behind the endpoint. The listener or connection runs on `loop`,
// which must outlive it.
Result<std::unique_ptr<QuicListener>> ListenQuic(QuicLoop& loop, const std::string& address,
                                                 const TlsConfig& tls, const QuicConfig& quic,
                                                 ListenHooks hooks = {});
Result<std::shared_ptr<QuicConnection>> DialQuic(QuicLoop& loop, const std::string& address,
                                                 const TlsConfig& tls, const QuicConfig& quic,
                                                 std::stop_token stop);

}  // namespace tavelo::dataplane
