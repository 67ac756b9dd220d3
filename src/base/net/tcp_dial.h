// Opening TCP connections under a time limit that the caller's stop token can also cut
// short: the service bridge and mesh service publishing dial their targets with it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavelo::base {

// Connects to "host:port" (a name is resolved first, within the same limit); tries each
// address in the resolver's order until one answers. The socket comes back non-blocking and
// close-on-exec. Errors read "dial tcp <host:port>: <reason>" ("i/o timeout" when the limit
// passes, "operation canceled" when `stop` comes first).
Result<UniqueFd> DialTCP(std::string_view hostport, std::chrono::milliseconds limit,
                         std::stop_token stop);

}  // namespace tavelo::base
