// A snapshot of environment variables, taken once from the process (or built by tests),
// so settings code never reads the process environment behind the caller's back.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace tavelo::base {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  Environment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  static Environment FromProcess();

  // The variable's value; an unset variable reads as the empty text.
  std::string Get(std::string_view name) const;
  void Set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace tavelo::base
