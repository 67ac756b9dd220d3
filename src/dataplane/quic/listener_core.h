// The core of a QuicListener: one UDP socket whose datagrams it routes to connections by
// destination connection id, creating a server connection for a client Initial it admits,
// and the queue of handshaked connections waiting for Accept. Private to dataplane/quic.
//
// Admission: a connection in its handshake costs memory and a TLS handshake before its peer
// has proven anything, so their number is bounded, overall and per source address. Below
// half of either bound an Initial builds a connection; above, an Initial without a valid
// Retry token is answered with a Retry (stateless, smaller than the Initial, so a spoofed
// source gains nothing) and only an address that returned the token may use the other half;
// at the bound Initials are dropped. Every Initial turned away reaches the owner's hook.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_connection.h"
#include "dataplane/quic/quic_io.h"

namespace tavelo::dataplane {

class ConnCore;

// Server connections in their handshake at once. Overall: a mesh's nodes reconnecting
// together after an outage start a few hundred handshakes within a round trip or two, and
// each costs about a quarter of a megabyte until it completes. Per address: a node dials a
// peer once, and a few nodes may share one NAT address.
inline constexpr size_t kMaxHandshakes = 256;
inline constexpr size_t kMaxHandshakesPerAddress = 8;
// New connections one batch of datagrams may build before the rest of its unvalidated
// Initials are answered with a Retry: the datagrams of established connections, read in
// the same turn of the loop, never wait behind more than these few TLS handshakes.
inline constexpr size_t kNewHandshakesPerBatch = 8;

class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(QuicLoop::Io& loop, std::shared_ptr<UdpSocket> socket, TlsConfig tls,
               QuicConfig quic, ListenHooks hooks);

  // Starts reading the socket (loop thread).
  void Start();

  // Connection ids of the listener's connections; the socket closes once the listener is
  // closed and the last id is gone.
  void Register(const std::string& cid, std::shared_ptr<ConnCore> core);
  void Unregister(const std::vector<std::string>& cids);
  // A connection whose handshake completed; false once the listener is closed.
  bool Ready(std::shared_ptr<ConnCore> core);

  // The stateless reset token of one of our connection ids: derived from the listener's
  // secret, so that a packet for an id already forgotten can still be answered.
  void ResetToken(const uint8_t* cid, size_t len, uint8_t* token) const;

  Result<std::shared_ptr<QuicConnection>> Accept(std::stop_token stop);
  void Close();
  std::string Address() const { return EndpointText(socket_->local); }
  size_t HandshakesInFlight() const;

 private:
  // What admission decided for one new client's Initial.
  enum class Admit { kBuild, kRetry, kDrop };

  void MaybeCloseSocketLocked();
  // Datagrams of known connections first, then those of unknown ids (see FromUnknown).
  void OnPackets(std::span<const RxDatagram> batch);
  // The datagram's version and connection ids, read once per datagram; false when it is no
  // QUIC v1 packet.
  static bool DecodeIds(const RxDatagram& d, ngtcp2_version_cid& vc);
  // The connection of the datagram's destination id, or null.
  std::shared_ptr<ConnCore> Known(const ngtcp2_version_cid& vc);
  // A datagram of an unknown id: a client's first Initial that admission takes makes its
  // connection, counted against `budget`; a short-header packet is answered with a reset.
  // Null when no connection was made.
  std::shared_ptr<ConnCore> FromUnknown(const RxDatagram& d, const ngtcp2_version_cid& vc,
                                        size_t& budget);
  std::shared_ptr<ConnCore> Build(const RxDatagram& d, size_t& budget);
  // Takes a handshake slot for the source address `addr` (kBuild) or says why not.
  Admit AdmitSlot(const std::string& addr, bool validated, size_t budget, std::string_view& reason);
  // The slot held by a connection in its handshake: given back when the last copy goes.
  std::shared_ptr<void> SlotHandle(std::string addr);
  void SendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void Dropped(std::string_view reason, const udp::endpoint& from);
  // Answers a packet for an unknown connection id with a stateless reset.
  void SendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t n, const udp::endpoint& from);

  QuicLoop::Io& loop_;
  std::shared_ptr<UdpSocket> socket_;
  TlsConfig tls_;
  QuicConfig quic_;
  ListenHooks hooks_;
  // loop thread only: OnPackets' datagrams of unknown ids, by index in the batch, with their
  // ids (which point into the batch)
  std::vector<std::pair<size_t, ngtcp2_version_cid>> initials_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> cids_;  // connection id -> core
  std::deque<std::shared_ptr<ConnCore>> ready_;  // handshaked, waiting for Accept
  bool closed_ = false;
  bool socket_closing_ = false;
  // A lock of its own, taken last: a slot goes back from wherever a connection lets go of it.
  mutable std::mutex slots_mu_;  // guards the two below
  size_t handshakes_ = 0;        // server connections in their handshake
  std::unordered_map<std::string, size_t> handshakes_by_addr_;  // source address bytes -> count
  std::array<uint8_t, 32> reset_secret_;
  std::array<uint8_t, 32> retry_secret_;  // keys the Retry tokens of this listener
};

}  // namespace tavelo::dataplane
