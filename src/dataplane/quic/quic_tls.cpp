// GnuTLS for the QUIC adapter: credentials, one session per connection, peer verification
// and the exporter.
#include "dataplane/quic/quic_tls.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/text.h"

namespace tavelo::dataplane {

namespace {

// Applied left to right, so each -ALL empties its list before the entries after it are added. What
// remains is TLS 1.3 alone, the version QUIC requires, with four AEAD ciphers and four groups.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

// The common name as its bytes: GnuTLS's text form escapes blanks (RFC 4514), so the raw
// DER string is read instead.
std::string CommonName(gnutls_x509_crt_t crt, bool issuer) {
  unsigned char buf[1024];
  size_t size = sizeof(buf);
  int rv =
      issuer
          ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 1, buf, &size)
          : gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 1, buf, &size);
  // Byte 0 is the tag and byte 1 the length, so two bytes are the least that can be read. A
  // missing name, or one too long for buf, ends here as an empty string.
  if (rv < 0 || size < 2) return "";
  size_t len = buf[1];
  size_t off = 2;
  // From 128 on the length takes the long form, whose low seven bits count the length bytes that
  // follow: 81 90 gives n = 1, len = 144, off = 3. Two bytes already reach past buf, so higher
  // counts are refused, as is 80, the indefinite form.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 2 || size < 2 + n) return "";
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | buf[2 + i];
    off += n;
  }
  // The length is the certificate's own claim, so it is held against the bytes GnuTLS wrote: 0C 04
  // and four letters give 2 + 4 = 6 and just pass.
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

}  // namespace

// ---------------------------------------------------------------------------------------
// Credentials

TlsCredentials::~TlsCredentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Result<std::string> loadCertPool(const std::string& path) {
  auto pem = base::ReadFile(path);
  if (!pem) return std::unexpected(pem.error());
  gnutls_x509_crt_t* list = nullptr;
  unsigned n = 0;
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem->data()),
                   static_cast<unsigned>(pem->size())};
  // The parse only checks that the file holds at least one certificate: the list is freed again
  // and the PEM text itself is returned, in the form LoadTlsCredentials takes.
  int rv = gnutls_x509_crt_list_import2(&list, &n, &d, GNUTLS_X509_FMT_PEM, 0);
  for (unsigned i = 0; rv >= 0 && i < n; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  if (rv < 0 || n == 0) return fail("failed to load ca certs");
  return *pem;
}

Result<std::shared_ptr<const TlsCredentials>> LoadTlsCredentials(std::string_view ca_pem,
                                                                 std::string_view cert_pem,
                                                                 std::string_view key_pem) {
  std::string cert(cert_pem), key(key_pem);
  // The struct owns the GnuTLS handle from the next call on, so every early return below frees it
  // through the destructor.
  auto creds = std::make_shared<TlsCredentials>();
  if (gnutls_certificate_allocate_credentials(&creds->cred) < 0) {
    return fail("allocate tls credentials");
  }
  gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(ca_pem.data())),
                    static_cast<unsigned>(ca_pem.size())};
  if (gnutls_certificate_set_x509_trust_mem(creds->cred, &ca, GNUTLS_X509_FMT_PEM) <= 0) {
    return fail("failed to load ca certs");
  }
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.data()),
                   static_cast<unsigned>(cert.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  int rv =
      gnutls_certificate_set_x509_key_mem2(creds->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return fail(fmt::format("tls: load key pair: {}", gnutls_strerror(rv)));
  return std::shared_ptr<const TlsCredentials>(std::move(creds));
}

void RandomBytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// ---------------------------------------------------------------------------------------
// Session

TlsSession::~TlsSession() {
  // Runs before the members are destroyed, so credentials_ still holds what GnuTLS points to while
  // the session is torn down.
  if (session_) gnutls_deinit(session_);
}

Result<void> TlsSession::Init(ngtcp2_conn* conn, bool server, const TlsConfig& config) {
  conn_ = conn;
  server_ = server;
  config_ = &config;
  // ngtcp2's crypto callbacks are given only the GnuTLS session; they take this reference from the
  // session pointer set below and ask get_conn for the connection.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<TlsSession*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  if (config.reload) {
    auto creds = config.reload();
    if (creds) {
      credentials_ = *creds;
    } else {
      // Without credentials this handshake fails inside TLS and the peer hears why.
      failure_ = creds.error().message();
    }
  } else {
    credentials_ = config.credentials;
  }
  // QUIC does without TLS's EndOfEarlyData message, so the client is told not to send it.
  unsigned flags = server ? GNUTLS_SERVER : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&session_, flags) < 0) return fail("tls: init session");
  if (gnutls_priority_set_direct(session_, kPriority, nullptr) < 0) return fail("tls: priority");
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                  : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return fail("tls: configure quic session");
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (credentials_) {
    // GnuTLS keeps this pointer and does not copy the credentials; the shared_ptr in credentials_
    // keeps them alive even when a later reload returns newer ones.
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->cred);
  }
  gnutls_session_set_verify_function(session_, VerifyPeer);
  if (server) {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    // GnuTLS clients send a certificate only for a listed issuer; listing none makes a
    // foreign client certificate arrive and be judged instead of looking absent.
    gnutls_certificate_send_x509_rdn_sequence(session_, 1);
  } else if (!config.server_name.empty()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, config.server_name.data(),
                           config.server_name.size());
  }
  std::vector<gnutls_datum_t> protos;
  for (auto& p : config.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    // On a server the flag makes GnuTLS end the handshake when no protocol matches. A client sets
    // no such flag and finds a missing agreement in Completed.
    gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                              server ? GNUTLS_ALPN_MANDATORY : 0);
  }
  // Comes last, so an Init that fails earlier does not leave ngtcp2 holding a half-configured
  // session.
  ngtcp2_conn_set_tls_native_handle(conn, session_);
  return {};
}

int TlsSession::VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsSession*>(ref->user_data)->Verify(session);
}

// GnuTLS calls this through VerifyPeer during the handshake, and a nonzero result aborts it. Each
// refusal sets failure_ first. Both sides check the chain; a server goes on to the common name and
// the configured callback.
int TlsSession::Verify(gnutls_session_t session) {
  unsigned status = 0;
  const std::string& name = config_->server_name;
  // peers3 also matches the certificate against the host name. peers2 judges the chain alone,
  // which is what a server does with its clients and a client does when server_name is empty.
  int rv = (server_ || name.empty())
               ? gnutls_certificate_verify_peers2(session, &status)
               : gnutls_certificate_verify_peers3(session, name.c_str(), &status);
  if (rv < 0) {
    failure_ = fmt::format("verify peer certificate: {}", gnutls_strerror(rv));
    return -1;
  }
  // A return of zero only says that the check ran; the verdict is in status, where any set bit
  // means the certificate is not accepted.
  if (status != 0) {
    gnutls_datum_t out{};
    gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
    failure_ = fmt::format("verify peer certificate: {}",
                           out.data ? reinterpret_cast<const char*>(out.data) : "");
    gnutls_free(out.data);
    return -1;
  }
  if (!server_) return 0;
  auto certs = PeerCertificates(session);
  if (certs.empty()) {
    failure_ = "no verified peer certificate";
    return -1;
  }
  if (base::TrimSpace(certs.front().common_name).empty()) {
    failure_ = "peer certificate has empty CN";
    return -1;
  }
  if (config_->verify_peer) {
    auto ok = config_->verify_peer(certs.front());
    if (!ok) {
      failure_ = ok.error().message();
      return -1;
    }
  }
  return 0;
}

bool TlsSession::Completed(ConnectionState& state) {
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session_, &alpn) == 0) {
    state.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  // With no protocols configured any outcome passes. Otherwise state.alpn must equal one of them
  // exactly, and it stays written when this returns false.
  if (!config_->alpn.empty()) {
    bool ok = false;
    for (auto& p : config_->alpn) ok |= p == state.alpn;
    if (!ok) {
      failure_ = "tls: no application protocol";
      return false;
    }
  }
  // 772 is 0x0304, the protocol's version number for TLS 1.3.
  state.tls_version = gnutls_protocol_get_version(session_) == GNUTLS_TLS1_3 ? 772 : 0;
  state.peer_certificates = PeerCertificates(session_);
  return true;
}

Result<std::vector<uint8_t>> TlsSession::Export(std::string_view label,
                                                std::span<const uint8_t> context,
                                                size_t length) const {
  if (!session_) return fail("tls exporter: handshake not complete");
  std::vector<uint8_t> out(length);
  // On a TLS 1.3 session GnuTLS answers this call from the TLS 1.3 exporter, where an empty
  // context and no context give the same bytes.
  int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail(fmt::format("tls exporter: {}", gnutls_strerror(rv)));
  return out;
}

}  // namespace tavelo::dataplane
