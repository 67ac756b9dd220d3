// The session channels of one SSH connection: each may describe its terminal, ask for one
// login shell and report window changes; everything else is refused. The shell's terminal
// output, its input, the process exit and the hang-up after a disconnect are all driven by
// the connection's one poll loop through `SshConnectionEvents`.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/login_process.h"
#include "ssh/ssh_server_connection.h"

namespace tavelo::ssh {

class remoteSSHRuntime;

inline constexpr int remoteSSHDefaultRows = 24;
inline constexpr int remoteSSHDefaultCols = 80;
inline constexpr int remoteSSHMaxRows = 200;
inline constexpr int remoteSSHMaxCols = 400;
inline constexpr std::chrono::seconds remoteSSHHangupWait{5};
inline constexpr std::chrono::seconds remoteSSHKillWait{2};

// Values below 1 give the default, values above the maximum the maximum.
int clampRemoteSSHDimension(int value, int fallback, int maximum);
// The client's terminal type when it is 1-64 of [A-Za-z0-9._+-], else the default.
std::string sanitizeRemoteSSHTerm(std::string_view term);

class RemoteSSHSessions : public SshConnectionEvents {
 public:
  RemoteSSHSessions(remoteSSHRuntime& runtime, SshServerConnection& conn, std::string username,
                    std::string remote, std::string local);
  ~RemoteSSHSessions() override;

  bool OnSessionOpen(ChannelId channel) override;
  bool OnPtyRequest(ChannelId channel, std::string_view term, int cols, int rows) override;
  bool OnShellRequest(ChannelId channel) override;
  bool OnWindowChange(ChannelId channel, int cols, int rows) override;
  size_t OnData(ChannelId channel, std::span<const uint8_t> data) override;
  void OnChannelClosed(ChannelId channel) override;
  std::chrono::milliseconds OnTick() override;
  bool Busy() const override;

 private:
  struct remoteSSHNativeSession {
    ChannelId channel = 0;
    int rows = remoteSSHDefaultRows;
    int cols = remoteSSHDefaultCols;
    std::string term{kDefaultTerm};
    bool started = false;
    bool closed = false;  // the client closed the channel
    bool output_paused = false;
    std::optional<LoginProcess> process;
    // The hang-up after a disconnect: when SIGKILL is due, and when the waiter gives up.
    std::optional<std::chrono::steady_clock::time_point> kill_at, give_up_at;
  };

  remoteSSHNativeSession* Find(ChannelId channel);
  bool startShell(remoteSSHNativeSession& s);
  void PumpOutput(remoteSSHNativeSession& s);
  void OnProcessExit(remoteSSHNativeSession& s);
  void Finish(remoteSSHNativeSession& s, int status, std::optional<std::string> error);
  void closePTY(remoteSSHNativeSession& s);

  remoteSSHRuntime& runtime_;
  SshServerConnection& conn_;
  const std::string username_, remote_, local_;
  std::map<ChannelId, std::unique_ptr<remoteSSHNativeSession>> sessions_;  // by channel
};

}  // namespace tavelo::ssh
