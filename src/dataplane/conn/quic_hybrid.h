// quicWrapper: a QUIC connection seen as the hybrid handshake's Connection, so that the
// handshake runs on the connection's first bidirectional stream and binds to its real TLS
// exporter. Made by the connection set-up for every connection that uses the hybrid layer.
#pragma once

#include <chrono>
#include <memory>

#include "dataplane/quic/quic_connection.h"
#include "dataplane/seal/hybrid_session.h"

namespace tavelo::dataplane {

class quicWrapper : public hybrid::Connection {
 public:
  // `accept_deadline` bounds the wait for the peer's stream.
  quicWrapper(std::shared_ptr<QuicConnection> conn,
              std::chrono::steady_clock::time_point accept_deadline);

  Result<std::unique_ptr<hybrid::Stream>> AcceptStream(std::stop_token stop) override;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) override;
  Result<std::unique_ptr<hybrid::Stream>> OpenStreamSync(std::stop_token stop) override;

  QuicConnection& conn() { return *conn_; }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::chrono::steady_clock::time_point accept_deadline_;
};

std::unique_ptr<quicWrapper> WrapConnection(std::shared_ptr<QuicConnection> conn,
                                            std::chrono::steady_clock::time_point accept_deadline =
                                                std::chrono::steady_clock::time_point::max());

}  // namespace tavelo::dataplane
