// Form checks of a loaded settings record for one service: addresses, URLs, ranges and
// combinations. Every failed check is reported at once, in a fixed order, so an operator
// sees all mistakes together. No system calls, look-ups or file access. Start-up calls it
// right after loading.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/config/config.h"

namespace tavelo::core {

// Error text: "configuration validation failed:" and one "\n  - <message>" per failure.
Result<void> Validate(const Config& cfg, std::string_view service);

// The predicates behind the checks.
bool isValidAddr(std::string_view s);           // "host:port", non-empty host, digit port
bool isValidURL(std::string_view s);            // http(s) URL with a host, port 1..65535
bool isValidDNSUpstream(std::string_view s);    // "host:port" by the standard rule
bool isLoopbackDNSHost(std::string_view host);  // localhost, 127.0.0.0/8 or ::1
bool isLoopbackAddr(std::string_view addr);     // the host of "host:port" is loopback

}  // namespace tavelo::core
