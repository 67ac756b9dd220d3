/*
 * Connects the channels of one SSH connection to login shells on pseudo-terminals. A shell request
 * starts a process whose terminal and pidfd are then watched, so output and exit arrive as
 * callbacks that look the session up by channel. Input goes straight to the terminal, output
 * passes through PumpOutput, and OnTick resumes paused output and drives the kill timers. A
 * session with a process holds one runtime slot until Finish or the destructor gives it back. When
 * the client closes a channel, the process is ended first and the entry removed later.
 */
#include "ssh/remote_ssh_session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "ssh/remote_ssh_runtime.h"

namespace tavelo::ssh {
namespace {

constexpr size_t kCopyChunk = 32 * 1024;
// Output copied per readiness callback, so one busy shell cannot starve the others.
constexpr size_t kCopyBurst = 256 * 1024;
constexpr size_t kMaxTerm = 64;

}  // namespace

// A value below 1 means that the client gave no usable size. With fallback 24 and maximum 500, 0
// becomes 24, 900 becomes 500 and 80 stays.
int clampRemoteSSHDimension(int value, int fallback, int maximum) {
  if (value < 1) return fallback;
  return value > maximum ? maximum : value;
}

// The name comes from the client and goes into the login command, so only plain name characters
// pass. "xterm-256color" is kept; "xterm;ls" gives the default because of the semicolon, as does a
// name of 65 characters.
std::string sanitizeRemoteSSHTerm(std::string_view term) {
  auto t = base::TrimSpace(term);
  if (t.empty() || t.size() > kMaxTerm) return std::string(kDefaultTerm);
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return std::string(kDefaultTerm);
  }
  return std::string(t);
}

RemoteSSHSessions::RemoteSSHSessions(remoteSSHRuntime& runtime, SshServerConnection& conn,
                                     std::string username, std::string remote, std::string local)
    : runtime_(runtime),
      conn_(conn),
      username_(std::move(username)),
      remote_(std::move(remote)),
      local_(std::move(local)) {}

RemoteSSHSessions::~RemoteSSHSessions() {
  // The serve loop only returns once no process is left; this covers a loop that never ran.
  for (auto& [id, s] : sessions_) {
    // `process` is set only after a slot was taken, so its presence also tells that a slot is
    // owed.
    if (s->process) {
      s->process->killRemoteSSHProcessGroup(SIGKILL);
      runtime_.releaseSessionSlot();
    }
  }
}

RemoteSSHSessions::remoteSSHNativeSession* RemoteSSHSessions::Find(ChannelId channel) {
  auto it = sessions_.find(channel);
  return it == sessions_.end() ? nullptr : it->second.get();
}

bool RemoteSSHSessions::OnSessionOpen(ChannelId channel) {
  auto s = std::make_unique<remoteSSHNativeSession>();
  s->channel = channel;
  sessions_[channel] = std::move(s);
  return true;
}

bool RemoteSSHSessions::OnPtyRequest(ChannelId channel, std::string_view term, int cols, int rows) {
  auto* s = Find(channel);
  if (!s) return false;
  if (s->process) return true;  // a running shell keeps its terminal
  s->term = sanitizeRemoteSSHTerm(term);
  s->rows = clampRemoteSSHDimension(rows, remoteSSHDefaultRows, remoteSSHMaxRows);
  s->cols = clampRemoteSSHDimension(cols, remoteSSHDefaultCols, remoteSSHMaxCols);
  return true;
}

bool RemoteSSHSessions::OnWindowChange(ChannelId channel, int cols, int rows) {
  auto* s = Find(channel);
  if (!s) return false;
  // Stored even before a shell runs, so startShell opens the terminal with the latest size.
  s->rows = clampRemoteSSHDimension(rows, remoteSSHDefaultRows, remoteSSHMaxRows);
  s->cols = clampRemoteSSHDimension(cols, remoteSSHDefaultCols, remoteSSHMaxCols);
  if (s->process) s->process->Resize(s->rows, s->cols);
  return true;
}

bool RemoteSSHSessions::OnShellRequest(ChannelId channel) {
  auto* s = Find(channel);
  return s && startShell(*s);
}

// `started` blocks a second shell on the channel. Each failure clears it and gives back the slot
// if one was taken, so the client may ask again; after success the slot stays taken while the
// process lives.
bool RemoteSSHSessions::startShell(remoteSSHNativeSession& s) {
  auto* log = runtime_.logger();
  if (s.started || s.closed) return false;
  s.started = true;
  if (!runtime_.tryAcquireSessionSlot()) {
    s.started = false;
    if (log) log->Warn("remote_ssh_session_limit_reached", {{"user", username_}});
    return false;
  }
  auto user = runtime_.authorizeUser(username_);
  if (!user) {
    s.started = false;
    runtime_.releaseSessionSlot();
    if (log) log->Warn("remote_ssh_user_denied", {{"user", username_}, {"error", user.error()}});
    return false;
  }
  auto cmd = remoteSSHLoginCommand(*user, s.term, remote_, local_);
  Result<LoginProcess> proc = cmd ? LoginProcess::Start(*cmd, s.rows, s.cols)
                                  : Result<LoginProcess>(std::unexpected(cmd.error()));
  if (!proc) {
    s.started = false;
    runtime_.releaseSessionSlot();
    if (log) {
      log->Warn("remote_ssh_shell_start_failed", {{"user", username_}, {"error", proc.error()}});
    }
    return false;
  }
  s.process.emplace(std::move(*proc));
  // The callbacks capture the channel id and not a pointer, because Finish may erase the session
  // before a callback runs; Find then gives null.
  const ChannelId id = s.channel;
  conn_.Watch(s.process->master(), POLLIN, [this, id](short) {
    if (auto* ss = Find(id)) PumpOutput(*ss);
  });
  conn_.Watch(s.process->pidfd(), POLLIN, [this, id](short) {
    if (auto* ss = Find(id)) OnProcessExit(*ss);
  });
  if (log) log->Info("remote_ssh_session_started", {{"user", username_}});
  return true;
}

// Returns how many bytes were used up. If 6 of 10 bytes fit before EAGAIN, the answer is 6. Input
// without a running shell is reported as fully used, so it is dropped instead of being held back.
size_t RemoteSSHSessions::OnData(ChannelId channel, std::span<const uint8_t> data) {
  auto* s = Find(channel);
  if (!s || !s->process || s->process->master() < 0) return data.size();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(s->process->master(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return off;  // the terminal is full: keep the rest
    if (n <= 0) return data.size();            // the terminal is gone: input is dropped
    off += static_cast<size_t>(n);
  }
  return off;
}

void RemoteSSHSessions::PumpOutput(remoteSSHNativeSession& s) {
  int fd = s.process ? s.process->master() : -1;
  if (fd < 0) return;
  uint8_t buf[kCopyChunk];
  // Eight full 32 KiB reads reach the 256 KiB burst. The loop then returns with the watch still
  // set, so the rest waits for the next callback. Reads are capped by `room`, so no more is taken
  // from the terminal than the channel can accept.
  for (size_t copied = 0; copied < kCopyBurst;) {
    size_t room = conn_.WritableBytes(s.channel);
    if (room == 0) {
      // The client's window is full: stop reading until it opens again (OnTick).
      conn_.Unwatch(fd);
      s.output_paused = true;
      return;
    }
    ssize_t n = ::read(fd, buf, std::min(room, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // Linux reports EIO on the master once the other side is closed, so errors and 0 both count as
    // the end. The session itself stays until its process exits.
    if (n <= 0) {
      // The terminal's other side is closed: the output has ended.
      conn_.Unwatch(fd);
      conn_.SendEof(s.channel);
      return;
    }
    conn_.Write(s.channel, {buf, static_cast<size_t>(n)});
    copied += static_cast<size_t>(n);
  }
}

void RemoteSSHSessions::OnProcessExit(remoteSSHNativeSession& s) {
  auto status = s.process->TryWait();
  if (!status) return;
  conn_.Unwatch(s.process->pidfd());
  if (s.closed) {
    Finish(s, 130, std::nullopt);
    return;
  }
  // What the shell wrote just before it ended is still in the terminal: pass it on.
  if (s.process->master() >= 0 && !s.output_paused) PumpOutput(s);
  Finish(s, *status, std::nullopt);
}

// The watch goes before the descriptor: a closed number can be reused, and the old watch would
// then follow a stranger.
void RemoteSSHSessions::closePTY(remoteSSHNativeSession& s) {
  if (s.process && s.process->master() >= 0) {
    conn_.Unwatch(s.process->master());
    s.process->CloseMaster();
  }
}

// Needs a session with a process. The final erase destroys `s`, so callers must not touch it after
// this returns.
void RemoteSSHSessions::Finish(remoteSSHNativeSession& s, int status,
                               std::optional<std::string> error) {
  closePTY(s);
  conn_.Unwatch(s.process->pidfd());
  runtime_.releaseSessionSlot();
  conn_.SendExitStatus(s.channel, static_cast<uint32_t>(status));
  conn_.Close(s.channel);
  if (auto* log = runtime_.logger()) {
    base::LogFields fields{{"user", username_}, {"exit_status", status}};
    if (error) fields.push_back({"error", *error});
    log->Info("remote_ssh_session_closed", fields);
  }
  sessions_.erase(s.channel);
}

// The first of two steps: SIGHUP now, SIGKILL from OnTick if the process outlives the hang-up
// wait. The entry stays until then so that the exit can be collected and the slot returned.
// Without a process there is nothing to wait for.
void RemoteSSHSessions::OnChannelClosed(ChannelId channel) {
  auto* s = Find(channel);
  if (!s || s->closed) return;
  s->closed = true;
  if (!s->process) {
    sessions_.erase(channel);
    return;
  }
  closePTY(*s);
  s->process->killRemoteSSHProcessGroup(SIGHUP);
  s->kill_at = std::chrono::steady_clock::now() + remoteSSHHangupWait;
}

// Returns how long the caller may wait, from 0 to 100 ms: with a kill timer 40 ms away the answer
// is 40, with none it is 100.
std::chrono::milliseconds RemoteSSHSessions::OnTick() {
  auto now = std::chrono::steady_clock::now();
  auto wait = std::chrono::milliseconds(100);
  std::vector<ChannelId> ids;
  // The ids are copied first because Finish erases from `sessions_`, which would break an iterator
  // over the map.
  for (auto& [id, s] : sessions_) ids.push_back(id);
  for (ChannelId id : ids) {
    auto* s = Find(id);
    if (!s || !s->process) continue;
    if (s->output_paused && conn_.WritableBytes(id) > 0 && s->process->master() >= 0) {
      s->output_paused = false;
      conn_.Watch(s->process->master(), POLLIN, [this, id](short) {
        if (auto* ss = Find(id)) PumpOutput(*ss);
      });
      PumpOutput(*s);
    }
    // After SIGKILL the second timer starts. If the process has still not been collected when it
    // runs out, the session is finished anyway, so its slot does not stay taken.
    if (s->kill_at && now >= *s->kill_at) {
      s->kill_at.reset();
      s->process->killRemoteSSHProcessGroup(SIGKILL);
      s->give_up_at = now + remoteSSHKillWait;
    } else if (s->give_up_at && now >= *s->give_up_at) {
      Finish(*s, 130, "remote ssh process did not exit after disconnect");
      continue;
    }
    for (auto t : {s->kill_at, s->give_up_at}) {
      if (t) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*t - now));
    }
  }
  return std::max(wait, std::chrono::milliseconds(0));
}

// Channels without a shell do not count; a closed channel does until its process is finished with.
bool RemoteSSHSessions::Busy() const {
  for (auto& [id, s] : sessions_) {
    if (s->process) return true;
  }
  return false;
}

}  // namespace tavelo::ssh
