/*
 * Runs a loopback SSH server from its host key to logged-in connections. Start prepares the keys
 * and the listener, then spawns acceptLoop, which gives each admitted client a connection slot and
 * a task of its own running handleConn. The handshake there calls back into authorizePublicKey,
 * and a successful login is served through RemoteSSHSessions, which draws session slots from this
 * same runtime. Settings from ApplyConfig, logins and capability reports meet under `mu_`, while
 * file access and certificate checks run outside it. After Close the object cannot be started
 * again.
 */
#include "ssh/remote_ssh_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/crypto/pem.h"
#include "base/text.h"
#include "ssh/remote_ssh_session.h"
#include "ssh/ssh_server_connection.h"

namespace tavelo::ssh {
namespace {

constexpr std::string_view kHostKeyFile = "remote_ssh_host_ed25519";
constexpr std::string_view kVersion = "TaveloMesh";  // "SSH-2.0-TaveloMesh"

std::string ErrnoText(int err) { return std::strerror(err); }

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// The host key folder must be the agent's own and writable by nobody else: whoever can
// replace the key can impersonate the server.
Result<void> CheckKeyFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(fmt::format("create remote ssh key directory: {}", ErrnoText(errno)));
  }
  // 022 is the group-write bit plus the other-write bit: mode 0755 leaves 0 and passes, 0775
  // leaves 020 and is refused. stat follows links, so a linked folder is judged by its target.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    return fail(fmt::format(
        "create remote ssh key directory: {} must be a folder owned by uid {} without group or "
        "other write access",
        dir.string(), ::geteuid()));
  }
  return {};
}

}  // namespace

// A store path ending in .json or .db is taken as a file and passed over. With store
// "/data/state.db" and identity "/data/id/agent.json" the result is
// /data/id/remote_ssh_host_ed25519; with store "/data/store" it is
// /data/store/remote_ssh_host_ed25519.
std::filesystem::path remoteSSHHostKeyPath(const core::Config& cfg) {
  std::string store(base::TrimSpace(cfg.StorePath));
  if (!store.empty() && !store.ends_with(".json") && !store.ends_with(".db")) {
    return std::filesystem::path(store) / kHostKeyFile;
  }
  std::string identity(base::TrimSpace(cfg.IdentityPath));
  if (!identity.empty()) return std::filesystem::path(identity).parent_path() / kHostKeyFile;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return std::filesystem::path(base) / "tavelo" / kHostKeyFile;
}

std::unique_ptr<remoteSSHRuntime> remoteSSHRuntime::newRemoteSSHRuntime(
    const core::Config& cfg, base::StructuredLogger* logger) {
  return newRemoteSSHRuntime(cfg, logger, Options{});
}

// A null result means that the server stays off, not that something failed, so callers have to
// test the pointer before Start.
std::unique_ptr<remoteSSHRuntime> remoteSSHRuntime::newRemoteSSHRuntime(
    const core::Config& cfg, base::StructuredLogger* logger, Options options) {
  if (!cfg.RemoteSSHEnabled) return nullptr;
  auto allowed = remoteSSHAllowedUsers(cfg.RemoteSSHAllowedUsers);
  if (allowed.users.empty() && !allowed.allow_regular) {
    if (logger) logger->Warn("remote_ssh_disabled_no_allowed_users");
    return nullptr;
  }
  return std::unique_ptr<remoteSSHRuntime>(
      new remoteSSHRuntime(cfg, logger, std::move(options), std::move(allowed)));
}

// `allowed` is copied into `config_allowed_` and then moved into `allowed_`. Members are
// initialised in declaration order, so `config_allowed_` must stay declared first; otherwise it
// would copy a moved-from list.
remoteSSHRuntime::remoteSSHRuntime(const core::Config& cfg, base::StructuredLogger* logger,
                                   Options options, AllowList allowed)
    : cfg_(cfg),
      logger_(logger),
      options_(std::move(options)),
      config_allowed_(allowed),
      allowed_(std::move(allowed)) {}

remoteSSHRuntime::~remoteSSHRuntime() { Close(); }

// Returns the stored PEM text as it is, and makes a new Ed25519 key just when the file is missing
// or blank. Other errors are passed up instead of being answered with a new key, because clients
// that remember the host key would then see a different server.
Result<std::string> remoteSSHRuntime::loadOrCreateRemoteSSHHostKey() {
  const auto path = remoteSSHHostKeyPath(cfg_);
  // With O_NOFOLLOW a link in place of the key file fails with ELOOP, which is reported as an
  // error and does not lead to a new key.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) {
    std::string pem;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) pem.append(buf, static_cast<size_t>(n));
    if (n < 0) return fail(fmt::format("read remote ssh host key: {}", ErrnoText(errno)));
    if (!base::TrimSpace(pem).empty()) return pem;
  } else if (errno != ENOENT) {
    return fail(fmt::format("read remote ssh host key: {}", ErrnoText(errno)));
  }

  auto pair = base::Ed25519Generate();
  if (!pair) return fail(pair.error(), "generate remote ssh host key");
  auto der = base::Ed25519PrivateKeyPkcs8(pair->private_seed);
  // Wiped before `der` is tested, so the seed is cleared on the failure path too.
  base::SecureZero(pair->private_seed);
  if (!der) return fail(der.error(), "marshal remote ssh host key");
  std::string pem = base::EncodePemBlock("PRIVATE KEY", *der);
  base::SecureZero(*der);

  const auto dir = path.parent_path();
  std::error_code ec;
  bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create remote ssh key directory: {}", ec.message()));
  // create_directories is subject to the umask: with 0002 the new folder would be 0775 and fail
  // the check below. A folder that already existed keeps its mode and is just checked.
  if (made) ::chmod(dir.c_str(), 0700);
  if (auto ok = CheckKeyFolder(dir); !ok) return std::unexpected(ok.error());
  // A blank file left behind is replaced; the new one is created exclusively and never
  // through a link.
  ::unlink(path.c_str());
  base::UniqueFd out(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(fmt::format("write remote ssh host key: {}", ErrnoText(errno)));
  // write may take fewer bytes than offered, so `off` advances by what was written: of 119 bytes
  // with 100 written, the next call sends the last 19. A result of 0 counts as failure, or the
  // loop could spin.
  for (size_t off = 0; off < pem.size();) {
    ssize_t n = ::write(out.get(), pem.data() + off, pem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("write remote ssh host key: {}", ErrnoText(errno)));
    off += static_cast<size_t>(n);
  }
  // The key is handed out only after fsync succeeds, so that a crash does not lose a key that
  // clients have already seen.
  if (::fsync(out.get()) != 0) {
    return fail(fmt::format("write remote ssh host key: {}", ErrnoText(errno)));
  }
  return pem;
}

// Returns success at once when already started. Files are read without holding `mu_`, which is why
// `started_` is tested again before the results are stored. A failed listen clears the flag so
// that Start can be tried again; after Close it returns an error.
Result<void> remoteSSHRuntime::Start(std::stop_token ctx, std::string_view, std::string_view) {
  {
    std::shared_lock lock(mu_);
    if (started_) return {};
  }
  auto pem = loadOrCreateRemoteSSHHostKey();
  if (!pem) return std::unexpected(pem.error());
  SSHCAPin pin(options_.pin_path, logger_);
  auto ca = pin.loadOrCreateRemoteSSHCAPubkey();
  if (!ca) return fail(ca.error(), "load sshca pubkey");
  auto server = SshServerConfig::Create(*pem, kVersion);
  if (!server) return fail(server.error(), "parse remote ssh host key");
  {
    // Of two calls that both passed the first test, the later one leaves here and drops its server
    // config. `sshca_` is assigned nowhere else, so logins use the CA pin as read by this call.
    std::unique_lock lock(mu_);
    if (started_) return {};
    if (closed_) return fail("remote ssh runtime is closed");
    server_ = std::move(*server);
    host_public_key_ = std::string(base::TrimSpace(server_->host_public_key_line()));
    sshca_ = *ca;
    started_ = true;
  }
  if (logger_) {
    // A missing pin is no error: certificate logins are then refused and gateway keys remain the
    // way in.
    if (*ca) {
      logger_->Info("remote_ssh_sshca_loaded",
                    {{"sshca_key_id", (*ca)->fingerprint}, {"auth_mode", "user_cert"}});
    } else {
      logger_->Info(
          "remote_ssh_no_sshca_legacy_mode",
          {{"auth_mode", "authorized_keys (no sshca pubkey bootstrapped)"},
           {"hint",
            "agent has not been enrolled with a coordinator SSHCA; SSH uses the long-lived "
            "gateway key. Re-enroll or copy the coordinator's SSHCA pubkey to "
            "/etc/tavelo/agent_sshca_pubkey."}});
    }
  }
  // Non-blocking because a client can vanish between poll and accept4; a blocking accept would
  // then hold the task past a stop request.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR lets a restarted agent bind while old connections on the port are still in
  // TIME_WAIT. The chain stops at the first failing call, so errno belongs to that call.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    std::unique_lock lock(mu_);
    started_ = false;
    return fail(fmt::format("listen on loopback 127.0.0.1:{}: listen tcp 127.0.0.1:{}: {}", port_,
                            port_, ErrnoText(err)));
  }
  {
    // Close may have run since the first lock and could not see this descriptor, so it is closed
    // here. Once in `listeners_` it belongs to Close.
    std::unique_lock lock(mu_);
    if (closed_) {
      ::close(fd);
      return {};
    }
    listeners_.push_back(fd);
  }
  tasks_.Spawn(ctx, [this, fd](std::stop_token stop) { acceptLoop(stop, fd); });
  if (logger_) {
    logger_->Info("remote_ssh_native_server_started",
                  {{"bind", "127.0.0.1"},
                   {"port", port_},
                   {"via", "mesh bridge only (TCP fallback disabled for security)"}});
  }
  return {};
}

void remoteSSHRuntime::acceptLoop(std::stop_token stop, int listen_fd) {
  auto backoff = std::chrono::milliseconds(0);
  while (!stop.stop_requested() && !stop_.stop_requested()) {
    pollfd p{listen_fd, POLLIN, 0};
    // Without an error the wait is 100 ms, which bounds how long a stop request goes unnoticed.
    // Repeated accept errors pause 5, 10, 20 ms and so on up to 1000 ms, because the clamp below
    // lifts 0 * 2 to 5; an accepted client sets the pause back to 0.
    int wait = backoff.count() > 0 ? static_cast<int>(backoff.count()) : 100;
    if (backoff.count() > 0) {
      ::poll(nullptr, 0, wait);  // pause after an accept error
    } else if (::poll(&p, 1, wait) <= 0) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      {
        std::shared_lock lock(mu_);
        if (closed_) return;
      }
      if (logger_) logger_->Warn("remote_ssh_accept_failed", {{"error", ErrnoText(errno)}});
      // Out of descriptors (or the like) fails again at once: back off instead of spinning.
      backoff =
          std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    base::UniqueFd conn_fd(fd);
    std::string remote = AddrText(peer);
    // The slot is taken before the handshake, so clients that have not logged in count towards the
    // limit too. It is given back below when Accept fails, otherwise at the end of the connection
    // task.
    if (!tryAcquireConnectionSlot()) {
      if (logger_) logger_->Warn("remote_ssh_connection_limit_reached", {{"remote", remote}});
      continue;  // closed by conn_fd
    }
    sockaddr_in local{};
    // accept4 wrote the peer's address size into `len`, so it is set again for getsockname.
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    // libssh's bind is read here only, on this one thread; the session then belongs to the
    // connection task alone.
    auto conn = SshServerConnection::Accept(*server_, conn_fd.release());
    if (!conn) {
      releaseConnectionSlot();
      if (logger_) {
        logger_->Warn("remote_ssh_handshake_failed", {{"remote", remote}, {"error", conn.error()}});
      }
      continue;
    }
    // A lambda that captured the unique_ptr itself could not be copied. The shared_ptr keeps it
    // copyable, and the task moves the connection out when it runs.
    auto shared = std::make_shared<std::unique_ptr<SshServerConnection>>(std::move(*conn));
    tasks_.Spawn(stop, [this, shared, remote, local_text = AddrText(local)](std::stop_token s) {
      handleConn(s, std::move(*shared), remote, local_text);
      releaseConnectionSlot();
    });
  }
}

void remoteSSHRuntime::handleConn(std::stop_token stop, std::unique_ptr<SshServerConnection> conn,
                                  std::string remote, std::string local) {
  // Either the task's token or the runtime's `stop_` has to end the connection, while Handshake
  // and Serve take one token. The callbacks are declared after `merged`, so they are deregistered
  // before it is destroyed.
  std::stop_source merged;
  std::stop_callback a(stop, [&] { merged.request_stop(); });
  std::stop_callback b(stop_.get_token(), [&] { merged.request_stop(); });
  // The limit covers the key exchange and the login together; Serve below gets no deadline.
  auto deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
  auto login = conn->Handshake(merged.get_token(), deadline, remoteSSHMaxAuthFailures,
                               [this](std::string_view user, const OfferedKey& key) {
                                 return authorizePublicKey(user, key.type, key.blob);
                               });
  if (!login) {
    if (logger_) {
      logger_->Warn("remote_ssh_handshake_failed", {{"remote", remote}, {"error", login.error()}});
    }
    return;
  }
  // `sessions` refers to `*conn` but is destroyed after `conn` has been reset, so its destructor
  // must not use the connection.
  RemoteSSHSessions sessions(*this, *conn, *login, remote, local);
  conn->Serve(merged.get_token(), sessions);
  conn.reset();  // the library is torn down after the sessions have ended
}

// The order matters. `closed_` goes first, so that a Start in progress cannot add a listener and
// new logins are refused. The descriptors are closed last, because a closed number could be reused
// while acceptLoop still polls it. A failed close does not stop the others, and the first error is
// returned. A second call finds no listeners left.
Result<void> remoteSSHRuntime::Close() {
  std::vector<int> listeners;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    started_ = false;
    listeners.swap(listeners_);
  }
  stop_.request_stop();
  tasks_.Stop();  // the accept task, then every connection after its sessions have ended
  Result<void> first;
  for (int fd : listeners) {
    if (::close(fd) != 0 && first) first = fail(ErrnoText(errno));
  }
  return first;
}

// Each call replaces the previous settings as a whole. Without a section the gateway keys are
// dropped and the local allow list returns, which leaves certificates as the way in; a disabled
// section empties both. Everything is built before the lock is taken, so logins wait just for the
// moves.
void remoteSSHRuntime::ApplyConfig(const std::optional<control::RemoteSSHAgentConfig>& config) {
  std::map<std::string, SshPublicKey> keys;
  std::vector<std::string> lines, fingerprints;
  AllowList allowed;
  if (config && config->enabled) {
    for (const auto& raw : config->authorized_keys) {
      auto line = base::TrimSpace(raw);
      auto key = ParseAuthorizedKey(line);
      // A line that does not parse is skipped and the rest still apply. A key given twice is one
      // map entry, since emplace keeps the first, but it appears twice in the lines and
      // fingerprints.
      if (!key) continue;
      std::string fp = Fingerprint(key->blob);
      keys.emplace(fp, *key);
      lines.emplace_back(line);
      fingerprints.push_back(std::move(fp));
    }
    // The coordinator may only narrow the local setting, never widen it: the gate also
    // checks each name against the local list (by name, or by "*" for regular accounts).
    allowed = remoteSSHAllowedUsers(config->allowed_users);
    allowed.allow_regular = false;
    allowed.narrowed = true;
    // With local users {ops} and a coordinator list {ops, dev}, dev still has to match the local
    // side, so both lists travel together in `allowed`.
    allowed.local_users = config_allowed_.users;
    allowed.local_regular = config_allowed_.allow_regular;
  } else if (config && !config->enabled) {
    // The coordinator turned remote SSH off for this node: nobody is allowed.
  } else {
    allowed = config_allowed_;
  }
  std::unique_lock lock(mu_);
  authorized_keys_ = std::move(keys);
  authorized_key_lines_ = std::move(lines);
  authorized_key_fingerprints_ = std::move(fingerprints);
  authorized_keys_updated_at_ = std::chrono::system_clock::now();
  allowed_ = std::move(allowed);
}

void remoteSSHRuntime::AugmentCapabilities(RemoteSSHCapabilities& caps) const {
  std::shared_lock lock(mu_);
  caps.supports_remote_ssh = true;
  // Needs at least one gateway key; a loaded CA pin does not count here.
  caps.remote_ssh_enabled = started_ && !closed_ && !authorized_keys_.empty();
  caps.remote_ssh_port = port_;
  caps.remote_ssh_host_key = host_public_key_;
  caps.remote_ssh_gateway_key_fingerprints = authorized_key_fingerprints_;
  caps.remote_ssh_gateway_key_updated_at = authorized_keys_updated_at_;
}

void remoteSSHRuntime::AugmentCapabilities(core::AgentCapabilities& caps) const {
  RemoteSSHCapabilities ssh;
  AugmentCapabilities(ssh);
  caps.supports_remote_ssh = ssh.supports_remote_ssh;
  caps.remote_ssh_enabled = ssh.remote_ssh_enabled;
  caps.remote_ssh_port = ssh.remote_ssh_port;
  caps.remote_ssh_host_key = std::move(ssh.remote_ssh_host_key);
  caps.remote_ssh_gateway_key_fingerprints = std::move(ssh.remote_ssh_gateway_key_fingerprints);
  caps.remote_ssh_gateway_key_updated_at = ssh.remote_ssh_gateway_key_updated_at;
}

// The key type picks the path: a certificate is checked against the CA pin and does not fall back
// to the gateway keys, a plain key is looked up by fingerprint. Both end in authorizeUser, so a
// good key for an account that is not allowed is still refused.
Result<void> remoteSSHRuntime::authorizePublicKey(std::string_view user, std::string_view key_type,
                                                  std::span<const uint8_t> key_blob) const {
  if (key_blob.empty()) return fail("remote ssh key required");
  std::optional<PinnedSSHCA> ca;
  {
    std::shared_lock lock(mu_);
    if (!started_ || closed_) return fail("remote ssh disabled");
    // Copied so that parsing and checking the certificate run without the lock.
    ca = sshca_;
  }
  if (IsCertificateType(key_type)) {
    if (!ca) return fail("remote ssh cert auth not configured (no sshca pubkey bootstrapped)");
    auto cert = ParseCertificate(key_blob);
    if (!cert) return fail(cert.error(), "remote ssh cert rejected");
    // SSH certificates state their validity in Unix seconds, so this has to be the wall clock and
    // not the steady one.
    auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    if (auto ok = verifyUserCert(*cert, ca->key.blob, user, now); !ok) {
      return fail(ok.error(), "remote ssh cert rejected");
    }
    // Written before the account gate, so this entry alone does not mean that the login succeeded.
    if (logger_) {
      logger_->Info("remote_ssh_cert_auth", {{"principal", std::string(user)},
                                             {"key_id", cert->key_id},
                                             {"cert_serial", cert->serial},
                                             {"cert_fp", Fingerprint(cert->blob)},
                                             {"valid_before", cert->valid_before}});
    }
    auto u = authorizeUser(user);
    if (!u) return std::unexpected(u.error());
    return {};
  }
  std::string fp = Fingerprint(key_blob);
  {
    std::shared_lock lock(mu_);
    // `fp` comes from the same Fingerprint function that ApplyConfig uses for the map keys; the
    // two must stay in step or no gateway key would match.
    if (!authorized_keys_.contains(fp)) return fail("remote ssh key denied");
  }
  auto u = authorizeUser(user);
  if (!u) return std::unexpected(u.error());
  return {};
}

// RemoteSSHSessions calls this again before it starts a shell, so a list that changed after the
// login counts at that point.
Result<remoteSSHUser> remoteSSHRuntime::authorizeUser(std::string_view user) const {
  AllowList allowed;
  {
    std::shared_lock lock(mu_);
    allowed = allowed_;
  }
  return ssh::authorizeUser(user, allowed, std::chrono::system_clock::now());
}

// A failed compare_exchange_weak reloads `used`, so the limit is tested against the fresh count.
// With 31 slots used and two callers, one moves the count to 32; the other reloads 32, leaves the
// loop and gets false.
bool remoteSSHRuntime::tryAcquireConnectionSlot() {
  int used = conn_slots_used_.load();
  while (used < remoteSSHMaxConnections) {
    if (conn_slots_used_.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}
// Stops at 0, so a surplus release cannot make the count negative. Each release must still match
// one acquire, or more clients than the limit would get in.
void remoteSSHRuntime::releaseConnectionSlot() {
  int used = conn_slots_used_.load();
  while (used > 0 && !conn_slots_used_.compare_exchange_weak(used, used - 1)) {
  }
}
// The count is shared by all connections: 8 shells for the whole server, not for each client.
bool remoteSSHRuntime::tryAcquireSessionSlot() {
  int used = session_slots_used_.load();
  while (used < remoteSSHMaxSessions) {
    if (session_slots_used_.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}
void remoteSSHRuntime::releaseSessionSlot() {
  int used = session_slots_used_.load();
  while (used > 0 && !session_slots_used_.compare_exchange_weak(used, used - 1)) {
  }
}

}  // namespace tavelo::ssh
