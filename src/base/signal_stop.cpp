/*
 * Turns SIGINT and SIGTERM into a stop request by reading them from a signalfd on a watcher
 * thread. The constructor blocks the signals and opens both descriptors before it starts the
 * thread, which polls them at once. Wait sleeps on the stop token itself.
 */
#include "base/signal_stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <system_error>

namespace tavelo::base {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalStop::SignalStop() {
  sigset_t set = StopSignals();
  // Left unblocked, the signals would take their default action and end the process instead of
  // queuing for the signalfd.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "block signals");
  signal_fd_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  if (!signal_fd_.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
  wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  watcher_ = std::jthread([this] { Watch(); });
}

SignalStop::~SignalStop() {
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof(one));
  // Joined before the members go, since the watcher uses both descriptors and the stop source.
  if (watcher_.joinable()) watcher_.join();
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalStop::Watch() {
  pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (::read(signal_fd_.get(), &info, sizeof(info)) != sizeof(info)) continue;
      // Only the first signal counts; later ones are consumed and change nothing.
      if (source_.request_stop()) {
        std::lock_guard lock(mu_);
        stopped_.notify_all();
      }
    }
  }
}

void SignalStop::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate is always false, so a spurious wakeup sleeps again and only a stop ends the
  // wait.
  stopped_.wait(lock, source_.get_token(), [] { return false; });
}

}  // namespace tavelo::base
