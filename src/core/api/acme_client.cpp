/*
 * Obtains, caches and renews TLS certificates from an ACME certificate authority. Certificate
 * answers from memory or the cache directory and otherwise goes through Obtain to
 * AcmeProtocol::Order; RenewLoop takes the same path in the background. While an order runs,
 * Authorize publishes the proof in maps that ChallengeCertificate and HttpChallengeHandler read.
 * obtain_mu_ admits one order at a time and so also guards the protocol's unlocked state, whereas
 * certs_mu_ and challenges_mu_ are held briefly, so cached certificates and challenge replies stay
 * available during an order. Start launches the renewal thread and Stop ends it.
 */
#include "core/api/acme_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/crypto/crypto.h"
#include "base/crypto/ec_key.h"
#include "base/crypto/x509_cert.h"
#include "base/file.h"
#include "base/http/cert_pinner.h"
#include "base/http/curl_http_client.h"
#include "base/logger.h"

namespace tavelo::core {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Thirty days at one check an hour gives about 720 rounds in which a failed renewal can be tried
// again before the certificate expires.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
constexpr auto kRenewCheckEvery = std::chrono::hours(1);
// The limit applies to each Poll call separately, so waiting for an authorization and then for the
// order can take two such spans.
constexpr auto kPollLimit = std::chrono::minutes(2);
constexpr std::string_view kAccountKeyFile = "acme_account+key";

// A P-256 key and the PEM text it is kept as.
struct KeyWithPem {
  base::EcP256Key key;
  std::string pem;
};

Result<KeyWithPem> NewP256Key() {
  auto key = base::EcP256Key::Generate();
  if (!key) return std::unexpected(key.error());
  std::string pem = key->ToPem();
  return KeyWithPem{std::move(*key), std::move(pem)};
}

std::string Base64Url(std::span<const uint8_t> bytes) {
  return base::Base64UrlEncode(bytes.data(), bytes.size());
}

// ES256 over `input` in the raw 64-byte r||s form JOSE uses.
Result<std::string> SignES256(const base::EcP256Key& key, std::string_view input) {
  auto sig = key.SignEs256(base::AsBytes(input));
  if (!sig) return std::unexpected(sig.error());
  return Base64Url(*sig);
}

// The TLS-ALPN-01 validation certificate for `host` over a new key.
Result<std::shared_ptr<const base::TlsCertificate>> MakeAlpnCertificate(const std::string& host,
                                                                        std::string_view key_auth) {
  auto key = NewP256Key();
  if (!key) return std::unexpected(key.error());
  // The certificate carries the SHA-256 of the key authorization, which the CA compares during its
  // handshake. The key serves this validation alone and is not written to disk.
  auto cert =
      base::MakeAcmeTlsAlpnCertificate(key->pem, host, base::Sha256({base::AsBytes(key_auth)}));
  if (!cert) return std::unexpected(cert.error());
  return base::TlsCertificate::FromPem(*cert, key->pem);
}

}  // namespace

// The RFC 8555 exchanges with one directory: nonces, JWS-signed POSTs, account and order.
class AcmeProtocol {
 public:
  AcmeProtocol(AcmeManager& manager) : m_(manager) {}

  Result<std::pair<std::string, std::string>> Order(const std::string& host, std::stop_token stop);

 private:
  Result<> LoadDirectory();
  Result<> EnsureAccountKey();
  Result<> EnsureAccount();
  Result<base::OutboundResponse> Post(const std::string& url, const std::optional<json>& payload);
  Result<json> PostJson(const std::string& url, const std::optional<json>& payload,
                        base::OutboundResponse* raw = nullptr);
  Result<std::string> Nonce();
  json Jwk() const;
  Result<json> Poll(const std::string& url, std::string_view want, std::stop_token stop);
  Result<> Authorize(const std::string& authz_url, std::stop_token stop);

  AcmeManager& m_;
  std::unique_ptr<base::CurlHttpClient> client_;
  json directory_;
  std::optional<base::EcP256Key> account_key_;
  std::string thumbprint_;
  // The account URL, empty until EnsureAccount succeeds; Post identifies itself by the full public
  // key before that and by this URL afterwards.
  std::string kid_;
  std::string nonce_;
};

Result<> AcmeProtocol::LoadDirectory() {
  if (!client_) {
    base::CurlClientOptions transport;
    if (!m_.options_.directory.ca_file.empty()) {
      auto pinner = base::CertificatePinner::New(m_.options_.directory.ca_file);
      if (!pinner) return std::unexpected(pinner.error());
      transport = pinner->CreateHTTPTransport();
      transport.proxy_from_environment = true;
    }
    // Set after the pinner's options have replaced the whole struct, otherwise that assignment
    // would discard them.
    transport.timeout = 30s;
    transport.max_body = base::kNoBodyCap;
    client_ = std::make_unique<base::CurlHttpClient>(std::move(transport));
  }
  if (!directory_.is_null()) return {};
  auto r = client_->Send({}, {.url = m_.options_.directory.url});
  if (!r) return fail(r.error(), "acme directory");
  if (r->status != 200) return fail("acme directory: status " + std::to_string(r->status));
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("newNonce") || !j.contains("newAccount") ||
      !j.contains("newOrder"))
    return fail("acme directory: malformed directory");
  directory_ = std::move(j);
  return {};
}

Result<> AcmeProtocol::EnsureAccountKey() {
  if (account_key_) return {};
  std::filesystem::path file;
  if (!m_.options_.cache_dir.empty()) {
    file = std::filesystem::path(m_.options_.cache_dir) / kAccountKeyFile;
    // Reusing the stored key keeps the same account at the CA across restarts; a file that is
    // absent or does not parse leads to a new key.
    if (auto pem = base::ReadFile(file)) {
      if (auto key = base::EcP256Key::FromPem(*pem)) account_key_ = std::move(*key);
    }
  }
  if (!account_key_) {
    auto fresh = NewP256Key();
    if (!fresh) return fail(fresh.error(), "generate account key");
    account_key_ = std::move(fresh->key);
    if (!file.empty()) {
      if (auto w = base::WriteFileAtomic(file, fresh->pem); !w) {
        return fail(w.error(), "acme cache");
      }
    }
  }
  std::string jwk = Jwk().dump();  // keys in lexicographic order, as RFC 7638 requires
  // The thumbprint forms the second half of each key authorization, tying a challenge answer to
  // the account key.
  thumbprint_ = Base64Url(base::Sha256({base::AsBytes(jwk)}));
  return {};
}

json AcmeProtocol::Jwk() const {
  return json{{"crv", "P-256"},
              {"kty", "EC"},
              {"x", Base64Url(account_key_->PublicX())},
              {"y", Base64Url(account_key_->PublicY())}};
}

Result<std::string> AcmeProtocol::Nonce() {
  // A nonce is good for one request, so the exchange empties the field as it hands the value out.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  auto r = client_->Send({}, {.method = "HEAD", .url = directory_["newNonce"].get<std::string>()});
  if (!r) return fail(r.error(), "acme nonce");
  std::string n = r->Header("Replay-Nonce").value_or("");
  if (n.empty()) return fail("acme nonce: no Replay-Nonce header");
  return n;
}

Result<base::OutboundResponse> AcmeProtocol::Post(const std::string& url,
                                                  const std::optional<json>& payload) {
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce();
    if (!nonce) return std::unexpected(nonce.error());
    json header = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    // The CA does not know the account on the first request, so newAccount has to carry the key
    // itself.
    if (kid_.empty()) {
      header["jwk"] = Jwk();
    } else {
      header["kid"] = kid_;
    }
    // The signature covers the two encoded strings joined by a dot, so the body must send exactly
    // the same text. An absent payload signs and sends "", while an empty object sends "e30", the
    // encoding of {}.
    std::string protected64 = base::Base64UrlEncode(header.dump());
    std::string payload64 =
        payload ? base::Base64UrlEncode(payload->dump()) : "";  // "" = POST-as-GET
    auto sig = SignES256(*account_key_, protected64 + "." + payload64);
    if (!sig) return std::unexpected(sig.error());
    json body = {{"protected", protected64}, {"payload", payload64}, {"signature", *sig}};
    auto r = client_->Send({}, {.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/jose+json"}},
                                .body = body.dump()});
    if (!r) return std::unexpected(r.error());
    // Stored before the status is examined, because an error reply can bring a nonce too and the
    // badNonce retry uses it.
    nonce_ = r->Header("Replay-Nonce").value_or("");
    if (r->status >= 400) {
      auto problem = json::parse(r->body, nullptr, false);
      std::string type = problem.is_object() ? problem.value("type", "") : "";
      // Attempts 0, 1 and 2 may retry, so a request is sent at most four times; every round builds
      // and signs a new header with another nonce.
      if (type == "urn:ietf:params:acme:error:badNonce" && attempt < 3) continue;
      std::string detail = problem.is_object() ? problem.value("detail", r->body) : r->body;
      return fail("acme: " + url + ": " + std::to_string(r->status) + " " + type + ": " + detail);
    }
    return r;
  }
}

Result<json> AcmeProtocol::PostJson(const std::string& url, const std::optional<json>& payload,
                                    base::OutboundResponse* raw) {
  auto r = Post(url, payload);
  if (!r) return std::unexpected(r.error());
  auto j = json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return fail("acme: " + url + ": malformed reply");
  if (raw) *raw = std::move(*r);
  return j;
}

Result<> AcmeProtocol::EnsureAccount() {
  if (!kid_.empty()) return {};
  json req = {{"termsOfServiceAgreed", true}};
  if (!m_.options_.email.empty()) req["contact"] = json::array({"mailto:" + m_.options_.email});
  base::OutboundResponse raw;
  auto j = PostJson(directory_["newAccount"].get<std::string>(), req, &raw);
  if (!j) return fail(j.error(), "acme account");
  kid_ = raw.Header("Location").value_or("");
  if (kid_.empty()) return fail("acme account: no account URL");
  return {};
}

Result<json> AcmeProtocol::Poll(const std::string& url, std::string_view want,
                                std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    auto j = PostJson(url, std::nullopt);
    if (!j) return j;
    std::string status = j->value("status", "");
    if (status == want) return j;
    if (status == "invalid") {
      return fail("acme: " + url + " is invalid: " + j->dump());
    }
    // The deadline is tested after a reply has been judged, so the resource is read at least once
    // and a late success still counts.
    if (std::chrono::steady_clock::now() > deadline) return fail("acme: " + url + ": timed out");
    std::unique_lock lock(mu);
    // Nobody notifies cv and the predicate is always false, so the wait lasts 500 ms unless a stop
    // request wakes it; the comma then discards the wait's result and tests the token.
    if (cv.wait_for(lock, stop, 500ms, [] { return false; }), stop.stop_requested()) {
      return fail("acme: stopped");
    }
  }
}

Result<> AcmeProtocol::Authorize(const std::string& authz_url, std::stop_token stop) {
  auto authz = PostJson(authz_url, std::nullopt);
  if (!authz) return std::unexpected(authz.error());
  if (authz->value("status", "") == "valid") return {};
  std::string host = (*authz)["identifier"].value("value", "");
  const json* chosen = nullptr;
  std::string chosen_type;
  // The configured order decides, not the CA's: with tls-alpn-01 configured first, it wins even if
  // the CA lists http-01 ahead of it. chosen points into *authz, which must stay unmodified while
  // it is in use.
  for (const auto& type : m_.options_.directory.challenges) {
    for (const auto& c : (*authz)["challenges"]) {
      if (c.value("type", "") == type) {
        chosen = &c;
        chosen_type = type;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return fail("acme: no supported challenge for " + host);
  std::string token = chosen->value("token", "");
  std::string key_auth = token + "." + thumbprint_;
  if (chosen_type == "http-01") {
    std::lock_guard lock(m_.challenges_mu_);
    m_.http_tokens_[token] = key_auth;
  } else {
    auto cert = MakeAlpnCertificate(host, key_auth);
    if (!cert) return std::unexpected(cert.error());
    std::lock_guard lock(m_.challenges_mu_);
    m_.alpn_certs_[host] = *cert;
  }
  // The answer is already published at this point, since the CA may connect as soon as this empty
  // object tells it to start.
  auto r = PostJson(chosen->value("url", ""), json::object());
  if (r) r = Poll(authz_url, "valid", stop);
  {
    // Runs whether validation succeeded or failed, so the proof does not outlive the attempt;
    // erasing the kind that was not used does nothing.
    std::lock_guard lock(m_.challenges_mu_);
    m_.http_tokens_.erase(token);
    m_.alpn_certs_.erase(host);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::pair<std::string, std::string>> AcmeProtocol::Order(const std::string& host,
                                                                std::stop_token stop) {
  if (auto r = LoadDirectory(); !r) return std::unexpected(r.error());
  if (auto r = EnsureAccountKey(); !r) return std::unexpected(r.error());
  if (auto r = EnsureAccount(); !r) return std::unexpected(r.error());
  base::OutboundResponse raw;
  json req = {{"identifiers", json::array({{{"type", "dns"}, {"value", host}}})}};
  auto order = PostJson(directory_["newOrder"].get<std::string>(), req, &raw);
  if (!order) return fail(order.error(), "acme order");
  std::string order_url = raw.Header("Location").value_or("");
  for (const auto& a : (*order)["authorizations"]) {
    if (auto r = Authorize(a.get<std::string>(), stop); !r) return std::unexpected(r.error());
  }
  // Each order gets a new key, so a renewed certificate does not share its predecessor's; the CSR
  // is signed with it and carries just the public half.
  auto key = NewP256Key();
  if (!key) return std::unexpected(key.error());
  auto csr = base::MakeCertificateRequest(key->pem, host);
  if (!csr) return std::unexpected(csr.error());
  auto fin = PostJson((*order)["finalize"].get<std::string>(), json{{"csr", Base64Url(*csr)}});
  if (!fin) return fail(fin.error(), "acme finalize");
  auto done = fin->value("status", "") == "valid" ? fin : Poll(order_url, "valid", stop);
  if (!done) return std::unexpected(done.error());
  auto chain = Post(done->value("certificate", ""), std::nullopt);
  if (!chain) return fail(chain.error(), "acme certificate");
  return std::make_pair(chain->body, key->pem);
}

AcmeManager::AcmeManager(Options options, base::StructuredLogger* logger)
    : options_(std::move(options)),
      logger_(logger),
      protocol_(std::make_unique<AcmeProtocol>(*this)) {}

AcmeManager::~AcmeManager() { Stop(); }

bool AcmeManager::Allowed(const std::string& host) const {
  return std::find(options_.hosts.begin(), options_.hosts.end(), host) != options_.hosts.end();
}

bool AcmeManager::NeedsRenewal(const Issued& issued) const {
  return std::chrono::system_clock::now() + kRenewBefore >= issued.not_after;
}

std::optional<AcmeManager::Issued> AcmeManager::LoadCached(const std::string& host) {
  {
    // The lock is dropped before the file is read, so disk access does not hold up lookups for
    // other hosts.
    std::lock_guard lock(certs_mu_);
    auto it = certs_.find(host);
    if (it != certs_.end()) return it->second;
  }
  if (options_.cache_dir.empty()) return std::nullopt;
  auto pem = base::ReadFile(std::filesystem::path(options_.cache_dir) / host);
  if (!pem) return std::nullopt;
  // The cache file holds the private key, then the chain.
  auto certs = base::ParsePemCertificatesLenient(*pem);
  if (certs.empty()) return std::nullopt;
  const auto& leaf = certs.front();
  // The stored file counts only if its leaf names this host and has not expired; otherwise the
  // caller goes on to Obtain.
  if (std::find(leaf.dns_names().begin(), leaf.dns_names().end(), host) == leaf.dns_names().end())
    return std::nullopt;
  if (std::chrono::system_clock::now() >= leaf.not_after()) return std::nullopt;
  std::string chain;
  for (const auto& c : certs) chain += c.ToPem();
  auto tls = base::TlsCertificate::FromPem(chain, *pem);
  if (!tls) return std::nullopt;
  Issued issued{*tls, leaf.not_after()};
  std::lock_guard lock(certs_mu_);
  certs_[host] = issued;
  return issued;
}

Result<AcmeManager::Issued> AcmeManager::Obtain(const std::string& host) {
  // Held for the whole order, which can take minutes; others wait here and then find the result in
  // the check below. certs_mu_ is taken while this is held, so never acquire the two in the
  // opposite order.
  std::lock_guard order_lock(obtain_mu_);
  // Another handshake or the renewal task may have finished this host meanwhile.
  if (auto have = LoadCached(host); have && !NeedsRenewal(*have)) return *have;
  // The directory has to exist before Order runs, because EnsureAccountKey writes the account key
  // into it.
  if (!options_.cache_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.cache_dir, ec);
    if (ec) return fail("acme cache: mkdir " + options_.cache_dir + ": " + ec.message());
    ::chmod(options_.cache_dir.c_str(), 0700);
  }
  auto got = protocol_->Order(host, stop_source_.get_token());
  if (!got) {
    if (logger_) logger_->Error("acme_certificate_error", {{"host", host}, {"error", got.error()}});
    return std::unexpected(got.error());
  }
  auto& [chain, key] = *got;
  auto certs = base::ParsePemCertificatesLenient(chain);
  if (certs.empty()) return fail("acme: certificate reply holds no certificate");
  auto tls = base::TlsCertificate::FromPem(chain, key);
  if (!tls) return std::unexpected(tls.error());
  // A failed write is logged and no more: the certificate still serves from memory, but a restart
  // will not find it on disk.
  if (!options_.cache_dir.empty()) {
    if (auto w =
            base::WriteFileAtomic(std::filesystem::path(options_.cache_dir) / host, key + chain);
        !w) {
      if (logger_) logger_->Error("acme_cache_error", {{"host", host}, {"error", w.error()}});
    }
  }
  Issued issued{*tls, certs.front().not_after()};
  std::lock_guard lock(certs_mu_);
  certs_[host] = issued;
  if (logger_) logger_->Info("acme_certificate_obtained", {{"host", host}});
  return issued;
}

Result<std::shared_ptr<const base::TlsCertificate>> AcmeManager::Certificate(
    const std::string& host) {
  if (host.empty()) return fail("acme/autocert: missing server name");
  // Checked before anything else, so no name outside the list ever reaches the CA.
  if (!Allowed(host))
    return fail("acme/autocert: host \"" + host + "\" not configured in HostWhitelist");
  // A cached certificate inside the renewal window is still returned at once; replacing it is left
  // to RenewLoop.
  if (auto have = LoadCached(host)) return have->cert;
  auto got = Obtain(host);
  if (!got) return std::unexpected(got.error());
  return got->cert;
}

Result<std::shared_ptr<const base::TlsCertificate>> AcmeManager::ChallengeCertificate(
    const std::string& host) {
  // Takes just challenges_mu_, because the order waiting for this reply holds obtain_mu_, and
  // waiting for that here would block the validation it depends on.
  std::lock_guard lock(challenges_mu_);
  auto it = alpn_certs_.find(host);
  if (it == alpn_certs_.end()) return fail("acme/autocert: no token cert for \"" + host + "\"");
  return it->second;
}

base::HttpHandler AcmeManager::HttpChallengeHandler() {
  // The handler keeps this manager's address, so the manager must outlive the server using it. A
  // path ending in /abc after the prefix looks up token abc, and a token that is unknown or
  // already erased gets the same 404 as any other path.
  return [this](base::ResponseWriter& w, base::HttpRequest& r) {
    constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    if (r.path.rfind(kPrefix, 0) == 0) {
      std::string token = r.path.substr(kPrefix.size());
      std::lock_guard lock(challenges_mu_);
      auto it = http_tokens_.find(token);
      if (it != http_tokens_.end()) {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        w.Write(it->second);
        return;
      }
    }
    base::WriteHttpError(w, "404 page not found", 404);
  };
}

void AcmeManager::RenewLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  // The first pass starts without waiting, so missing certificates are ordered at start-up, one
  // host after another.
  while (!stop.stop_requested()) {
    for (const auto& host : options_.hosts) {
      if (stop.stop_requested()) return;
      auto have = LoadCached(host);
      if (have && !NeedsRenewal(*have)) continue;
      (void)Obtain(host);  // failures are logged; the next round tries again
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kRenewCheckEvery, [] { return false; });
  }
}

void AcmeManager::Start(std::stop_token stop) {
  // Links the caller's token to the manager's own source, so either can stop the work; if the
  // token is already stopped, the callback runs here and the loop ends at once.
  forward_stop_.emplace(stop, [this] { stop_source_.request_stop(); });
  // Start must not be called again while the thread is joinable: assigning over such a std::thread
  // terminates the process.
  renewer_ = std::thread([this] { RenewLoop(stop_source_.get_token()); });
}

void AcmeManager::Stop() {
  // The request comes first because it wakes the waits in Poll and RenewLoop; the join then lasts
  // until any exchange in flight returns. Joining keeps the thread from using a destroyed manager,
  // and a repeated call finds nothing to join.
  stop_source_.request_stop();
  if (renewer_.joinable()) renewer_.join();
}

}  // namespace tavelo::core
