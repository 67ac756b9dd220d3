// The mesh DNS task: binds UDP and TCP on the node's mesh address, creates the DNS state and
// starts the peer refresh (with the one-time host-resolver set-up), the DNS sync, the TCP
// server and the loopback DNS-over-HTTP stub, then serves UDP until the agent stops. Local
// answers go out at once; forwarded queries run concurrently, so a slow upstream never holds
// mesh names. Started by main when `magic-dns-addr` is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "access/mesh_dns_view.h"
#include "base/logger.h"
#include "base/net/ip_addr.h"
#include "control/coordinator_client.h"
#include "core/config/config.h"
#include "dns/system_resolver.h"

namespace tavelo::dns {

// What start-up and tests set: where the state is published for the exposure code, the
// host's files, the first sync delay, the bind retry pace and hooks.
struct MagicDNSOptions {
  access::meshDNSView* exposure = nullptr;  // gets the state once the server has bound
  std::filesystem::path resolv_conf = "/etc/resolv.conf";  // static upstreams source
  ResolverPaths resolver;
  std::chrono::milliseconds sync_first_delay{5000};
  std::chrono::milliseconds bind_retry_max{30000};
  // Called once the UDP socket is bound, with the bound address, and after each bind that
  // found the mesh address not there yet (tests wait on them).
  std::function<void(const std::string&)> on_ready;
  std::function<void()> on_bind_wait;
};

bool isLoopbackOrWildcardHost(std::string_view host);
std::string effectiveMagicDNSListenAddr(std::string_view configured, std::string_view mesh_ip);
// Descriptors the server may hold at once for TCP connections and sockets to upstreams;
// beyond them a connection is closed and a query that would be forwarded is refused. The rest of
// the process keeps half the soft RLIMIT_NOFILE, at least kForwardDescriptorReserve, for the API,
// QUIC and the TUN device.
inline constexpr uint64_t kForwardDescriptorReserve = 256;
inline constexpr size_t kMaxForwardDescriptors = 4096;
size_t dnsForwardDescriptorBudget(uint64_t soft_limit);
// Sources that are answered at all: the mesh ranges and loopback.
bool queryAllowedFrom(const base::IPAddr& source);

void magicDNSLoop(std::stop_token stop, core::Config cfg, control::Client* client,
                  std::string mesh_ip, base::StructuredLogger* log, MagicDNSOptions opts = {});

}  // namespace tavelo::dns
