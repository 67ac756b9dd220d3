/*
 * Runs a server on the calling thread while a watcher thread turns the end of the stop token into
 * a graceful shutdown. When serving returns for any reason, a one-shot signal releases the
 * watcher, which is joined before the objects it refers to are destroyed. An end caused by the
 * stop token is reported as success, and otherwise the server's own result is returned. The ACME
 * variant adds a second server for HTTP-01 challenges on its own thread and a certificate manager
 * that the TLS handshakes call into, and it takes these down in a fixed order.
 */
#include "core/api/http_serve.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http/http_server.h"
#include "base/logger.h"
#include "core/api/acme_client.h"

namespace tavelo::core {

namespace {

constexpr auto kGracePeriod = std::chrono::seconds(30);

// One-shot signal between the serving call and its watcher.
class OneShot {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter between testing the flag and going to sleep cannot miss it.
    // The flag stays set, so a wait that begins after the signal returns at once.
    fired_ = true;
    cv_.notify_all();
  }
  // Waits until fired or `stop` ends; true when `stop` ended first.
  bool WaitOrStop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return fired_; });
    // If both have happened, the signal wins and the result is false, so no shutdown is tried on a
    // server that has already ended.
    return !fired_;
  }

 private:
  std::mutex mu_;
  // The wait that takes a stop token exists only on condition_variable_any, not on the plain
  // condition_variable.
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// Serves one server until it fails or `stop` ends; the watcher shuts it down gracefully.
Result<> ServeWithWatcher(std::stop_token stop, base::HttpServer& server, const std::string& addr,
                          base::StructuredLogger* logger, std::function<void()> log_listening) {
  // Declared before the watcher, because locals are destroyed in reverse order and the thread uses
  // both of these by reference.
  OneShot served;
  std::atomic<bool> shut_down = false;
  std::jthread watcher([&] {
    if (!served.WaitOrStop(stop)) return;
    shut_down = true;
    auto r = server.Shutdown(std::chrono::steady_clock::now() + kGracePeriod);
    if (!logger) return;
    if (!r) {
      logger->Error("graceful_shutdown_failed", {{"error", r.error()}, {"addr", addr}});
    } else {
      logger->Info("graceful_shutdown_complete", {{"addr", addr}});
    }
  });
  log_listening();
  auto r = server.Serve();
  served.Fire();
  // Also waits for a shutdown still in progress, so the server is not destroyed under it, and
  // makes the flag read below final.
  watcher.join();
  // Once the stop token led to the shutdown, Serve's result is dropped; a shutdown that failed or
  // ran out of time shows only in the log.
  if (shut_down) return {};
  return r;
}

}  // namespace

Result<> Run(std::stop_token stop, std::string_view, const std::string& addr,
             base::HttpHandler handler, base::StructuredLogger* logger) {
  auto server = base::HttpServer::Create(addr, std::move(handler));
  if (!server) return std::unexpected(server.error());
  return ServeWithWatcher(stop, **server, addr, logger, [&] {
    if (logger) logger->Info("http_listening", {{"addr", addr}});
  });
}

Result<> RunTLS(std::stop_token stop, std::string_view, const std::string& addr,
                base::HttpHandler handler, base::StructuredLogger* logger,
                const std::string& cert_file, const std::string& key_file,
                const std::string& client_ca_file) {
  base::TlsSettings tls;
  tls.cert_file = cert_file;
  tls.key_file = key_file;
  tls.client_ca_file = client_ca_file;
  auto server = base::HttpServer::Create(addr, std::move(handler), tls);
  if (!server) return std::unexpected(server.error());
  return ServeWithWatcher(stop, **server, addr, logger, [&] {
    if (logger) {
      logger->Info("https_listening", {{"addr", addr}, {"mtls", !client_ca_file.empty()}});
    }
  });
}

Result<> RunACME(std::stop_token stop, std::string_view service, const std::string& https_addr,
                 const std::string& http_addr, const std::vector<std::string>& hostnames,
                 const std::string& cache_dir, const std::string& email, base::HttpHandler handler,
                 base::StructuredLogger* logger, const std::string& client_ca_file,
                 const AcmeDirectory& directory) {
  std::vector<std::string> hosts;
  for (const auto& h : hostnames) {
    std::string_view t = h;
    while (!t.empty() && std::isspace(uint8_t(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(uint8_t(t.back()))) t.remove_suffix(1);
    if (!t.empty()) hosts.emplace_back(t);
  }
  // Checked after trimming, so a list of blanks fails here, before the manager or a server is
  // created.
  if (hosts.empty()) return fail("acme hostnames are empty");
  std::string contact = email;
  while (!contact.empty() && std::isspace(uint8_t(contact.back()))) contact.pop_back();
  while (!contact.empty() && std::isspace(uint8_t(contact.front()))) contact.erase(0, 1);

  // Shared, because the certificate callback below keeps its own reference for as long as the TLS
  // settings that hold it exist.
  auto manager = std::make_shared<AcmeManager>(
      AcmeManager::Options{
          .directory = directory, .cache_dir = cache_dir, .hosts = hosts, .email = contact},
      logger);

  base::TlsSettings tls;
  tls.client_ca_file = client_ca_file;
  // "acme-tls/1" has to be offered for a TLS-ALPN-01 validation connection to be negotiated; the
  // callback then answers it with the challenge certificate instead of the normal one.
  tls.alpn = {"h2", "http/1.1", "acme-tls/1"};
  tls.certificate_for = [manager](const std::string& name, bool acme_alpn) {
    return acme_alpn ? manager->ChallengeCertificate(name) : manager->Certificate(name);
  };
  auto https = base::HttpServer::Create(https_addr, std::move(handler), tls);
  if (!https) return std::unexpected(https.error());
  // Both servers are created before any thread starts, so a failure in either can simply return.
  auto challenge = base::HttpServer::Create(http_addr, manager->HttpChallengeHandler());
  if (!challenge) return std::unexpected(challenge.error());
  base::HttpServer& https_server = **https;
  base::HttpServer& challenge_server = **challenge;

  OneShot served, challenge_ended;
  std::atomic<bool> shut_down = false;
  std::jthread watcher([&] {
    if (!served.WaitOrStop(stop)) return;
    shut_down = true;
    // One deadline covers both shutdowns: if the challenge server takes 10 s, the HTTPS server has
    // 20 s left.
    auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
    if (auto r = challenge_server.Shutdown(deadline); !r && logger) {
      logger->Error("acme_http_shutdown_failed", {{"error", r.error()}});
    }
    auto r = https_server.Shutdown(deadline);
    if (!logger) return;
    if (!r) {
      logger->Error("acme_graceful_shutdown_failed", {{"error", r.error()}});
    } else {
      logger->Info("acme_graceful_shutdown_complete");
    }
  });
  // A failure of the challenge server is logged but does not end HTTPS serving.
  std::jthread challenge_task([&] {
    if (logger) logger->Info("acme_http_listening", {{"addr", http_addr}});
    auto r = challenge_server.Serve();
    if (!r && logger) logger->Error("acme_http_error", {{"error", r.error()}});
    challenge_ended.Fire();
  });
  // Started after the challenge thread is launched, because an HTTP-01 order can complete only if
  // that server answers the validation request.
  manager->Start(stop);
  if (logger) {
    base::LogFields fields = {{"addr", https_addr}, {"service", std::string(service)}};
    fields.push_back({"hostnames", hosts});
    if (!cache_dir.empty()) fields.push_back({"cache_dir", cache_dir});
    logger->Info("acme_https_listening", fields);
  }
  auto r = https_server.Serve();
  served.Fire();
  watcher.join();
  // When HTTPS ended by itself, the watcher returned without shutting the challenge server down.
  // Closing it makes its Serve return; without this the join below would wait forever.
  challenge_server.Close();
  challenge_task.join();
  manager->Stop();
  if (shut_down) return {};
  return r;
}

}  // namespace tavelo::core
