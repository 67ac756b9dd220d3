// Splitting "host:port" texts by the standard rule: the port follows the last colon, an
// IPv6 host is written in square brackets, and no other colon or bracket may appear. The
// listeners and the connection limiter read their addresses by a looser rule, kept here
// beside it.
#pragma once

#include <string_view>
#include <utility>

#include "base/result.h"

namespace tavelo::base {

enum class HostPortRule {
  kStrict,
  // The port is whatever follows the last colon and the host whatever precedes it, with
  // one enclosing pair of brackets removed; nothing else is checked ("::1:80" is host
  // "::1", "[h]:" has an empty port, ":80" an empty host).
  kLastColon,
};

// Host and port (either may be empty); errors read "address <text>: missing port in
// address" and the like. Under kLastColon only a text without a colon fails.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(
    std::string_view hostport, HostPortRule rule = HostPortRule::kStrict);

}  // namespace tavelo::base
