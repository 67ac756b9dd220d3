// Update reports to the coordinator: each state transition and each recorded status becomes
// one `AutoUpdateResultReport`, posted once, best effort. Reports go through one worker thread
// with a bounded queue, in the order they were made, and the worker stops with the agent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/logger.h"
#include "base/result.h"
#include "control/sync_records.h"

namespace tavelo::update {

inline constexpr auto kReportPostTimeout = std::chrono::seconds(10);

class ReportWorker {
 public:
  // Posts one report (the `Client`'s `PostAutoUpdateResult` in the agent).
  using Poster =
      std::function<Result<void>(std::stop_token, const control::AutoUpdateResultReport&)>;

  ReportWorker(Poster poster, base::StructuredLogger* log, std::size_t capacity = 64);
  // Stops: reports still queued are dropped; one being posted ends within its 10 s limit.
  ~ReportWorker();
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  // Queues a report; a full queue drops it with a warning.
  void Dispatch(control::AutoUpdateResultReport report);
  // Waits until every queued report was posted (tests), up to `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Run(std::stop_token stop);

  Poster poster_;
  base::StructuredLogger* log_;
  std::size_t capacity_;
  std::mutex mu_;  // guards queue_, busy_
  std::condition_variable_any cv_;
  std::deque<control::AutoUpdateResultReport> queue_;
  bool busy_ = false;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace tavelo::update
