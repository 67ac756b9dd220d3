// Automatic server certificates over ACME (RFC 8555) for the ACME variant of the local HTTP
// API: account and order, HTTP-01 and TLS-ALPN-01 challenges, finalisation with a CSR, the
// issued chain kept in a folder cache (0700, key material 0600), renewal 30 days before
// expiry, and an allow-list of host names checked before anything is ordered.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"
#include "base/result.h"
#include "core/api/http_api.h"
#include "core/api/http_serve.h"

namespace tavelo::base {
class StructuredLogger;
}  // namespace tavelo::base

namespace tavelo::core {

class AcmeProtocol;

class AcmeManager {
 public:
  struct Options {
    AcmeDirectory directory;
    std::string cache_dir;  // empty: nothing is kept between runs
    std::vector<std::string> hosts;
    std::string email;
  };
  AcmeManager(Options options, base::StructuredLogger* logger);
  ~AcmeManager();

  // Starts the task that obtains missing certificates and renews expiring ones.
  void Start(std::stop_token stop);
  void Stop();

  // The certificate for a handshake naming `host`: from memory, the cache, or a new order
  // (which blocks the handshake). Hosts outside the allow-list are refused before any order.
  Result<std::shared_ptr<const base::TlsCertificate>> Certificate(const std::string& host);
  // The TLS-ALPN-01 validation certificate while a challenge for `host` is pending.
  Result<std::shared_ptr<const base::TlsCertificate>> ChallengeCertificate(const std::string& host);
  // Answers "/.well-known/acme-challenge/<token>" for pending HTTP-01 challenges; every
  // other request gets 404.
  base::HttpHandler HttpChallengeHandler();

 private:
  struct Issued {
    std::shared_ptr<const base::TlsCertificate> cert;
    std::chrono::system_clock::time_point not_after;
  };
  bool Allowed(const std::string& host) const;
  std::optional<Issued> LoadCached(const std::string& host);
  Result<Issued> Obtain(const std::string& host);
  bool NeedsRenewal(const Issued& issued) const;
  void RenewLoop(std::stop_token stop);

  Options options_;
  base::StructuredLogger* logger_;
  std::unique_ptr<AcmeProtocol> protocol_;

  std::mutex obtain_mu_;  // one order at a time; held for a whole order
  std::mutex certs_mu_;   // guards certs_
  std::map<std::string, Issued> certs_;

  std::mutex challenges_mu_;                        // guards http_tokens_ and alpn_certs_
  std::map<std::string, std::string> http_tokens_;  // token -> key authorization
  std::map<std::string, std::shared_ptr<const base::TlsCertificate>> alpn_certs_;  // host -> cert

  std::stop_source stop_source_;  // ends the renewal task and any order in progress
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  std::thread renewer_;
  friend class AcmeProtocol;
};

}  // namespace tavelo::core
