/*
 * Hands reports from callers to one background thread, which posts them one at a time in queue
 * order. Dispatch appends under mu_; Run takes the front, gives up the lock and then posts, so a
 * slow post does not hold up callers. busy_ covers the report that has left the queue but is not
 * finished, which WaitIdle needs to know.
 */
#include "update/update_reports.h"

namespace tavelo::update {

ReportWorker::ReportWorker(Poster poster, base::StructuredLogger* log, std::size_t capacity)
    : poster_(std::move(poster)),
      log_(log),
      capacity_(capacity),
      thread_([this](std::stop_token st) { Run(st); }) {}

ReportWorker::~ReportWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ReportWorker::Dispatch(control::AutoUpdateResultReport report) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(report));
      cv_.notify_all();
      return;
    }
  }
  if (log_)
    log_->Warn("auto_update_report_post_failed",
               {{"status", report.status}, {"error", "report queue full"}});
}

bool ReportWorker::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

void ReportWorker::Run(std::stop_token stop) {
  for (;;) {
    control::AutoUpdateResultReport report;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      // Reports still queued when the agent stops are dropped.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) {
        queue_.clear();
        cv_.notify_all();
        return;
      }
      report = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // A report is not cut short by shutdown, only by its own limit.
    std::stop_source deadline;
    // deadline is declared first, so it outlives this thread, which is joined at the end of each
    // round.
    std::jthread timer([&deadline](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate stays false, so a timeout and an early stop both return false;
      // stop_requested tells them apart.
      if (!cv.wait_for(l, done, kReportPostTimeout, [] { return false; }) && !done.stop_requested())
        deadline.request_stop();
    });
    auto r = poster_(deadline.get_token(), report);
    timer.request_stop();
    if (!r && log_)
      log_->Warn("auto_update_report_post_failed",
                 {{"status", report.status}, {"error", r.error()}});
  }
}

}  // namespace tavelo::update
