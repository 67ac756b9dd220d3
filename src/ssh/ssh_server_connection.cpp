#include "ssh/ssh_server_connection.h"

// Locking: none. A connection and its libssh session live on one thread (the connection
// task); the shared SshServerConfig is only read by `Accept`, which the accept task calls.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/crypto/crypto.h"
#include "base/crypto/pem.h"
#include "base/shared_library.h"
#include "ssh/ssh_key.h"

namespace tavelo::ssh {
namespace {

// libssh is opened when the first server settings are made, not linked: an agent with
// remote SSH switched off never maps it or the libraries it pulls in.
struct LibSsh {
  base::SharedLibrary lib;
  decltype(&::ssh_bind_accept_fd) ssh_bind_accept_fd = nullptr;
  decltype(&::ssh_bind_free) ssh_bind_free = nullptr;
  decltype(&::ssh_bind_new) ssh_bind_new = nullptr;
  decltype(&::ssh_bind_options_set) ssh_bind_options_set = nullptr;
  decltype(&::ssh_channel_close) ssh_channel_close = nullptr;
  decltype(&::ssh_channel_free) ssh_channel_free = nullptr;
  decltype(&::ssh_channel_new) ssh_channel_new = nullptr;
  decltype(&::ssh_channel_request_send_exit_status) ssh_channel_request_send_exit_status = nullptr;
  decltype(&::ssh_channel_send_eof) ssh_channel_send_eof = nullptr;
  decltype(&::ssh_channel_window_size) ssh_channel_window_size = nullptr;
  decltype(&::ssh_channel_write) ssh_channel_write = nullptr;
  decltype(&::ssh_disconnect) ssh_disconnect = nullptr;
  decltype(&::ssh_event_add_session) ssh_event_add_session = nullptr;
  decltype(&::ssh_event_dopoll) ssh_event_dopoll = nullptr;
  decltype(&::ssh_event_free) ssh_event_free = nullptr;
  decltype(&::ssh_event_new) ssh_event_new = nullptr;
  decltype(&::ssh_free) ssh_free = nullptr;
  decltype(&::ssh_get_error) ssh_get_error = nullptr;
  decltype(&::ssh_get_fd) ssh_get_fd = nullptr;
  decltype(&::ssh_get_poll_flags) ssh_get_poll_flags = nullptr;
  decltype(&::ssh_get_status) ssh_get_status = nullptr;
  decltype(&::ssh_handle_key_exchange) ssh_handle_key_exchange = nullptr;
  decltype(&::ssh_init) ssh_init = nullptr;
  decltype(&::ssh_is_connected) ssh_is_connected = nullptr;
  decltype(&::ssh_key_free) ssh_key_free = nullptr;
  decltype(&::ssh_key_type) ssh_key_type = nullptr;
  decltype(&::ssh_key_type_to_char) ssh_key_type_to_char = nullptr;
  decltype(&::ssh_new) ssh_new = nullptr;
  decltype(&::ssh_pki_export_pubkey_base64) ssh_pki_export_pubkey_base64 = nullptr;
  decltype(&::ssh_pki_import_privkey_base64) ssh_pki_import_privkey_base64 = nullptr;
  decltype(&::ssh_set_auth_methods) ssh_set_auth_methods = nullptr;
  decltype(&::ssh_set_blocking) ssh_set_blocking = nullptr;
  decltype(&::ssh_set_channel_callbacks) ssh_set_channel_callbacks = nullptr;
  decltype(&::ssh_set_server_callbacks) ssh_set_server_callbacks = nullptr;
  decltype(&::ssh_string_free_char) ssh_string_free_char = nullptr;

  static Result<std::unique_ptr<LibSsh>> Load();
};

Result<std::unique_ptr<LibSsh>> LibSsh::Load() {
  auto lib = base::SharedLibrary::Open("libssh.so.4");
  if (!lib) return std::unexpected(lib.error());
  auto api = std::unique_ptr<LibSsh>(new LibSsh{std::move(*lib)});
  for (auto r : {api->lib.Bind("ssh_bind_accept_fd", api->ssh_bind_accept_fd),
                 api->lib.Bind("ssh_bind_free", api->ssh_bind_free),
                 api->lib.Bind("ssh_bind_new", api->ssh_bind_new),
                 api->lib.Bind("ssh_bind_options_set", api->ssh_bind_options_set),
                 api->lib.Bind("ssh_channel_close", api->ssh_channel_close),
                 api->lib.Bind("ssh_channel_free", api->ssh_channel_free),
                 api->lib.Bind("ssh_channel_new", api->ssh_channel_new),
                 api->lib.Bind("ssh_channel_request_send_exit_status",
                               api->ssh_channel_request_send_exit_status),
                 api->lib.Bind("ssh_channel_send_eof", api->ssh_channel_send_eof),
                 api->lib.Bind("ssh_channel_window_size", api->ssh_channel_window_size),
                 api->lib.Bind("ssh_channel_write", api->ssh_channel_write),
                 api->lib.Bind("ssh_disconnect", api->ssh_disconnect),
                 api->lib.Bind("ssh_event_add_session", api->ssh_event_add_session),
                 api->lib.Bind("ssh_event_dopoll", api->ssh_event_dopoll),
                 api->lib.Bind("ssh_event_free", api->ssh_event_free),
                 api->lib.Bind("ssh_event_new", api->ssh_event_new),
                 api->lib.Bind("ssh_free", api->ssh_free),
                 api->lib.Bind("ssh_get_error", api->ssh_get_error),
                 api->lib.Bind("ssh_get_fd", api->ssh_get_fd),
                 api->lib.Bind("ssh_get_poll_flags", api->ssh_get_poll_flags),
                 api->lib.Bind("ssh_get_status", api->ssh_get_status),
                 api->lib.Bind("ssh_handle_key_exchange", api->ssh_handle_key_exchange),
                 api->lib.Bind("ssh_init", api->ssh_init),
                 api->lib.Bind("ssh_is_connected", api->ssh_is_connected),
                 api->lib.Bind("ssh_key_free", api->ssh_key_free),
                 api->lib.Bind("ssh_key_type", api->ssh_key_type),
                 api->lib.Bind("ssh_key_type_to_char", api->ssh_key_type_to_char),
                 api->lib.Bind("ssh_new", api->ssh_new),
                 api->lib.Bind("ssh_pki_export_pubkey_base64", api->ssh_pki_export_pubkey_base64),
                 api->lib.Bind("ssh_pki_import_privkey_base64", api->ssh_pki_import_privkey_base64),
                 api->lib.Bind("ssh_set_auth_methods", api->ssh_set_auth_methods),
                 api->lib.Bind("ssh_set_blocking", api->ssh_set_blocking),
                 api->lib.Bind("ssh_set_channel_callbacks", api->ssh_set_channel_callbacks),
                 api->lib.Bind("ssh_set_server_callbacks", api->ssh_set_server_callbacks),
                 api->lib.Bind("ssh_string_free_char", api->ssh_string_free_char)}) {
    if (!r) return std::unexpected(r.error());
  }
  return api;
}

// Connection tasks still running at exit may be inside libssh, so it stays loaded.
Result<const LibSsh*> LoadLibSsh() { return base::LoadOnce<LibSsh>(); }

// The loaded library: every path here starts from server settings, which exist only once
// LoadLibSsh has succeeded.
const LibSsh& Ssh() { return *LoadLibSsh().value(); }

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { Ssh().ssh_init(); });
}

// The wire encoding of a libssh key (for a certificate: the whole certificate).
std::optional<OfferedKey> KeyOf(ssh_key key) {
  char* b64 = nullptr;
  if (Ssh().ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return std::nullopt;
  auto blob = base::Base64Decode(b64);
  Ssh().ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  const char* type = Ssh().ssh_key_type_to_char(Ssh().ssh_key_type(key));
  return OfferedKey{type ? type : "", std::move(*blob)};
}

std::vector<uint8_t> Ed25519Blob(const base::Bytes32& pk) {
  std::vector<uint8_t> blob = {0, 0, 0, 11};
  std::string_view type = "ssh-ed25519";
  blob.insert(blob.end(), type.begin(), type.end());
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), pk.begin(), pk.end());
  return blob;
}

void PutString(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), s.begin(), s.end());
}
void PutString(std::vector<uint8_t>& out, std::string_view s) {
  PutString(out, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The unencrypted "openssh-key-v1" form of an Ed25519 key pair.
std::string OpenSshPrivateKey(const base::Ed25519KeyPair& kp) {
  std::vector<uint8_t> priv = {0x54, 0x61, 0x76, 0x6c, 0x54, 0x61, 0x76, 0x6c};  // check ints
  PutString(priv, "ssh-ed25519");
  PutString(priv, kp.public_key);
  std::vector<uint8_t> secret(kp.private_seed.begin(), kp.private_seed.end());
  secret.insert(secret.end(), kp.public_key.begin(), kp.public_key.end());
  PutString(priv, secret);
  base::SecureZero(secret);
  PutString(priv, "");
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
  std::vector<uint8_t> out;
  std::string_view magic("openssh-key-v1\0", 15);
  out.insert(out.end(), magic.begin(), magic.end());
  PutString(out, "none");
  PutString(out, "none");
  PutString(out, "");
  out.insert(out.end(), {0, 0, 0, 1});
  PutString(out, Ed25519Blob(kp.public_key));
  PutString(out, priv);
  base::SecureZero(priv);
  std::string b64 = base::Base64Encode(out.data(), out.size());
  base::SecureZero(out);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  base::SecureZero({reinterpret_cast<uint8_t*>(b64.data()), b64.size()});
  return text;
}

int MillisUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100));
}

}  // namespace

struct SshServerConfig::State {
  ssh_bind bind = nullptr;
  ~State() {
    if (bind) Ssh().ssh_bind_free(bind);
  }
};

SshServerConfig::SshServerConfig(std::unique_ptr<State> state) : state_(std::move(state)) {}
SshServerConfig::~SshServerConfig() = default;

Result<std::unique_ptr<SshServerConfig>> SshServerConfig::Create(std::string_view host_key_pem,
                                                                 std::string_view version) {
  if (auto lib = LoadLibSsh(); !lib) return fail(lib.error(), "ssh");
  InitLibrary();
  // libssh 0.10 reads Ed25519 keys fully only in its own format: the PKCS #8 file is
  // converted in memory and never written in that form.
  auto pair = base::Ed25519KeyPairFromPrivatePem(host_key_pem);
  if (!pair) return fail(pair.error(), "ssh");
  std::string openssh = OpenSshPrivateKey(*pair);
  base::SecureZero(pair->private_seed);
  ssh_key key = nullptr;
  int rc = Ssh().ssh_pki_import_privkey_base64(openssh.c_str(), nullptr, nullptr, nullptr, &key);
  base::SecureZero({reinterpret_cast<uint8_t*>(openssh.data()), openssh.size()});
  if (rc != SSH_OK) return fail("ssh: no key found");
  auto pub = ParsePublicKeyBlob(Ed25519Blob(pair->public_key));
  if (!pub) {
    Ssh().ssh_key_free(key);
    return std::unexpected(pub.error());
  }
  auto state = std::make_unique<State>();
  state->bind = Ssh().ssh_bind_new();
  bool process_config = false;  // never read the system's libssh server settings
  std::string banner(version);
  if (!state->bind ||
      Ssh().ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config) !=
          SSH_OK ||
      Ssh().ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_BANNER, banner.c_str()) != SSH_OK ||
      Ssh().ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    Ssh().ssh_key_free(key);
    return fail("ssh: server settings refused");
  }
  // The bind owns the key from here on.
  std::unique_ptr<SshServerConfig> config(new SshServerConfig(std::move(state)));
  config->host_public_key_line_ = AuthorizedKeyLine(*pub);
  return config;
}

struct SshServerConnection::State {
  struct Channel {
    State* owner = nullptr;
    ChannelId id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    bool closed = false;
  };
  struct Watched {
    short events = 0;
    std::function<void(short)> on_ready;
  };

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ssh_server_callbacks_struct server_cb{};

  // Authentication.
  const AuthorizeFn* authorize = nullptr;
  int failures = 0;
  int max_failures = 3;
  bool authenticated = false;
  std::string login;
  std::string last_reason;
  std::map<std::string, Result<void>> verdicts;  // user + key blob -> verdict

  SshConnectionEvents* events = nullptr;
  std::map<ChannelId, std::unique_ptr<Channel>> channels;  // open channels by id
  ChannelId next_channel = 1;
  std::map<int, std::shared_ptr<Watched>> watched;  // fd -> its handler

  ~State() {
    for (auto& [id, c] : channels) {
      if (c->ch) Ssh().ssh_channel_free(c->ch);
    }
    if (event) Ssh().ssh_event_free(event);
    if (session) {
      Ssh().ssh_disconnect(session);
      Ssh().ssh_free(session);
    }
  }

  Channel* Find(ChannelId id) {
    auto it = channels.find(id);
    return it == channels.end() || it->second->closed ? nullptr : it->second.get();
  }

  static int OnAuthPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud) {
    auto* st = static_cast<State*>(ud);
    if (st->failures >= st->max_failures) return SSH_AUTH_DENIED;
    if (state == SSH_PUBLICKEY_STATE_WRONG) {
      st->last_reason = "signature does not verify";
      ++st->failures;
      return SSH_AUTH_DENIED;
    }
    auto offered = KeyOf(key);
    std::string u = user ? user : "";
    Result<void> verdict = fail("remote ssh key required");
    if (offered) {
      std::string cache_key = u + '\0' + std::string(offered->blob.begin(), offered->blob.end());
      auto it = st->verdicts.find(cache_key);
      if (it == st->verdicts.end()) {
        it = st->verdicts.emplace(cache_key, (*st->authorize)(u, *offered)).first;
      }
      verdict = it->second;
    }
    if (!verdict) {
      st->last_reason = verdict.error().message();
      ++st->failures;
      return SSH_AUTH_DENIED;
    }
    if (state == SSH_PUBLICKEY_STATE_VALID) {
      st->authenticated = true;
      st->login = u;
    }
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel OnChannelOpen(ssh_session session, void* ud) {
    auto* st = static_cast<State*>(ud);
    if (!st->events || !st->authenticated) return nullptr;
    auto c = std::make_unique<Channel>();
    c->owner = st;
    c->id = st->next_channel++;
    c->ch = Ssh().ssh_channel_new(session);
    if (!c->ch) return nullptr;
    c->cb.userdata = c.get();
    c->cb.channel_data_function = &OnData;
    c->cb.channel_eof_function = nullptr;
    c->cb.channel_close_function = &OnClose;
    c->cb.channel_pty_request_function = &OnPty;
    c->cb.channel_shell_request_function = &OnShell;
    c->cb.channel_pty_window_change_function = &OnWindow;
    ssh_callbacks_init(&c->cb);
    Ssh().ssh_set_channel_callbacks(c->ch, &c->cb);
    ssh_channel ch = c->ch;
    ChannelId id = c->id;
    st->channels.emplace(id, std::move(c));
    if (!st->events->OnSessionOpen(id)) {
      Ssh().ssh_channel_free(ch);
      st->channels.erase(id);
      return nullptr;
    }
    return ch;
  }

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* c = static_cast<Channel*>(ud);
    if (is_stderr || c->closed) return static_cast<int>(len);
    return static_cast<int>(c->owner->events->OnData(
        c->id, {static_cast<const uint8_t*>(data), static_cast<size_t>(len)}));
  }
  static void OnClose(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<Channel*>(ud);
    if (c->closed) return;
    c->owner->events->OnChannelClosed(c->id);
  }
  static int OnPty(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                   void* ud) {
    auto* c = static_cast<Channel*>(ud);
    return c->owner->events->OnPtyRequest(c->id, term ? term : "", width, height) ? 0 : -1;
  }
  static int OnShell(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<Channel*>(ud);
    return c->owner->events->OnShellRequest(c->id) ? 0 : -1;
  }
  static int OnWindow(ssh_session, ssh_channel, int width, int height, int, int, void* ud) {
    auto* c = static_cast<Channel*>(ud);
    return c->owner->events->OnWindowChange(c->id, width, height) ? 0 : -1;
  }

  bool Alive() const {
    return session && Ssh().ssh_is_connected(session) &&
           !(Ssh().ssh_get_status(session) & SSH_CLOSED);
  }

  // Waits on the session socket (and, from Serve, the watched files) up to `timeout_ms`,
  // then lets libssh handle whatever arrived or can be flushed.
  void PollOnce(int timeout_ms) {
    std::vector<pollfd> fds;
    int sfd = session ? Ssh().ssh_get_fd(session) : -1;
    if (sfd >= 0) {
      short ev = POLLIN;
      if (Ssh().ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ev |= POLLOUT;
      fds.push_back({sfd, ev, 0});
    }
    for (auto& [fd, w] : watched) fds.push_back({fd, w->events, 0});
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) return;
    if (sfd >= 0 && fds[0].revents) Ssh().ssh_event_dopoll(event, 0);
    for (size_t i = sfd >= 0 ? 1 : 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = watched.find(fds[i].fd);
      if (it == watched.end()) continue;
      auto keep = it->second;  // the handler may unwatch itself
      keep->on_ready(fds[i].revents);
    }
  }
};

SshServerConnection::SshServerConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
SshServerConnection::~SshServerConnection() = default;

Result<std::unique_ptr<SshServerConnection>> SshServerConnection::Accept(
    const SshServerConfig& config, int fd) {
  auto st = std::make_unique<State>();
  st->session = Ssh().ssh_new();
  if (!st->session) {
    ::close(fd);
    return fail("ssh: cannot create session");
  }
  if (Ssh().ssh_bind_accept_fd(config.state_->bind, st->session, fd) != SSH_OK) {
    std::string err = Ssh().ssh_get_error(config.state_->bind);
    ::close(fd);
    return fail("ssh: accept: " + err);
  }
  return std::unique_ptr<SshServerConnection>(new SshServerConnection(std::move(st)));
}

Result<std::string> SshServerConnection::Handshake(std::stop_token stop,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   int max_failures, const AuthorizeFn& authorize) {
  State& st = *state_;
  st.authorize = &authorize;
  st.max_failures = max_failures;
  st.server_cb.userdata = &st;
  st.server_cb.auth_pubkey_function = &State::OnAuthPubkey;
  st.server_cb.channel_open_request_session_function = &State::OnChannelOpen;
  ssh_callbacks_init(&st.server_cb);
  Ssh().ssh_set_server_callbacks(st.session, &st.server_cb);
  Ssh().ssh_set_auth_methods(st.session, SSH_AUTH_METHOD_PUBLICKEY);
  Ssh().ssh_set_blocking(st.session, 0);

  auto timed_out = [&] {
    return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
  };
  for (;;) {
    int rc = Ssh().ssh_handle_key_exchange(st.session);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN)
      return fail(std::string("ssh: key exchange: ") + Ssh().ssh_get_error(st.session));
    if (timed_out()) return fail("ssh: handshake timed out");
    pollfd p{Ssh().ssh_get_fd(st.session), POLLIN, 0};
    if (Ssh().ssh_get_poll_flags(st.session) & SSH_WRITE_PENDING) p.events |= POLLOUT;
    ::poll(&p, 1, MillisUntil(deadline));
  }
  st.event = Ssh().ssh_event_new();
  if (!st.event || Ssh().ssh_event_add_session(st.event, st.session) != SSH_OK) {
    return fail("ssh: cannot poll session");
  }
  while (!st.authenticated) {
    if (st.failures >= st.max_failures) {
      return fail("ssh: unable to authenticate, attempted methods [publickey]: " + st.last_reason);
    }
    if (!st.Alive()) {
      std::string why = st.last_reason.empty() ? "connection closed" : st.last_reason;
      return fail("ssh: unable to authenticate: " + why);
    }
    if (timed_out()) return fail("ssh: handshake timed out");
    st.PollOnce(MillisUntil(deadline));
  }
  return st.login;
}

void SshServerConnection::Serve(std::stop_token stop, SshConnectionEvents& events) {
  State& st = *state_;
  st.events = &events;
  while (!stop.stop_requested()) {
    auto wait = events.OnTick();
    if (!st.Alive()) {
      // The client is gone: every channel is closed for the sessions, which may still need
      // the loop to hang up their processes.
      for (auto& [id, c] : st.channels) {
        if (!c->closed) {
          c->closed = true;
          events.OnChannelClosed(id);
        }
      }
      if (!events.Busy()) break;
    }
    st.PollOnce(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100)));
  }
  // Stopped (agent shutdown): the sessions end their processes before the library goes.
  for (auto& [id, c] : st.channels) {
    if (!c->closed) {
      c->closed = true;
      events.OnChannelClosed(id);
    }
  }
  while (events.Busy()) {
    auto wait = events.OnTick();
    st.PollOnce(static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 100)));
  }
  st.events = nullptr;
}

void SshServerConnection::Watch(int fd, short events, std::function<void(short)> on_ready) {
  state_->watched[fd] =
      std::make_shared<State::Watched>(State::Watched{events, std::move(on_ready)});
}
void SshServerConnection::Unwatch(int fd) { state_->watched.erase(fd); }

size_t SshServerConnection::WritableBytes(ChannelId channel) const {
  auto* c = state_->Find(channel);
  if (!c || !state_->Alive()) return 0;
  return Ssh().ssh_channel_window_size(c->ch);
}

size_t SshServerConnection::Write(ChannelId channel, std::span<const uint8_t> data) {
  auto* c = state_->Find(channel);
  if (!c || data.empty()) return 0;
  size_t n = std::min<size_t>(data.size(), Ssh().ssh_channel_window_size(c->ch));
  if (n == 0) return 0;
  int rc = Ssh().ssh_channel_write(c->ch, data.data(), static_cast<uint32_t>(n));
  return rc > 0 ? static_cast<size_t>(rc) : 0;
}

void SshServerConnection::SendEof(ChannelId channel) {
  if (auto* c = state_->Find(channel)) Ssh().ssh_channel_send_eof(c->ch);
}
void SshServerConnection::SendExitStatus(ChannelId channel, uint32_t status) {
  if (auto* c = state_->Find(channel)) {
    Ssh().ssh_channel_request_send_exit_status(c->ch, static_cast<int>(status));
  }
}
void SshServerConnection::Close(ChannelId channel) {
  if (auto* c = state_->Find(channel)) {
    c->closed = true;
    Ssh().ssh_channel_close(c->ch);
  }
}
bool SshServerConnection::Connected() const { return state_->Alive(); }

}  // namespace tavelo::ssh
