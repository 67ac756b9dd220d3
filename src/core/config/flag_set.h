// The command-line flag parser: one or two leading dashes, "-name=value" or "-name value"
// (booleans take a value only after "="), parsing stops at the first non-flag argument or
// after "--", the last repeat wins, "-h"/"-help" ask for the usage text. Messages and the
// usage text are appended to a text the caller prints on standard error. Used by the
// settings loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavelo::core {

class FlagSet {
 public:
  // The error code of a help request ("flag: help requested").
  static constexpr std::string_view kHelpRequested = "flag_help_requested";

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // `hide_default` keeps a credential's value out of the usage text.
  void String(std::string name, std::string def, std::string help, bool hide_default = false);
  void Bool(std::string name, bool def, std::string help);
  void Int(std::string name, int32_t def, std::string help);
  void Duration(std::string name, std::chrono::nanoseconds def, std::string help);

  // Parses `args`; on failure the error is the parser's message, which (unless help was
  // asked for) is also appended to `output`, followed by the usage text.
  Result<void> Parse(std::span<const std::string> args, std::string& output);

  const std::string& GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int32_t GetInt(std::string_view name) const;
  std::chrono::nanoseconds GetDuration(std::string_view name) const;
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and every flag in name order with its type, help and default.
  std::string Usage() const;

 private:
  using Value = std::variant<std::string, bool, int32_t, std::chrono::nanoseconds>;
  struct Flag {
    Value value;
    Value def;
    std::string help;
    bool hide_default = false;
  };
  void Define(std::string name, Value def, std::string help, bool hide_default);
  const Flag& Find(std::string_view name) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tavelo::core
