// The SSH protocol layer of the agent's server: the one adapter over libssh. Nothing of
// libssh leaves this header: keys are PEM or wire bytes, channels are small numbers, and the
// connection's events reach its owner through `SshConnectionEvents`.
//
// A libssh session may be used by one thread only. Each connection therefore runs one poll
// loop (`Serve`) on its own thread, and that loop also carries every file the connection's
// sessions need (pseudo-terminal masters, process descriptors) through `Watch`: channel data,
// terminal output and process exits are all handled on that thread, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::ssh {

using ChannelId = uint32_t;

// The server's identity and protocol settings, shared by every connection.
class SshServerConfig {
 public:
  // `host_key_pem`: a PEM private key ("PRIVATE KEY", Ed25519); `version`: the text after
  // "SSH-2.0-" in the version exchange.
  static Result<std::unique_ptr<SshServerConfig>> Create(std::string_view host_key_pem,
                                                         std::string_view version);
  ~SshServerConfig();
  SshServerConfig(const SshServerConfig&) = delete;
  SshServerConfig& operator=(const SshServerConfig&) = delete;

  // "ssh-ed25519 <base64>".
  const std::string& host_public_key_line() const { return host_public_key_line_; }

 private:
  friend class SshServerConnection;
  struct State;
  explicit SshServerConfig(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::string host_public_key_line_;
};

// A key a client offers for authentication: its type name and wire encoding (for a
// certificate, the whole certificate).
struct OfferedKey {
  std::string type;
  std::vector<uint8_t> blob;
};

// What a connection tells its owner, always on the connection's own thread. Replies to
// requests go out only when the client asked for one; the library sends them from the
// returned verdicts.
class SshConnectionEvents {
 public:
  virtual ~SshConnectionEvents() = default;
  // A new "session" channel; false refuses it.
  virtual bool OnSessionOpen(ChannelId channel) = 0;
  virtual bool OnPtyRequest(ChannelId channel, std::string_view term, int cols, int rows) = 0;
  virtual bool OnShellRequest(ChannelId channel) = 0;
  virtual bool OnWindowChange(ChannelId channel, int cols, int rows) = 0;
  // Client data; returns how many bytes were taken (the rest is offered again later and
  // holds back the client's window meanwhile).
  virtual size_t OnData(ChannelId channel, std::span<const uint8_t> data) = 0;
  // The client closed the channel (or the connection is gone).
  virtual void OnChannelClosed(ChannelId channel) = 0;
  // Called once per loop turn; returns the longest the loop may wait before the next call.
  virtual std::chrono::milliseconds OnTick() = 0;
  // True while the owner still has work that needs the loop after the client has gone
  // (processes being hung up).
  virtual bool Busy() const = 0;
};

class SshServerConnection {
 public:
  // Decides one offered key for `user`: success accepts it.
  using AuthorizeFn = std::function<Result<void>(std::string_view user, const OfferedKey& key)>;

  // Takes over an accepted TCP socket. Call from one thread at a time per `config`.
  static Result<std::unique_ptr<SshServerConnection>> Accept(const SshServerConfig& config, int fd);
  ~SshServerConnection();
  SshServerConnection(const SshServerConnection&) = delete;
  SshServerConnection& operator=(const SshServerConnection&) = delete;

  // Version exchange, key exchange and public-key authentication, all before `deadline`.
  // Rejected keys count; the connection fails at the `max_failures`-th. Returns the login
  // name of the request that succeeded.
  Result<std::string> Handshake(std::stop_token stop,
                                std::chrono::steady_clock::time_point deadline, int max_failures,
                                const AuthorizeFn& authorize);

  // Runs the connection until the client is gone (and `events` is no longer busy) or `stop`
  // is requested. Global requests and channel types other than "session" are refused.
  void Serve(std::stop_token stop, SshConnectionEvents& events);

  // Files served by the same loop: `on_ready` gets poll's revents. Unwatch before closing.
  void Watch(int fd, short events, std::function<void(short revents)> on_ready);
  void Unwatch(int fd);

  // Channel operations; each is a no-op on a channel that is gone.
  // Bytes the client's window takes now.
  size_t WritableBytes(ChannelId channel) const;
  // Writes at most WritableBytes; returns the count written.
  size_t Write(ChannelId channel, std::span<const uint8_t> data);
  void SendEof(ChannelId channel);
  void SendExitStatus(ChannelId channel, uint32_t status);
  void Close(ChannelId channel);
  bool Connected() const;

 private:
  struct State;
  explicit SshServerConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavelo::ssh
