// The QUIC endpoint of the mesh: listens and dials with fixed TLS and QUIC settings, the two
// datagram helpers, the mesh TLS settings built from the certificate files (re-read at every
// handshake) and the peer identity check. Used by the QUIC server and dialler, the hub and
// the relay manager.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_connection.h"

namespace tavelo::dataplane {

// ALPN protocol and server name of every mesh connection.
inline constexpr char kMeshTLSName[] = "TAVELO";

// Listens and dials on the QUIC loop it was made with, which must outlive it and every
// listener and connection it makes.
class Endpoint {
 public:
  Endpoint(QuicLoop& loop, TlsConfig tls, std::optional<QuicConfig> quic)
      : loop_(loop), tls_config_(std::move(tls)), quic_config_(quic) {}

  Result<std::unique_ptr<QuicListener>> Listen(const std::string& address,
                                               ListenHooks hooks = {}) const;
  // Each dial uses its own UDP socket on an ephemeral local port.
  Result<std::shared_ptr<QuicConnection>> Dial(std::stop_token stop,
                                               const std::string& address) const;

 private:
  QuicLoop& loop_;
  TlsConfig tls_config_;
  std::optional<QuicConfig> quic_config_;
};

Result<std::unique_ptr<Endpoint>> NewEndpoint(QuicLoop& loop, const TlsConfig* tls,
                                              std::optional<QuicConfig> quic);

Result<void> SendDatagram(QuicConnection* conn, std::span<const uint8_t> data);
Result<std::vector<uint8_t>> ReceiveDatagram(std::stop_token stop, QuicConnection* conn);

Result<TlsConfig> NewServerTLSConfigFromFiles(const std::string& server_name,
                                              const std::string& ca_file,
                                              const std::string& cert_file,
                                              const std::string& key_file);
Result<TlsConfig> NewClientTLSConfigFromFiles(const std::string& server_name,
                                              const std::string& ca_file,
                                              const std::string& cert_file,
                                              const std::string& key_file);

// The settings `mesh-ca-cert`, `mesh-cert` and `mesh-key`.
struct MeshTLSFiles {
  std::string ca_cert;
  std::string cert;
  std::string key;
};

// Server settings whose files are read again for every incoming handshake.
Result<TlsConfig> serverTLSConfig(const MeshTLSFiles& files);
// Client settings: the CA file is read now, the certificate and key at every handshake.
Result<TlsConfig> clientTLSConfig(const MeshTLSFiles& files);

// Checks that the leaf certificate's common name is exactly `expected_peer_id`; an empty
// expectation or no connection checks nothing.
Result<void> verifyPeerCertificateIdentity(const QuicConnection* conn,
                                           const std::string& expected_peer_id);

}  // namespace tavelo::dataplane
