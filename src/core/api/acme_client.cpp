#include "core/api/acme_client.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/crypto/pem.h"
#include "base/crypto/x509_cert.h"
#include "base/http/cert_pinner.h"
#include "base/http/curl_http_client.h"
#include "base/logger.h"

namespace tavelo::core {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
constexpr auto kRenewCheckEvery = std::chrono::hours(1);
constexpr auto kPollLimit = std::chrono::minutes(2);
constexpr std::string_view kAccountKeyFile = "acme_account+key";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

PkeyPtr NewP256Key() { return PkeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string KeyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

PkeyPtr KeyFromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

std::string Bn32(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  unsigned char buf[32] = {};
  if (bn) BN_bn2binpad(bn, buf, 32);
  BN_free(bn);
  return base::Base64UrlEncode(buf, 32);
}

std::vector<uint8_t> Sha256(std::string_view s) {
  std::vector<uint8_t> md(32);
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

// ES256 over `input`: the raw 64-byte r||s form JOSE uses.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return fail(SslError("sign"));
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail(SslError("sign"));
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, long(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return fail(SslError("sign"));
  unsigned char raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
  return base::Base64UrlEncode(raw, 64);
}

Result<std::string> ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file readable by the owner only, replacing it atomically.
Result<> WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("create " + tmp.string() + ": " + std::strerror(errno));
    ::chmod(tmp.c_str(), 0600);
    out << data;
    if (!out.flush()) return fail("write " + tmp.string() + ": " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename " + tmp.string() + ": " + std::strerror(errno));
  }
  return {};
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// The TLS-ALPN-01 validation certificate: self-signed for `host`, carrying the critical
// acmeIdentifier extension with the SHA-256 of the key authorization.
Result<std::shared_ptr<const base::TlsCertificate>> MakeAlpnCertificate(const std::string& host,
                                                                        std::string_view key_auth) {
  PkeyPtr key = NewP256Key();
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  AddExtension(cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
  std::vector<uint8_t> digest = Sha256(key_auth);
  std::vector<unsigned char> value = {0x04, 0x20};
  value.insert(value.end(), digest.begin(), digest.end());
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> octets(
      ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
  ASN1_OCTET_STRING_set(octets.get(), value.data(), int(value.size()));
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(
      OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1), ASN1_OBJECT_free);
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets.get());
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return fail(SslError("sign challenge certificate"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return base::TlsCertificate::FromPem(std::string_view(data, size_t(n)), KeyToPem(key.get()));
}

// A certificate signing request for `host`, DER-encoded.
Result<std::vector<uint8_t>> MakeCsr(EVP_PKEY* key, const std::string& host) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + host).c_str());
  sk_X509_EXTENSION_push(exts, san);
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) == 0) return fail(SslError("sign csr"));
  int len = i2d_X509_REQ(req.get(), nullptr);
  std::vector<uint8_t> der(size_t(std::max(len, 0)));
  unsigned char* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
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
  PkeyPtr account_key_{nullptr, EVP_PKEY_free};
  std::string thumbprint_;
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
    if (auto pem = ReadFileText(file)) account_key_ = KeyFromPem(*pem);
  }
  if (!account_key_) {
    account_key_ = NewP256Key();
    if (!account_key_) return fail(SslError("generate account key"));
    if (!file.empty()) {
      if (auto w = WritePrivateFile(file, KeyToPem(account_key_.get())); !w) {
        return fail(w.error(), "acme cache");
      }
    }
  }
  std::string jwk = Jwk().dump();  // keys in lexicographic order, as RFC 7638 requires
  std::vector<uint8_t> digest = Sha256(jwk);
  thumbprint_ = base::Base64UrlEncode(digest.data(), digest.size());
  return {};
}

json AcmeProtocol::Jwk() const {
  return json{{"crv", "P-256"},
              {"kty", "EC"},
              {"x", Bn32(account_key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)},
              {"y", Bn32(account_key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)}};
}

Result<std::string> AcmeProtocol::Nonce() {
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
    if (kid_.empty()) {
      header["jwk"] = Jwk();
    } else {
      header["kid"] = kid_;
    }
    std::string protected64 = base::Base64UrlEncode(header.dump());
    std::string payload64 =
        payload ? base::Base64UrlEncode(payload->dump()) : "";  // "" = POST-as-GET
    auto sig = SignES256(account_key_.get(), protected64 + "." + payload64);
    if (!sig) return std::unexpected(sig.error());
    json body = {{"protected", protected64}, {"payload", payload64}, {"signature", *sig}};
    auto r = client_->Send({}, {.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/jose+json"}},
                                .body = body.dump()});
    if (!r) return std::unexpected(r.error());
    nonce_ = r->Header("Replay-Nonce").value_or("");
    if (r->status >= 400) {
      auto problem = json::parse(r->body, nullptr, false);
      std::string type = problem.is_object() ? problem.value("type", "") : "";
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
    if (std::chrono::steady_clock::now() > deadline) return fail("acme: " + url + ": timed out");
    std::unique_lock lock(mu);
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
  auto r = PostJson(chosen->value("url", ""), json::object());
  if (r) r = Poll(authz_url, "valid", stop);
  {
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
  PkeyPtr key = NewP256Key();
  auto csr = MakeCsr(key.get(), host);
  if (!csr) return std::unexpected(csr.error());
  auto fin = PostJson((*order)["finalize"].get<std::string>(),
                      json{{"csr", base::Base64UrlEncode(csr->data(), csr->size())}});
  if (!fin) return fail(fin.error(), "acme finalize");
  auto done = fin->value("status", "") == "valid" ? fin : Poll(order_url, "valid", stop);
  if (!done) return std::unexpected(done.error());
  auto chain = Post(done->value("certificate", ""), std::nullopt);
  if (!chain) return fail(chain.error(), "acme certificate");
  return std::make_pair(chain->body, KeyToPem(key.get()));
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
    std::lock_guard lock(certs_mu_);
    auto it = certs_.find(host);
    if (it != certs_.end()) return it->second;
  }
  if (options_.cache_dir.empty()) return std::nullopt;
  auto pem = ReadFileText(std::filesystem::path(options_.cache_dir) / host);
  if (!pem) return std::nullopt;
  // The cache file holds the private key, then the chain.
  auto certs = base::ParsePemCertificatesLenient(*pem);
  if (certs.empty()) return std::nullopt;
  const auto& leaf = certs.front();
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
  std::lock_guard order_lock(obtain_mu_);
  // Another handshake or the renewal task may have finished this host meanwhile.
  if (auto have = LoadCached(host); have && !NeedsRenewal(*have)) return *have;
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
  if (!options_.cache_dir.empty()) {
    if (auto w = WritePrivateFile(std::filesystem::path(options_.cache_dir) / host, key + chain);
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
  if (auto have = LoadCached(host)) return have->cert;
  auto got = Obtain(host);
  if (!got) return std::unexpected(got.error());
  return got->cert;
}

Result<std::shared_ptr<const base::TlsCertificate>> AcmeManager::ChallengeCertificate(
    const std::string& host) {
  std::lock_guard lock(challenges_mu_);
  auto it = alpn_certs_.find(host);
  if (it == alpn_certs_.end()) return fail("acme/autocert: no token cert for \"" + host + "\"");
  return it->second;
}

base::HttpHandler AcmeManager::HttpChallengeHandler() {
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
  forward_stop_.emplace(stop, [this] { stop_source_.request_stop(); });
  renewer_ = std::thread([this] { RenewLoop(stop_source_.get_token()); });
}

void AcmeManager::Stop() {
  stop_source_.request_stop();
  if (renewer_.joinable()) renewer_.join();
}

}  // namespace tavelo::core
