#include "core/shutdown_watcher.h"

#include <condition_variable>

namespace tavelo::core {

ShutdownWatcher::ShutdownWatcher(std::stop_token stop, base::StructuredLogger& log,
                                 std::function<void()> cleanup)
    : stop_(stop), log_(log), cleanup_(std::move(cleanup)) {
  task_ = std::jthread([this, stop](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    // Wakes on the process's stop, or on our own when the watcher goes first.
    std::stop_callback on_own(own, [&] {
      std::lock_guard guard(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return own.stop_requested(); });
    if (!stop.stop_requested()) return;
    Cleanup();
  });
}

ShutdownWatcher::~ShutdownWatcher() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void ShutdownWatcher::Cleanup() {
  // The line goes inside the once, so it precedes the clean-up's own lines whichever thread
  // (this watcher or the end of the run) gets here first.
  std::call_once(once_, [this] {
    if (stop_.stop_requested()) log_.Info("shutdown_signal_received", {});
    if (cleanup_) cleanup_();
  });
}

base::HttpHandler DeviceReadyHandler(std::function<bool()> ready) {
  return [ready = std::move(ready)](base::ResponseWriter& w, base::HttpRequest&) {
    if (ready()) {
      w.WriteHeader(200);
      w.Write("ready");
    } else {
      w.WriteHeader(503);
      w.Write("not_ready");
    }
  };
}

}  // namespace tavelo::core
