// Splitting "host:port" texts by the standard rule: the port follows the last colon, an
// IPv6 host is written in square brackets, and no other colon or bracket may appear.
#pragma once

#include <string_view>
#include <utility>

#include "base/result.h"

namespace tavelo::base {

// Host and port (either may be empty); errors read "address <text>: missing port in
// address" and the like.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

}  // namespace tavelo::base
