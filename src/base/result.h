// Errors as values: every fallible operation returns Result<T>, and the caller decides.
// An Error carries its message text and, when it stands for a condition callers test
// for (such as an expired node token), a code that survives wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavelo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string_view code = {})
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  std::string_view code() const { return code_; }
  // True when this error, or one it wraps, was made with `code`.
  bool is(std::string_view code) const { return !code_.empty() && code_ == code; }

  // "context: message", keeping the code of the wrapped error.
  Error wrap(std::string_view context) const& {
    Error e(std::string(context) + ": " + message_);
    e.code_ = code_;
    return e;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::string code_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::string_view code = {}) {
  return std::unexpected(Error(std::move(message), code));
}

inline std::unexpected<Error> fail(const Error& cause, std::string_view context) {
  return std::unexpected(cause.wrap(context));
}

}  // namespace tavelo
