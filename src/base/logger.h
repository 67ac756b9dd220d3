// The agent's one log: each event becomes one JSON object on one line of standard output,
// its keys in byte order, handed to the descriptor whole so lines from many threads never mix.
// Start-up makes the Logger first and hands it to every component.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

class JsonWriter;
struct LogField;

// A field value of any kind an event carries. Errors are written as their message text, an
// absent error and nullptr as null, durations as whole nanoseconds, times as RFC 3339 text,
// and a list of fields as a nested object with sorted keys.
class LogValue {
 public:
  // The constructors are defined below LogField: a nested field list needs LogField
  // complete before the variant can be built.
  LogValue();
  LogValue(std::nullptr_t);
  LogValue(const char* v);
  LogValue(char* v);
  LogValue(std::string v);
  LogValue(std::string_view v);
  LogValue(bool v);
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v);
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v);
  LogValue(double v);
  LogValue(const Error& e);
  LogValue(const std::optional<Error>& e);
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d);
  LogValue(std::chrono::system_clock::time_point t);
  LogValue(std::vector<std::string> v);
  LogValue(std::vector<LogField> v);
  // A list of objects, each written like a list of fields.
  LogValue(std::vector<std::vector<LogField>> v);
  // Other pointers would silently become booleans.
  template <typename T>
  LogValue(T*) = delete;

  // Writes the value; a NaN or infinite number leaves `w` failed.
  void Write(JsonWriter& w) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
               std::chrono::system_clock::time_point, std::vector<std::string>,
               std::vector<LogField>, std::vector<std::vector<LogField>>>
      v_;
};

struct LogField {
  std::string key;
  LogValue value;
};
using LogFields = std::vector<LogField>;

inline LogValue::LogValue() = default;
inline LogValue::LogValue(std::nullptr_t) {}
inline LogValue::LogValue(const char* v) : v_(std::string(v)) {}
inline LogValue::LogValue(char* v) : v_(std::string(v)) {}
inline LogValue::LogValue(std::string v) : v_(std::move(v)) {}
inline LogValue::LogValue(std::string_view v) : v_(std::string(v)) {}
inline LogValue::LogValue(bool v) : v_(v) {}
inline LogValue::LogValue(double v) : v_(v) {}
inline LogValue::LogValue(const Error& e) : v_(e.message()) {}
inline LogValue::LogValue(const std::optional<Error>& e) {
  if (e) v_ = e->message();
}
inline LogValue::LogValue(std::chrono::system_clock::time_point t) : v_(t) {}
inline LogValue::LogValue(std::vector<std::string> v) : v_(std::move(v)) {}
inline LogValue::LogValue(std::vector<LogField> v) : v_(std::move(v)) {}
inline LogValue::LogValue(std::vector<std::vector<LogField>> v) : v_(std::move(v)) {}
template <std::signed_integral T>
requires(!std::same_as<T, bool>) LogValue::LogValue(T v) : v_(static_cast<int64_t>(v)) {}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) LogValue::LogValue(T v) : v_(static_cast<uint64_t>(v)) {}
template <typename Rep, typename Period>
LogValue::LogValue(std::chrono::duration<Rep, Period> d)
    : v_(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}

// The logger as components that only log see it.
class StructuredLogger {
 public:
  virtual ~StructuredLogger() = default;
  virtual void Error(std::string_view msg, const LogFields& fields = {}) = 0;
  [[noreturn]] virtual void Fatal(std::string_view msg, const LogFields& fields = {}) = 0;
  virtual void Info(std::string_view msg, const LogFields& fields = {}) = 0;
  virtual void Warn(std::string_view msg, const LogFields& fields = {}) = 0;
};

class Logger : public StructuredLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to `fd` (standard output in the agent), which the logger does not own.
  explicit Logger(std::string service, int fd = 1);
  Logger(std::string service, int fd, Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Error(std::string_view msg, const LogFields& fields = {}) override;
  // Writes the line, then ends the process with status 1 at once: no destructors, no exit
  // handlers, other threads abandoned.
  [[noreturn]] void Fatal(std::string_view msg, const LogFields& fields = {}) override;
  void Info(std::string_view msg, const LogFields& fields = {}) override;
  void Warn(std::string_view msg, const LogFields& fields = {}) override;

  // Sets the base field node_id for every later line.
  void SetNodeID(std::string node_id);

  // The line an event would produce (with its line feed), or nothing when a value cannot be
  // encoded. Exposed for the benchmark.
  std::optional<std::string> Encode(std::string_view level, std::string_view msg,
                                    const LogFields& fields) const;

 private:
  void Log(std::string_view level, std::string_view msg, const LogFields& fields);

  const std::string service_;
  const int fd_;
  const Clock clock_;
  mutable std::shared_mutex base_mu_;  // guards node_id_
  std::string node_id_;
  // Serialises writes to fd_, as Go's os.File does for one descriptor: a line longer than a
  // pipe's atomic write size goes out in pieces, and no other line may come in between.
  std::mutex write_mu_;
};

}  // namespace tavelo::base
