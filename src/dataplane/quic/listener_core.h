// The core of a QuicListener: one UDP socket whose datagrams it routes to connections by
// destination connection id, creating a server connection for each new client Initial,
// and the queue of handshaked connections waiting for Accept. Private to dataplane/quic.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_connection.h"
#include "dataplane/quic/quic_io.h"

namespace tavelo::dataplane {

class ConnCore;

class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(QuicLoop::Io& loop, std::shared_ptr<UdpSocket> socket, TlsConfig tls,
               QuicConfig quic);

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

 private:
  void MaybeCloseSocketLocked();
  void OnPackets(std::span<const RxDatagram> batch);
  // The connection a datagram belongs to, made for a client's first Initial; null when none.
  std::shared_ptr<ConnCore> Route(const RxDatagram& d);
  // Answers a packet for an unknown connection id with a stateless reset.
  void SendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t n, const udp::endpoint& from);

  QuicLoop::Io& loop_;
  std::shared_ptr<UdpSocket> socket_;
  TlsConfig tls_;
  QuicConfig quic_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> cids_;  // connection id -> core
  std::deque<std::shared_ptr<ConnCore>> ready_;  // handshaked, waiting for Accept
  bool closed_ = false;
  bool socket_closing_ = false;
  std::array<uint8_t, 32> reset_secret_;
};

}  // namespace tavelo::dataplane
