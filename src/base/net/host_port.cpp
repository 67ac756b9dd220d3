/*
 * Finds the last colon first, since both rules take the port from there, and then checks the host
 * part by the chosen rule. The results are views into the caller's text, which must outlive them.
 */
#include "base/net/host_port.h"

#include <string>

namespace tavelo::base {

Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp,
                                                                    HostPortRule rule) {
  auto err = [&](std::string_view why) {
    if (hp.empty()) return fail(std::string(why));
    return fail("address " + std::string(hp) + ": " + std::string(why));
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return err("missing port in address");
  if (rule == HostPortRule::kLastColon) {
    std::string_view host = hp.substr(0, i);
    // The size test also keeps front() and back() off an empty host, as in ":80".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    return std::pair{host, hp.substr(i + 1)};
  }
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]x:80" has no port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return err("too many colons in address");
      return err("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The searches below start past the brackets already matched, so they find only extra ones.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return err("unexpected ']' in address");
  return std::pair{host, hp.substr(i + 1)};
}

}  // namespace tavelo::base
