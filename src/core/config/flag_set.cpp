/*
 * Keeps a table of typed flags and fills it from command-line arguments. A definition stores the
 * default twice, as the current value and as the text for the usage output, so flags must be
 * defined before parsing or reading. The type held by the default fixes the flag's type: parsing
 * branches on it and the getters demand it. Values are written in place as arguments are read, so
 * a failed parse leaves the earlier flags changed.
 */
#include "core/config/flag_set.h"

#include <stdexcept>

#include "base/json/gofmt.h"
#include "core/config/value_parse.h"

namespace tavelo::core {

void FlagSet::Define(std::string name, Value def, std::string help, bool hide_default) {
  Flag f{def, def, std::move(help), hide_default};
  // Defining a name again replaces the whole flag, including a value already parsed into it.
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::String(std::string name, std::string def, std::string help, bool hide_default) {
  Define(std::move(name), std::move(def), std::move(help), hide_default);
}
void FlagSet::Bool(std::string name, bool def, std::string help) {
  Define(std::move(name), def, std::move(help), false);
}
void FlagSet::Int(std::string name, int32_t def, std::string help) {
  Define(std::move(name), def, std::move(help), false);
}
void FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string help) {
  Define(std::move(name), def, std::move(help), false);
}

// An undefined name throws std::logic_error; a getter of the wrong type throws
// std::bad_variant_access from its std::get.
const FlagSet::Flag& FlagSet::Find(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) throw std::logic_error("undefined flag " + std::string(name));
  return it->second;
}

const std::string& FlagSet::GetString(std::string_view name) const {
  return std::get<std::string>(Find(name).value);
}
bool FlagSet::GetBool(std::string_view name) const { return std::get<bool>(Find(name).value); }
int32_t FlagSet::GetInt(std::string_view name) const { return std::get<int32_t>(Find(name).value); }
std::chrono::nanoseconds FlagSet::GetDuration(std::string_view name) const {
  return std::get<std::chrono::nanoseconds>(Find(name).value);
}

Result<void> FlagSet::Parse(std::span<const std::string> args, std::string& output) {
  auto failf = [&](std::string msg) -> Result<void> {
    output += msg + "\n";
    output += Usage();
    return fail(std::move(msg));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty text or a lone "-" is a plain argument and ends the flags; i then marks the first
    // leftover.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      ++dashes;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Refuses "---x" and "-=v", so the name has at least one character before any '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "-a=b=c" gives the value "b=c". "-a=" gives an empty value, which
    // is not the same as having none.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        output += Usage();
        return fail("flag: help requested", kHelpRequested);
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A bare boolean leaves the next argument alone: "-v false" sets v to true and parsing stops
    // at "false".
    if (std::holds_alternative<bool>(flag.value)) {
      if (!has_value) {
        flag.value = true;
        continue;
      }
      auto b = ParseBoolWord(value);
      if (!b)
        return failf("invalid boolean value " + base::GoQuote(value) + " for -" + name +
                     ": parse error");
      flag.value = *b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return failf("flag needs an argument: -" + name);
      // Taken as it is, even with a leading dash: "-name -x" gives the value "-x".
      value = args[++i];
    }
    auto invalid = [&](const Error& e) {
      return failf("invalid value " + base::GoQuote(value) + " for flag -" + name + ": " +
                   e.message());
    };
    if (std::holds_alternative<std::string>(flag.value)) {
      flag.value = value;
    } else if (std::holds_alternative<int32_t>(flag.value)) {
      auto v = ParseFlagInt(value);
      if (!v) return invalid(v.error());
      flag.value = *v;
    } else {
      auto v = ParseDuration(value);
      if (!v) return invalid(Error("parse error"));
      flag.value = *v;
    }
  }
  // Reached only on success; after a failure Args() still returns what it held before.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string type;
    std::string def;
    bool zero = false;
    // Reads the default, not the current value, so parsing does not change the usage text.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            type = "string";
            def = base::GoQuote(v);
            zero = v.empty();
          } else if constexpr (std::is_same_v<T, bool>) {
            def = v ? "true" : "false";
            zero = !v;
          } else if constexpr (std::is_same_v<T, int32_t>) {
            type = "int";
            def = std::to_string(v);
            zero = v == 0;
          } else {
            type = "duration";
            def = FormatDuration(v);
            zero = v.count() == 0;
          }
        },
        flag.def);
    // Booleans have no type word, so "  -v" stays at four characters for the length test below.
    if (!type.empty()) line += " " + type;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.help;
    if (!zero && !flag.hide_default) line += " (default " + def + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace tavelo::core
