// The shutdown watcher: waits for the process's stop, writes "shutdown_signal_received" and
// runs the one clean-up of the devices start-up opened (at most once per process, whoever
// asks). Also the bare "ready"/"not_ready" handler of the per-device health routes.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/http/http_handler.h"
#include "base/logger.h"

namespace tavelo::core {

class ShutdownWatcher {
 public:
  // Starts waiting at once; `cleanup` runs on the watcher's thread after the stop.
  ShutdownWatcher(std::stop_token stop, base::StructuredLogger& log, std::function<void()> cleanup);
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  // Runs the clean-up now unless it already ran; after the stop its line comes first.
  void Cleanup();

 private:
  std::stop_token stop_;
  base::StructuredLogger& log_;
  std::once_flag once_;
  std::function<void()> cleanup_;
  std::jthread task_;
};

// 200 "ready" when `ready()` holds, else 503 "not_ready"; any method, no headers of its own.
base::HttpHandler DeviceReadyHandler(std::function<bool()> ready);

}  // namespace tavelo::core
