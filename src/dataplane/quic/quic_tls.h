// The GnuTLS side of the QUIC adapter: loaded credentials, the TLS 1.3 session of one
// connection with its peer verification, and the exporter. Private to dataplane/quic.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dataplane/quic/quic_connection.h"

namespace tavelo::dataplane {

struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCredentials();
};

// Cryptographic random bytes: connection ids, reset tokens and ngtcp2's own needs.
void RandomBytes(uint8_t* dest, size_t len);

// The TLS session of one QUIC connection. The ngtcp2 crypto glue finds the connection
// through the session, so the object stays where it is once Init has run.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Builds the session of `conn` from `config` (which outlives the session) and hands it to
  // ngtcp2. With `config.reload` the credentials are asked for now; a failure there is kept
  // in failure() and fails the handshake, not this call.
  Result<void> Init(ngtcp2_conn* conn, bool server, const TlsConfig& config);

  // At handshake completion: records protocol version, ALPN and peer chain in `state`.
  // False when none of the configured ALPN protocols was agreed.
  bool Completed(ConnectionState& state);

  // The TLS 1.3 exporter of the session.
  Result<std::vector<uint8_t>> Export(std::string_view label, std::span<const uint8_t> context,
                                      size_t length) const;

  // Why this side refused the handshake; empty when it did not.
  const std::string& failure() const { return failure_; }

 private:
  static int VerifyPeer(gnutls_session_t session);
  int Verify(gnutls_session_t session);

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool server_ = false;
  const TlsConfig* config_ = nullptr;
  std::shared_ptr<const TlsCredentials> credentials_;
  std::string failure_;
};

}  // namespace tavelo::dataplane
