// Host-name look-ups with a deadline: the system resolver (getaddrinfo, so /etc/hosts and
// nsswitch apply) asked asynchronously and abandoned when the deadline passes, so one slow
// resolver cannot hold up a periodic task. Used by the heartbeat's exclusion routes.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::base {

// Every address the resolver gives for `host`, in its order, without repeats; a literal
// address gives itself without a look-up. Fails on a resolver error or when `deadline`
// passes first ("lookup <host>: timed out").
Result<std::vector<IPAddr>> ResolveHost(std::string_view host, std::chrono::milliseconds deadline);

}  // namespace tavelo::base
