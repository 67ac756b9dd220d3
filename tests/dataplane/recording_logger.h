// A StructuredLogger that keeps every line for the test to read.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logger.h"

namespace tavelo::dataplane::testing {

// Keeps Error, Info and Warn calls in call order under one mutex, so a test can read them while
// other threads still log; Fatal records nothing and throws.
class RecordingLogger : public base::StructuredLogger {
 public:
  struct Line {
    std::string level;
    std::string msg;
    base::LogFields fields;
  };

  void Error(std::string_view msg, const base::LogFields& f = {}) override { Add("error", msg, f); }
  // Throwing honours [[noreturn]] yet leaves the process running, so a test can catch the message.
  [[noreturn]] void Fatal(std::string_view msg, const base::LogFields&) override {
    throw std::runtime_error(std::string(msg));
  }
  void Info(std::string_view msg, const base::LogFields& f = {}) override { Add("info", msg, f); }
  void Warn(std::string_view msg, const base::LogFields& f = {}) override { Add("warn", msg, f); }

  // The copy is made under the lock, so later logging never changes it.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.msg);
    return out;
  }
  size_t Count(std::string_view msg) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Whole messages must match: "closed" does not count "closed early".
    for (const auto& l : lines_) n += l.msg == msg;
    return n;
  }

 private:
  void Add(const char* level, std::string_view msg, const base::LogFields& f) {
    std::lock_guard lock(mu_);
    // The text is copied because the view may dangle after the call.
    lines_.push_back({level, std::string(msg), f});
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace tavelo::dataplane::testing
