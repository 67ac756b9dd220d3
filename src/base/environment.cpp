/*
 * Copies the process environment into a map and answers lookups from that copy.
 */
#include "base/environment.h"

extern char** environ;

namespace tavelo::base {

Environment Environment::FromProcess() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The first '=' splits the entry, so A=b=c gives A the value b=c.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars_.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::string Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

}  // namespace tavelo::base
