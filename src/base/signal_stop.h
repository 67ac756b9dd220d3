// The process's cancellation: the first SIGINT or SIGTERM ends its stop token; later ones
// have no effect until the object is released at the very end of the entry point. Made by
// start-up before any thread exists, so every thread inherits the blocked signals.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/unique_fd.h"

namespace tavelo::base {

class SignalStop {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and starts the watcher; throws
  // std::system_error when the kernel refuses (the process cannot run without it).
  SignalStop();
  ~SignalStop();  // stops the watcher, then unblocks the signals (default actions again)
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Returns once the token has been stopped.
  void Wait() const;

 private:
  void Watch();

  UniqueFd signal_fd_;
  UniqueFd wake_fd_;  // written by the destructor to end the watcher
  std::stop_source source_;
  mutable std::mutex mu_;  // guards nothing but the wait below
  mutable std::condition_variable_any stopped_;
  std::jthread watcher_;
};

}  // namespace tavelo::base
