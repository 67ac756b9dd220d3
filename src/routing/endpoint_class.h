// Endpoint classification: before peer discovery dials an endpoint a peer advertises, it
// classifies the endpoint's host against this host's own interface subnets. A public address,
// or a private one on one of this host's links, can be reached directly; another private
// network or a mesh address cannot, and dialling it would only time out. Also the cache of
// the host's interface subnets and a once-per-key gate for the skip message. Used by peer
// discovery.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/net/net_interfaces.h"
#include "base/result.h"

namespace tavelo::routing {

// A plain integer type: any value may arrive, and values above 2 are not reachable.
enum EndpointClass : int {
  EndpointClassUnknown = 0,
  EndpointClassPublic = 1,
  EndpointClassPrivateOnLink = 2,
  EndpointClassPrivateOffLink = 3,
  EndpointClassMeshAddress = 4,
};

// "unknown", "public", "private_on_link", "private_off_link", "mesh_address"; any other
// value prints as "unknown".
std::string_view EndpointClassString(EndpointClass c);
// Values 0 to 2 (an unreadable host stays dialable).
bool EndpointClassReachable(EndpointClass c);
inline bool EndpointClassSkippable(EndpointClass c) { return !EndpointClassReachable(c); }

// The class of `endpoint` ("host:port", "[v6]:port", or a bare host) given this host's
// interface prefixes.
EndpointClass ClassifyEndpointAddress(std::string_view endpoint,
                                      std::span<const base::IPPrefix> local_prefixes);

// The prefixes of the host's interface addresses; an address with a negative prefix length
// (no mask) gives its single-address prefix, and one whose length exceeds its family's bits
// gives nothing. IPv4-mapped addresses count as IPv4.
std::vector<base::IPPrefix> localInterfacePrefixes(
    std::span<const base::InterfaceAddress> addresses);

inline constexpr std::chrono::minutes localSubnetTTL{5};

// The host's interface prefixes, read again when the last read is older than the TTL. A
// failed read counts as an empty list for the whole TTL.
class localSubnetCache {
 public:
  using AddrSource = std::function<Result<std::vector<base::InterfaceAddress>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Empty arguments: every interface of the host and the steady clock.
  explicit localSubnetCache(AddrSource interface_addrs = {}, Clock now = {});

  std::vector<base::IPPrefix> get();

 private:
  const AddrSource interface_addrs_;
  const Clock now_;
  std::mutex mu_;                                        // guards the two below
  std::optional<std::vector<base::IPPrefix>> prefixes_;  // none: never filled
  std::chrono::steady_clock::time_point at_;
};

// Every address of every interface of the host, loopback and TUN included.
Result<std::vector<base::InterfaceAddress>> hostInterfaceAddrs();

// A copy of the host's interface prefixes from the one process-wide cache.
std::vector<base::IPPrefix> DefaultLocalSubnets();

// Lets a message through once per key. The memory of keys seen is bounded: once full, a key
// never seen before is not logged rather than remembered (a peer list could otherwise grow
// it without end).
class EndpointSkipLogger {
 public:
  static constexpr size_t kDefaultMaxKeys = 4096;
  explicit EndpointSkipLogger(size_t max_keys = kDefaultMaxKeys) : max_keys_(max_keys) {}

  // True the first time `key` is seen while there is room; false afterwards.
  bool ShouldLog(std::string_view key);
  size_t Size() const;

 private:
  const size_t max_keys_;
  mutable std::mutex mu_;                 // guards seen_
  std::unordered_set<std::string> seen_;  // keys already logged
};

}  // namespace tavelo::routing
