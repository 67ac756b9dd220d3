// The ACL store: the coordinator's packet access rules compiled for the per-packet verdict,
// and the LAN routes of the same payload, which it answers the site-gateway questions from.
// Start-up builds it empty (every packet denied until the first payload); the ACL sync is
// its only writer; the packet paths and the route decisions read it concurrently.
//
// Each payload is compiled into an immutable snapshot (rules, an index over them and the
// LAN routes) that replaces the previous one whole, so a reader never sees half a payload and
// never waits for the compiler. Readers keep a per-thread reference to the current snapshot
// and only touch shared state when the store's generation changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/acl_decision.h"
#include "access/site_gateway.h"
#include "base/net/ip_addr.h"
#include "control/sync_records.h"

namespace tavelo::access {

// Inclusive; start <= end.
struct portRange {
  uint16_t start = 0;
  uint16_t end = 0;
  bool operator==(const portRange&) const = default;
};

// A port list as the coordinator writes it ("80, 8000-8080"). An empty text means every
// port; a text none of whose items can be read means no port, so a typo never opens a rule
// to every port.
struct portList {
  std::vector<portRange> ranges;
  bool unreadable = false;  // text given, nothing readable in it
  int skipped = 0;          // items that could not be read
};
portList parsePortRanges(std::string_view text);
bool portAllowed(const portList& ports, uint16_t port);

// One side of a rule. `raw` keeps a text that was neither an address nor a network: it
// matches no address.
struct addrMatcher {
  enum class Kind { any, cidr, ip, raw };
  Kind kind = Kind::any;
  base::IPPrefix cidr;
  base::IPAddr ip;  // IPv4 kept in its 4-byte form
  std::string raw;
  // `addr` in either IPv4 form; the invalid address is refused by all but `any`.
  bool Match(const base::IPAddr& addr) const;
};
addrMatcher newAddrMatcher(std::string_view text);

struct compiledACLRule {
  addrMatcher source;
  addrMatcher destination;
  std::string protocol;  // lower case: "tcp", "udp", "icmp", "icmpv6", "any", "" or other
  std::string action;    // lower case; only "allow" allows
  portList ports;
  std::string policyID;
  std::string contextID;
  bool Matches(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto,
               uint16_t port) const;
};

// What a payload held that could not be read: counted, and named by the ACL sync once per
// applied payload.
struct aclCompileIssues {
  int addresses = 0;  // rule or peer addresses that are neither an address nor a network
  int protocols = 0;  // protocols other than tcp, udp, icmp, icmpv6, any or empty
  int ports = 0;      // port items that could not be read
  std::vector<std::string> policies;  // policy ids of the affected rules, each once
  int total() const { return addresses + protocols + ports; }
};

// The compiled rules of one payload in order: ACL rules that are enabled, peer rules, then
// the rules of the normalised LAN routes.
std::vector<compiledACLRule> compileRules(const control::ACLSyncResponse& payload,
                                          const std::vector<control::LANRoute>& normalized,
                                          aclCompileIssues* issues = nullptr);
compiledACLRule compileRule(const control::ACLRule& rule);
std::string buildACLContextID(std::vector<std::string> source_groups,
                              std::vector<std::string> destination_groups);
std::string_view mapOpenMeshAction(bool open_mesh);

// The plain verdict over a rule list, walked in order: the first matching non-allow rule
// wins over every allow, else the first matching allow, else the zero verdict. The store's
// index must agree with it on every packet.
aclDecision referenceEvaluate(std::span<const compiledACLRule> rules, bool synced, bool open_mesh,
                              const base::ParsedPacket& packet);

std::vector<control::LANRoute> normalizeLANRoutes(const std::vector<control::LANRoute>& routes);
// The normalised routes that another router peer serves: a node never routes its own.
std::vector<control::LANRoute> kernelLANRoutesForPeer(const std::vector<control::LANRoute>& routes,
                                                      std::string_view local_node_id);
// Entries trimmed, empty ones and repeats dropped, sorted.
std::vector<std::string> dedupeStringSlice(const std::vector<std::string>& items);
bool lanRouteMatchesProtocol(const control::LANRoute& route, uint8_t proto, uint16_t port);
bool ipInCIDRStrings(const base::IPAddr& addr, const std::vector<std::string>& cidrs);

class aclStore : public PacketVerdicts, public siteGatewayRouteProvider {
 public:
  aclStore();
  ~aclStore() override;
  aclStore(const aclStore&) = delete;
  aclStore& operator=(const aclStore&) = delete;

  // Applies the payload when the store is unsynced, the payload is dated later than the one
  // in force, or its content differs from it (a payload dated in the future must not freeze
  // the policy). Returns whether the store changed; `issues` receives what the compiled
  // payload could not read.
  bool Update(const control::ACLSyncResponse& payload, aclCompileIssues* issues = nullptr);

  aclDecision Evaluate(const base::ParsedPacket& packet) const override;
  bool Allow(const base::ParsedPacket& packet) const { return Evaluate(packet).Allowed; }
  // The same verdict by walking the rule list; for tests that check the index against it.
  aclDecision EvaluateReference(const base::ParsedPacket& packet) const;

  std::optional<control::LANRoute> SiteGatewayClientReturnAllowed(
      const base::IPAddr& src, const base::IPAddr& dst,
      std::span<const std::string> sender_mesh_ips) const override;
  std::optional<control::LANRoute> SiteGatewayForwardAllowed(
      const base::IPAddr& src, const base::IPAddr& dst, uint8_t protocol, uint16_t dst_port,
      const std::string& local_node_id) const override;
  std::optional<control::LANRoute> SiteGatewayProviderReturnAllowed(
      const base::IPAddr& src, const base::IPAddr& dst,
      const std::string& local_node_id) const override;
  std::optional<control::LANRoute> SiteGatewayRouteForDestination(const base::IPAddr& dst,
                                                                  uint8_t protocol,
                                                                  uint16_t dst_port) const override;

  bool Synced() const;
  // The normalised LAN routes in force.
  std::vector<control::LANRoute> LANRoutes() const;
  // Entries of applied payloads that could not be read, summed over the process.
  uint64_t UnreadableEntriesTotal() const { return unreadableTotal_.load(); }

  struct Snapshot;

 private:
  const Snapshot& Current() const;

  const uint64_t id_;   // tells stores apart in the readers' caches
  std::mutex writeMu_;  // serialises Update
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<uint64_t> generation_{0};  // bumped after each swap
  std::atomic<uint64_t> unreadableTotal_{0};
};

}  // namespace tavelo::access
