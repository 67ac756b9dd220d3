/*
 * Records log events for tests. Every level goes through Add, which stores the event together with
 * its encoded line under mu_. The readers filter a copy taken by Events(), so they hold no lock
 * while they work and may move strings out without touching the stored events.
 */
#include "testutil/log_capture.h"

#include <stdexcept>

namespace tavelo::testing {

void LogCapture::Error(std::string_view msg, const base::LogFields& fields) {
  Add("error", msg, fields);
}

void LogCapture::Fatal(std::string_view msg, const base::LogFields& fields) {
  Add("fatal", msg, fields);
  // The event is stored before the throw, so a test that catches it can still look it up.
  throw std::runtime_error(std::string(msg));
}

void LogCapture::Info(std::string_view msg, const base::LogFields& fields) {
  Add("info", msg, fields);
}

void LogCapture::Warn(std::string_view msg, const base::LogFields& fields) {
  Add("warn", msg, fields);
}

void LogCapture::Add(std::string_view level, std::string_view msg, const base::LogFields& fields) {
  nlohmann::json line;
  // When Encode gives nothing, line stays null and Lines() leaves the event out, while Messages()
  // and Count() still include it.
  if (auto text = encoder_.Encode(level, msg, fields)) line = nlohmann::json::parse(*text);
  std::lock_guard lock(mu_);
  events_.push_back({std::string(level), std::string(msg), fields, std::move(line)});
}

std::vector<LogCapture::Event> LogCapture::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<nlohmann::json> LogCapture::Lines() const {
  std::vector<nlohmann::json> out;
  for (auto& e : Events()) {
    if (!e.line.is_null()) out.push_back(std::move(e.line));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& e : Events()) out.push_back(std::move(e.msg));
  return out;
}

size_t LogCapture::Count(std::string_view msg) const {
  size_t n = 0;
  for (const auto& e : Events()) n += e.msg == msg;
  return n;
}

nlohmann::json LogCapture::Find(std::string_view msg) const {
  for (auto& e : Events()) {
    if (e.msg == msg) return std::move(e.line);
  }
  return nullptr;
}

}  // namespace tavelo::testing
