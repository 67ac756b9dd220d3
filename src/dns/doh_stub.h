// The loopback DNS-over-HTTP stub (RFC 8484 message format, plain HTTP) for browsers that
// skip the host resolver: every query goes through the same decision as a UDP query and is
// forwarded over UDP when it is not answered locally. Started by the DNS server's loop.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_handler.h"
#include "base/logger.h"
#include "dns/dns_upstreams.h"
#include "dns/magic_dns_state.h"

namespace tavelo::dns {

inline constexpr size_t dohMaxBodyBytes = 65535;

bool isLoopbackDoHHost(std::string_view host);
// The first value of `key` in a request target's query, percent-decoded; none when absent.
std::optional<std::string> QueryParam(std::string_view target, std::string_view key);

struct DoHContext {
  std::shared_ptr<const magicDNSState> state;
  std::string domain;
  uint32_t ttl = 0;
  std::vector<std::string> upstreams;
  std::shared_ptr<const SelfAddressFilter> self;
};

base::HttpHandler dohHandler(DoHContext ctx);

// Serves until `stop`; returns at once when the stub does not start (logged).
void startDoHStubLoopback(std::stop_token stop, std::string_view addr, DoHContext ctx,
                          base::StructuredLogger* log);

}  // namespace tavelo::dns
