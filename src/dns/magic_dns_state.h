// The one DNS state of the process and the decision every query goes through: mesh names
// from the coordinator's peer list, synced zones (wildcards, CNAME chains) and conditional
// forwarders, else the static upstreams, else REFUSED. The peer refresh and the DNS sync
// write it; the UDP, TCP and DNS-over-HTTP servers read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/mesh_dns_view.h"
#include "base/net/ip_addr.h"
#include "base/result.h"
#include "control/sync_records.h"
#include "dns/dns_message.h"

namespace tavelo::dns {

// One mesh name's addresses; a stored record has at least one.
struct magicDNSRecord {
  std::optional<base::IPAddr> A;
  std::optional<base::IPAddr> AAAA;
};
// Looks names up by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using MagicDNSRecords = std::unordered_map<std::string, magicDNSRecord, NameHash, std::equal_to<>>;

struct dnsZoneRecord {
  std::string name;   // relative to the zone, normalised; "@" is the apex
  std::string rtype;  // "A", "AAAA" or "CNAME"
  std::string content;
  uint32_t ttl = 0;  // 5..3600
};

struct dnsZoneEntry {
  std::string domain;
  std::vector<dnsZoneRecord> records;
};

struct dnsForwarderEntry {
  std::string domain;
  std::vector<std::string> targets;  // host:port, in the coordinator's order
};

enum dnsResolveKind : int {
  dnsResolveLocal = 0,
  dnsResolveForward = 1,
  dnsResolveRefused = 2,
  // A message that is itself a reply: never answered, so two servers cannot bounce replies.
  dnsResolveDrop = 3,
};

struct dnsResolution {
  dnsResolveKind kind = dnsResolveRefused;
  std::string response;                // dnsResolveLocal
  std::vector<std::string> upstreams;  // dnsResolveForward
};

// What lookupZoneRecord found for a name.
struct ZoneLookup {
  std::optional<base::IPAddr> addr;
  uint32_t ttl = 0;
  std::string cname;
  uint32_t cname_ttl = 0;
  bool found = false;
  bool nxdomain = false;
};

// Also the exposure code's view of the synced forwarders (published through
// access::meshDNSView).
class magicDNSState : public access::dnsForwarderSource {
 public:
  std::optional<base::IPAddr> lookupA(std::string_view name) const;
  std::optional<base::IPAddr> lookupAAAA(std::string_view name) const;
  bool exists(std::string_view name) const;
  // The name's whole record, under one lock.
  std::optional<magicDNSRecord> lookup(std::string_view name) const;
  void replace(MagicDNSRecords records);

  void replaceDNSSync(const control::DNSSyncResponse& reply);
  int64_t dnsSyncVersion() const;
  std::vector<std::string> dnsSyncDomains() const;
  std::vector<std::string> dnsForwarderTargetHosts() const override;
  std::shared_ptr<const dnsZoneEntry> matchZone(std::string_view name) const;
  std::shared_ptr<const dnsForwarderEntry> matchForwarder(std::string_view name) const;

  // At most 5 hops through peer names and zones; none when the chain does not end in an
  // address of the asked type.
  std::optional<std::pair<base::IPAddr, uint32_t>> resolveZoneCNAME(std::string_view target,
                                                                    uint16_t qtype) const;

  // The decision for one query. `source_allowed` is false for clients outside the mesh and
  // loopback: Linux delivers a packet for the mesh address from any interface, so they are
  // refused every query. Opcodes other than QUERY get NOTIMP.
  dnsResolution resolveDNSQuery(std::span<const uint8_t> query, std::string_view mesh_domain,
                                uint32_t mesh_ttl, const std::vector<std::string>& upstreams,
                                bool source_allowed = true) const;

 private:
  mutable std::shared_mutex mu_;  // guards every field below
  // mesh name -> addresses; replaced whole by each peer refresh
  std::shared_ptr<const MagicDNSRecords> records_ = std::make_shared<MagicDNSRecords>();
  // zone domain -> entry; absent until the first sync
  std::optional<std::map<std::string, std::shared_ptr<const dnsZoneEntry>>> zones_;
  // forwarder domain -> entry; absent until the first sync
  std::optional<std::map<std::string, std::shared_ptr<const dnsForwarderEntry>>> forwarders_;
  int64_t dns_version_ = 0;
};

MagicDNSRecords magicDNSRecordsFromPeers(const std::vector<control::PeerStatus>& peers,
                                         std::string_view mesh_domain);
Result<std::string> buildMagicDNSResponse(std::span<const uint8_t> query,
                                          const magicDNSState& state, std::string_view mesh_domain,
                                          uint32_t mesh_ttl);
Result<std::string> buildZoneResponse(const DNSHeader& h, const DNSQuestion& q,
                                      const dnsZoneEntry& zone, const magicDNSState& state,
                                      uint32_t mesh_ttl);
Result<std::string> buildZoneResponseWithCNAME(
    const DNSHeader& h, const DNSQuestion& q, std::string_view target, uint32_t target_ttl,
    const std::optional<std::pair<base::IPAddr, uint32_t>>& chained, uint32_t mesh_ttl);
ZoneLookup lookupZoneRecord(const dnsZoneEntry& zone, std::string_view name, uint16_t qtype);
const dnsZoneRecord* findZoneRecord(const std::vector<dnsZoneRecord>& records, std::string_view rel,
                                    uint16_t qtype);
bool zoneWildcardExists(const std::vector<dnsZoneRecord>& records, std::string_view rel);
bool zoneNameExists(const std::vector<dnsZoneRecord>& records, std::string_view rel);
std::string zoneRelativeName(std::string_view name, std::string_view domain);
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tavelo::dns
