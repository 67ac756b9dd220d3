// Name look-ups through the system resolver with a deadline of the caller's own, so that one
// slow resolver cannot hold up a periodic task. Used where the heartbeat resolves the
// coordinator host and relay names.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::base {

// The addresses of `host` (a literal address gives itself), in the resolver's order without
// repeats. Errors: "lookup <host>: <resolver message>", "lookup <host>: i/o timeout" when
// `timeout` passes first, "lookup <host>: context canceled" on a stop. A look-up still running
// at the deadline finishes on its own thread and its answer is dropped.
Result<std::vector<IPAddr>> LookupHost(std::stop_token stop, std::string_view host,
                                       std::chrono::milliseconds timeout);

}  // namespace tavelo::base
