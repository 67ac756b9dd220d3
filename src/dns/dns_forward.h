// Forwarding of the queries the server does not answer itself: over UDP a race of every
// upstream at once (the first non-empty reply wins), over TCP one upstream after another.
// Bytes are relayed unchanged both ways; each attempt is bounded by 2 s, name resolution of
// the upstream included. Called by the UDP and TCP servers (as coroutines on their executor)
// and by the DNS-over-HTTP stub (blocking form).
#pragma once

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_upstreams.h"
#include "dns/upstream_sockets.h"

namespace tavelo::dns {

inline constexpr std::chrono::seconds kForwardTimeout{2};

// `self` (may be null) rejects upstreams, resolved names included, that are this server.
// With `sockets` (on the caller's executor) the attempts share its connected sockets and a
// reply must carry the query's ID and question; without, each attempt opens a socket of its
// own and takes the first datagram it receives.
boost::asio::awaitable<std::optional<std::string>> forwardDNSQuery(
    std::string query, std::vector<std::string> upstreams,
    std::shared_ptr<const SelfAddressFilter> self, UpstreamSockets* sockets = nullptr);
boost::asio::awaitable<std::optional<std::string>> forwardDNSTCPQuery(
    std::string query, std::vector<std::string> upstreams,
    std::shared_ptr<const SelfAddressFilter> self);

// forwardDNSQuery on a private event loop, for callers on plain threads.
std::optional<std::string> forwardDNSQueryBlocking(std::string query,
                                                   std::vector<std::string> upstreams,
                                                   std::shared_ptr<const SelfAddressFilter> self);
std::optional<std::string> forwardDNSTCPQueryBlocking(
    std::string query, std::vector<std::string> upstreams,
    std::shared_ptr<const SelfAddressFilter> self);

}  // namespace tavelo::dns
