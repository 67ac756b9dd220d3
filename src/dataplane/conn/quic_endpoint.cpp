#include "dataplane/conn/quic_endpoint.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "core/mesh_cert_files.h"

namespace tavelo::dataplane {

namespace {

Result<void> CheckPaths(const std::string& ca, const std::string& cert, const std::string& key) {
  if (ca.empty() || cert.empty() || key.empty()) return fail("tls file paths are required");
  return {};
}

// A renewal replaces the key, then the certificate: reading them as two files could pair a
// new key with the old certificate and fail the handshake, so they are read as one pair.
Result<std::shared_ptr<const TlsCredentials>> LoadCredentialsFromFiles(
    std::string_view ca_pem, const std::string& cert_file, const std::string& key_file) {
  auto pair = core::ReadMeshCertPair(cert_file, key_file);
  if (!pair) return std::unexpected(pair.error());
  return LoadTlsCredentials(ca_pem, pair->cert_pem, pair->key_pem);
}

Result<TlsConfig> TLSConfigFromFiles(bool server, const std::string& server_name,
                                     const std::string& ca_file, const std::string& cert_file,
                                     const std::string& key_file) {
  if (auto ok = CheckPaths(ca_file, cert_file, key_file); !ok) return std::unexpected(ok.error());
  auto pool = loadCertPool(ca_file);
  if (!pool) return std::unexpected(pool.error());
  auto creds = LoadCredentialsFromFiles(*pool, cert_file, key_file);
  if (!creds) return std::unexpected(creds.error());
  TlsConfig cfg;
  cfg.server = server;
  cfg.server_name = server_name;
  cfg.alpn = {kMeshTLSName};
  cfg.credentials = *creds;
  return cfg;
}

using Credentials = std::shared_ptr<const TlsCredentials>;

// Credentials built from files, built again only when one of the files changed, so that a
// handshake costs three stat calls instead of reading and parsing three PEM files, and a
// replaced file is still seen by the next handshake. A failed build is not kept.
class CachedCredentials {
 public:
  CachedCredentials(std::vector<std::string> paths, std::function<Result<Credentials>()> build)
      : paths_(std::move(paths)), build_(std::move(build)) {}

  Result<Credentials> Get() {
    auto stamps = Stamps();
    std::lock_guard lock(mu_);
    if (stamps && creds_ && *stamps == stamps_) return creds_;
    auto fresh = build_();
    if (!fresh) return fresh;
    creds_ = *fresh;
    // Stamps taken before the build: a file changed meanwhile is built again next time.
    stamps_ = stamps ? std::move(*stamps) : std::vector<Stamp>{};
    if (!stamps) creds_ = nullptr;
    return *fresh;
  }

 private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns, ctime_ns;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<std::vector<Stamp>> Stamps() const {
    std::vector<Stamp> out;
    for (const auto& p : paths_) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return std::nullopt;
      out.push_back({st.st_dev, st.st_ino, st.st_size,
                     int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec});
    }
    return out;
  }

  const std::vector<std::string> paths_;
  const std::function<Result<Credentials>()> build_;
  std::mutex mu_;  // guards the two below
  std::vector<Stamp> stamps_;
  Credentials creds_;
};

}  // namespace

Result<std::unique_ptr<Endpoint>> NewEndpoint(QuicLoop& loop, const TlsConfig* tls,
                                              std::optional<QuicConfig> quic) {
  if (!tls) return fail("tls config is nil");
  return std::make_unique<Endpoint>(loop, *tls, quic);
}

Result<std::unique_ptr<QuicListener>> Endpoint::Listen(const std::string& address,
                                                       ListenHooks hooks) const {
  if (address.empty()) return fail("address is empty");
  return ListenQuic(loop_, address, tls_config_, quic_config_.value_or(QuicConfig{}),
                    std::move(hooks));
}

Result<std::shared_ptr<QuicConnection>> Endpoint::Dial(std::stop_token stop,
                                                       const std::string& address) const {
  if (address.empty()) return fail("address is empty");
  return DialQuic(loop_, address, tls_config_, quic_config_.value_or(QuicConfig{}), stop);
}

Result<void> SendDatagram(QuicConnection* conn, std::span<const uint8_t> data) {
  if (!conn) return fail("connection is nil");
  return conn->SendDatagram(data);
}

Result<std::vector<uint8_t>> ReceiveDatagram(std::stop_token stop, QuicConnection* conn) {
  if (!conn) return fail("connection is nil");
  return conn->ReceiveDatagram(stop);
}

Result<TlsConfig> NewServerTLSConfigFromFiles(const std::string& server_name,
                                              const std::string& ca_file,
                                              const std::string& cert_file,
                                              const std::string& key_file) {
  auto cfg = TLSConfigFromFiles(true, server_name, ca_file, cert_file, key_file);
  if (!cfg) return cfg;
  // The CN check runs on the verified chain, inside the handshake (see the adapter).
  return cfg;
}

Result<TlsConfig> NewClientTLSConfigFromFiles(const std::string& server_name,
                                              const std::string& ca_file,
                                              const std::string& cert_file,
                                              const std::string& key_file) {
  return TLSConfigFromFiles(false, server_name, ca_file, cert_file, key_file);
}

Result<TlsConfig> serverTLSConfig(const MeshTLSFiles& files) {
  if (files.ca_cert.empty() || files.cert.empty() || files.key.empty()) {
    return fail("quic requires mesh ca cert, mesh cert, and mesh key");
  }
  // Built once so that broken files fail start-up, then again for a handshake after any of
  // the files changed, so that renewed certificates and CAs apply to the next connection.
  auto cfg = NewServerTLSConfigFromFiles(kMeshTLSName, files.ca_cert, files.cert, files.key);
  if (!cfg) return cfg;
  auto cache = std::make_shared<CachedCredentials>(
      std::vector<std::string>{files.ca_cert, files.cert, files.key},
      [files]() -> Result<Credentials> {
        auto fresh =
            NewServerTLSConfigFromFiles(kMeshTLSName, files.ca_cert, files.cert, files.key);
        if (!fresh) return std::unexpected(fresh.error());
        return fresh->credentials;
      });
  cfg->reload = [cache] { return cache->Get(); };
  return cfg;
}

Result<TlsConfig> clientTLSConfig(const MeshTLSFiles& files) {
  if (files.ca_cert.empty() || files.cert.empty() || files.key.empty()) {
    return fail("quic requires mesh ca cert, mesh cert, and mesh key");
  }
  auto cfg = NewClientTLSConfigFromFiles(kMeshTLSName, files.ca_cert, files.cert, files.key);
  if (!cfg) return cfg;
  auto pool = loadCertPool(files.ca_cert);
  if (!pool) return std::unexpected(pool.error());
  // The CA stays as read now; the key pair is read again when its files change.
  auto cache = std::make_shared<CachedCredentials>(
      std::vector<std::string>{files.cert, files.key},
      [ca = *pool, files] { return LoadCredentialsFromFiles(ca, files.cert, files.key); });
  cfg->reload = [cache] { return cache->Get(); };
  return cfg;
}

Result<void> verifyPeerCertificateIdentity(const QuicConnection* conn,
                                           const std::string& expected_peer_id) {
  if (!conn || expected_peer_id.empty()) return {};
  auto state = conn->State();
  if (state.peer_certificates.empty()) return fail("peer certificate missing");
  const auto& cn = state.peer_certificates.front().common_name;
  if (cn == expected_peer_id) return {};
  return fail(fmt::format("peer identity mismatch: expected {}, got {}", expected_peer_id, cn));
}

}  // namespace tavelo::dataplane
