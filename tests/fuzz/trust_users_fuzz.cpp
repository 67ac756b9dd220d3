// The trust-store installer reads the host's user database and the operator's user list:
// the first line is taken as the allow-list, the rest as a passwd file. Every user taken has
// a usable home, and every allow-list name is trimmed and not empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "control/mesh_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view allow = text.substr(0, nl);
  const std::string_view passwd = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  for (const std::string& name : tavelo::control::parseTrustUserAllowlist(allow)) {
    if (name.empty() || tavelo::base::TrimSpace(name) != name) std::abort();
  }
  for (const auto& u : tavelo::control::filterPasswdUsers(passwd)) {
    if (u.home.empty() || u.home == "/") std::abort();
  }
  return 0;
}
