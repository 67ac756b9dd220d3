/*
 * Turns one raw DNS query into a finished local reply, a list of upstreams to forward to, a
 * refusal or a silent drop. resolveDNSQuery parses the message and tries the sources in a fixed
 * order, and the free functions build the wire replies from what the lookups return. Writers
 * prepare new data before they take the exclusive lock; readers take the shared lock and leave
 * with a copy or a shared_ptr to a const entry. The lookups compare names as given, so the
 * resolving code normalises them first.
 */
#include "dns/magic_dns_state.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/mesh_addressing.h"
#include "dns/dns_names.h"
#include "dns/dns_upstreams.h"

namespace tavelo::dns {
namespace {

// Counts the names resolveZoneCNAME looks at, starting with the target of the queried name's own
// CNAME. A loop such as a -> b -> a therefore ends after five rounds with no address.
constexpr int kMaxCNAMEHops = 5;

// Scans the whole table, since map order says nothing about which matching domain is longest. For
// db.corp.example with both example (7 characters) and corp.example (12) in the table,
// corp.example wins. Gives a null pointer for an empty name or no match. The caller must hold mu_.
template <typename Map>
typename Map::mapped_type LongestMatch(const Map& table, std::string_view name) {
  typename Map::mapped_type best;
  if (name.empty()) return best;
  for (const auto& [domain, entry] : table) {
    if (!matchesDNSDomain(name, domain)) continue;
    if (!best || domain.size() > best->domain.size()) best = entry;
  }
  return best;
}

// A record's content as an address of the asked family, or none.
std::optional<base::IPAddr> AddressFor(const dnsZoneRecord& r, uint16_t qtype) {
  auto ip = base::IPAddr::Parse(r.content);
  if (!ip) return std::nullopt;
  bool v4 = ip->Is4() || ip->Is4In6();
  if (qtype == kTypeA && !v4) return std::nullopt;
  if (qtype == kTypeAAAA && v4) return std::nullopt;
  return ip;
}

}  // namespace

// The name must already be normalised, like the keys magicDNSRecordsFromPeers makes. The record is
// copied out before the lock is released, so a later replace cannot change what the caller holds.
std::optional<magicDNSRecord> magicDNSState::lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = records_->find(name);
  if (it == records_->end()) return std::nullopt;
  return it->second;
}

// An unknown name and a name with only an IPv6 address both give none here. Code that must tell
// NXDOMAIN from an empty answer uses lookup instead.
std::optional<base::IPAddr> magicDNSState::lookupA(std::string_view name) const {
  auto r = lookup(name);
  return r ? r->A : std::nullopt;
}

std::optional<base::IPAddr> magicDNSState::lookupAAAA(std::string_view name) const {
  auto r = lookup(name);
  return r ? r->AAAA : std::nullopt;
}

bool magicDNSState::exists(std::string_view name) const { return lookup(name).has_value(); }

// The table is moved into its shared_ptr before the lock is taken, which keeps that work out of
// the readers' way. Nothing is merged: a name absent from `records` is gone afterwards.
void magicDNSState::replace(MagicDNSRecords records) {
  auto next = std::make_shared<const MagicDNSRecords>(std::move(records));
  std::unique_lock lock(mu_);
  records_ = std::move(next);
}

// Parses and filters the reply without the lock, then applies all of it under one exclusive lock,
// so no single lookup sees a half-applied reply. When the reply is not full, a domain it does not
// mention keeps its present entry.
void magicDNSState::replaceDNSSync(const control::DNSSyncResponse& reply) {
  // Entries are built completely before the lock is taken and never changed afterwards.
  struct ZoneChange {
    std::string key;
    std::shared_ptr<const dnsZoneEntry> entry;  // none: remove
  };
  struct ForwarderChange {
    std::string key;
    std::shared_ptr<const dnsForwarderEntry> entry;
  };
  std::vector<ZoneChange> zone_changes;
  std::vector<ForwarderChange> fwd_changes;
  std::vector<std::string> tombstones;
  for (const auto& t : reply.tombstones.value_or(std::vector<control::DNSSyncTombstone>{}))
    tombstones.push_back(normalizeDNSName(t.domain));
  for (const auto& z : reply.zones.value_or(std::vector<control::DNSSyncZone>{})) {
    std::string key = normalizeDNSName(z.domain);
    // A disabled zone becomes a removal. An empty key is queued as well, but erasing it has no
    // effect because empty keys are never stored.
    if (key.empty() || !z.enabled) {
      zone_changes.push_back({key, nullptr});
      continue;
    }
    // A domain outside the plain form never reaches the table, nor the host resolver.
    if (!isValidSyncDomain(key)) continue;
    auto entry = std::make_shared<dnsZoneEntry>();
    entry->domain = key;
    // The record list is built anew and replaces the zone's old one whole. A record that fails a
    // check is dropped alone. A zone left with no records is still stored, so its names get
    // NXDOMAIN instead of reaching a forwarder or upstream.
    for (const auto& r : z.records.value_or(std::vector<control::DNSSyncRecord>{})) {
      if (!r.enabled) continue;
      std::string type = base::ToUpperASCII(base::TrimSpace(r.type));
      if (type != "A" && type != "AAAA" && type != "CNAME") continue;
      // Values out of range drop the record and are not clamped: 4 and 3601 both go. Checking here
      // also means the cast to uint32_t below cannot change the value.
      if (r.ttl < 5 || r.ttl > 3600) continue;
      std::string name = normalizeDNSName(r.name);
      if (name.empty()) continue;
      entry->records.push_back({std::move(name), std::move(type),
                                std::string(base::TrimSpace(r.content)),
                                static_cast<uint32_t>(r.ttl)});
    }
    zone_changes.push_back({key, std::move(entry)});
  }
  for (const auto& f : reply.forwarders.value_or(std::vector<control::DNSSyncForwarder>{})) {
    std::string key = normalizeDNSName(f.domain);
    if (key.empty() || !f.enabled) {
      fwd_changes.push_back({key, nullptr});
      continue;
    }
    if (!isValidSyncDomain(key)) continue;
    auto entry = std::make_shared<dnsForwarderEntry>();
    entry->domain = key;
    // With exceptions turned off, malformed JSON yields a discarded value that is not an array, so
    // it is handled like an empty target list.
    auto targets = nlohmann::json::parse(f.targets, nullptr, false);
    if (targets.is_array()) {
      for (const auto& t : targets) {
        if (!t.is_string()) continue;
        std::string u = normalizeUpstream(t.get_ref<const std::string&>());
        if (!u.empty()) entry->targets.push_back(std::move(u));
      }
    }
    // Without a usable target the forwarder is removed, so its names can fall through to a shorter
    // matching forwarder or the static upstreams.
    if (entry->targets.empty()) {
      fwd_changes.push_back({key, nullptr});
    } else {
      fwd_changes.push_back({key, std::move(entry)});
    }
  }

  std::unique_lock lock(mu_);
  if (!zones_) zones_.emplace();
  if (!forwarders_) forwarders_.emplace();
  if (reply.full) {
    zones_->clear();
    forwarders_->clear();
  }
  // Tombstones are applied before the changes, so a domain that is both removed and sent again in
  // one reply ends up present. One tombstone clears the domain from both tables.
  for (const auto& t : tombstones) {
    zones_->erase(t);
    forwarders_->erase(t);
  }
  // Changes run in reply order, so for a domain listed twice the later item decides.
  for (auto& c : zone_changes) {
    if (c.entry) {
      (*zones_)[c.key] = std::move(c.entry);
    } else {
      zones_->erase(c.key);
    }
  }
  for (auto& c : fwd_changes) {
    if (c.entry) {
      (*forwarders_)[c.key] = std::move(c.entry);
    } else {
      forwarders_->erase(c.key);
    }
  }
  // Set under the same lock as the tables, so dnsSyncVersion cannot report a version whose entries
  // are not yet in place.
  dns_version_ = reply.version;
}

int64_t magicDNSState::dnsSyncVersion() const {
  std::shared_lock lock(mu_);
  return dns_version_;
}

// A domain that is both a zone and a forwarder appears twice in the result.
std::vector<std::string> magicDNSState::dnsSyncDomains() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (zones_)
    for (const auto& [d, _] : *zones_) out.push_back(d);
  if (forwarders_)
    for (const auto& [d, _] : *forwarders_) out.push_back(d);
  return out;
}

std::vector<std::string> magicDNSState::dnsForwarderTargetHosts() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (!forwarders_) return out;
  for (const auto& [_, f] : *forwarders_) {
    auto hosts = upstreamHostsForExclusion(f->targets);
    out.insert(out.end(), hosts.begin(), hosts.end());
  }
  return out;
}

// The returned pointer keeps the entry alive after the lock is released, so a reply can be built
// from it even if a sync replaces the zone meanwhile.
std::shared_ptr<const dnsZoneEntry> magicDNSState::matchZone(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (!zones_) return nullptr;
  return LongestMatch(*zones_, name);
}

std::shared_ptr<const dnsForwarderEntry> magicDNSState::matchForwarder(
    std::string_view name) const {
  std::shared_lock lock(mu_);
  if (!forwarders_) return nullptr;
  return LongestMatch(*forwarders_, name);
}

// Tries peer names before zones at each hop, the same precedence resolveDNSQuery gives them. Each
// lookup locks on its own, so a sync may land between two hops.
std::optional<std::pair<base::IPAddr, uint32_t>> magicDNSState::resolveZoneCNAME(
    std::string_view target, uint16_t qtype) const {
  std::string name = normalizeDNSName(target);
  for (int hop = 0; hop < kMaxCNAMEHops; ++hop) {
    std::optional<base::IPAddr> peer;
    if (qtype == kTypeA) {
      peer = lookupA(name);
    } else if (qtype == kTypeAAAA) {
      peer = lookupAAAA(name);
    } else {
      return std::nullopt;
    }
    // TTL 0 marks a peer address, which has no TTL of its own; buildZoneResponseWithCNAME puts
    // mesh_ttl in its place. Synced zone records cannot be confused with it, as their TTL is at
    // least 5.
    if (peer) return std::make_pair(*peer, 0u);
    auto zone = matchZone(name);
    // A target outside the peers and zones is not looked up upstream; the client then receives the
    // CNAME without an address.
    if (!zone) return std::nullopt;
    ZoneLookup r = lookupZoneRecord(*zone, name, qtype);
    if (!r.found || r.nxdomain) return std::nullopt;
    if (r.cname.empty()) {
      if (!r.addr) return std::nullopt;
      // Only the final record's TTL is returned; those of the CNAMEs passed on the way are not
      // carried along.
      return std::make_pair(*r.addr, r.ttl);
    }
    name = normalizeDNSName(r.cname);
  }
  return std::nullopt;
}

std::string zoneRelativeName(std::string_view name, std::string_view domain) {
  if (name == domain) return "@";
  if (name.size() > domain.size() + 1 && name.ends_with(domain) &&
      name[name.size() - domain.size() - 1] == '.') {
    return std::string(name.substr(0, name.size() - domain.size() - 1));
  }
  return std::string(name);
}

// The first fitting record in list order wins, so a CNAME listed before an A record of the same
// name is the one returned. The pointer aims into `records` and is valid only while that vector
// lives unchanged.
const dnsZoneRecord* findZoneRecord(const std::vector<dnsZoneRecord>& records, std::string_view rel,
                                    uint16_t qtype) {
  std::string_view want;
  if (qtype == kTypeA) {
    want = "A";
  } else if (qtype == kTypeAAAA) {
    want = "AAAA";
  } else {
    return nullptr;
  }
  for (const auto& r : records) {
    if (!base::EqualFoldASCII(r.name, base::ToLowerASCII(rel))) continue;
    if (r.rtype == want || r.rtype == "CNAME") return &r;
  }
  return nullptr;
}

namespace {

// "*." followed by labels i.. of `rel`, for i from 1: the closest enclosing wildcard first.
std::vector<std::string> WildcardNames(std::string_view rel) {
  std::vector<std::string> out;
  // For a.b.c this yields *.b.c and then *.c.
  for (size_t dot = rel.find('.'); dot != std::string_view::npos; dot = rel.find('.', dot + 1)) {
    out.push_back("*." + std::string(rel.substr(dot + 1)));
  }
  return out;
}

}  // namespace

// Ignores the record type, which is what lets callers answer an existing name of another type with
// an empty NOERROR instead of NXDOMAIN.
bool zoneNameExists(const std::vector<dnsZoneRecord>& records, std::string_view rel) {
  std::string lower = base::ToLowerASCII(rel);
  return std::any_of(records.begin(), records.end(),
                     [&](const dnsZoneRecord& r) { return base::EqualFoldASCII(r.name, lower); });
}

bool zoneWildcardExists(const std::vector<dnsZoneRecord>& records, std::string_view rel) {
  for (const auto& w : WildcardNames(rel)) {
    if (zoneNameExists(records, w)) return true;
  }
  return false;
}

// Tries the exact name, then the wildcards. The result has `found` with a cname or an address,
// `found` alone when the name exists without the asked type, or `nxdomain`. Both flags stay false
// when the exact record's content is not an address of the asked family; buildZoneResponse answers
// that with an empty NOERROR.
ZoneLookup lookupZoneRecord(const dnsZoneEntry& zone, std::string_view name, uint16_t qtype) {
  ZoneLookup out;
  std::string rel = zoneRelativeName(name, zone.domain);
  if (const dnsZoneRecord* r = findZoneRecord(zone.records, rel, qtype)) {
    if (r->rtype == "CNAME") {
      out.cname = r->content;
      out.cname_ttl = r->ttl;
      out.found = true;
      return out;
    }
    auto addr = AddressFor(*r, qtype);
    if (!addr) return out;  // an empty answer
    out.addr = addr;
    out.ttl = r->ttl;
    out.found = true;
    return out;
  }
  for (const auto& w : WildcardNames(rel)) {
    const dnsZoneRecord* r = findZoneRecord(zone.records, w, qtype);
    if (!r) continue;
    if (r->rtype == "CNAME") {
      out.cname = r->content;
      out.cname_ttl = r->ttl;
      out.found = true;
      return out;
    }
    auto addr = AddressFor(*r, qtype);
    // An unusable wildcard record is passed over for the next wider one, whereas an unusable exact
    // record ends the search above.
    if (!addr) continue;
    out.addr = addr;
    out.ttl = r->ttl;
    out.found = true;
    return out;
  }
  if (zoneNameExists(zone.records, rel) || zoneWildcardExists(zone.records, rel)) {
    out.found = true;
    return out;
  }
  out.nxdomain = true;
  return out;
}

Result<std::string> buildZoneResponseWithCNAME(
    const DNSHeader& h, const DNSQuestion& q, std::string_view target, uint32_t target_ttl,
    const std::optional<std::pair<base::IPAddr, uint32_t>>& chained, uint32_t mesh_ttl) {
  DNSReplyBuilder b(h, kRcodeNoError);
  if (auto r = b.Question(q); !r) return std::unexpected(r.error());
  std::string data = normalizeDNSName(target) + ".";
  // A target too long for a DNS name gives a NOERROR reply holding just the question.
  if (data.size() > 255) return std::move(b).Finish();
  if (auto r = b.AnswerCNAME(q.name, target_ttl == 0 ? mesh_ttl : target_ttl, data); !r)
    return std::unexpected(r.error());
  // The address is attached to the first CNAME target even when the chain went through more names,
  // so intermediate names do not show up in the reply.
  if (chained && (q.type == kTypeA || q.type == kTypeAAAA)) {
    uint32_t ttl = chained->second == 0 ? mesh_ttl : chained->second;
    if (auto r = appendZoneAddressAnswer(b, data, q.type, chained->first, ttl); !r)
      return std::unexpected(r.error());
  }
  return std::move(b).Finish();
}

Result<std::string> buildZoneResponse(const DNSHeader& h, const DNSQuestion& q,
                                      const dnsZoneEntry& zone, const magicDNSState& state,
                                      uint32_t mesh_ttl) {
  std::string name = normalizeDNSName(q.name);
  // Zone data exists for class IN alone; a query of another class is refused even though the name
  // lies in the zone.
  if (q.cls != kClassIN) return buildDNSResponse(h, q, kRcodeRefused, std::nullopt, 0);
  if (q.type == kTypeA || q.type == kTypeAAAA) {
    ZoneLookup r = lookupZoneRecord(zone, name, q.type);
    if (r.nxdomain) return buildDNSResponse(h, q, kRcodeNXDomain, std::nullopt, 0);
    if (r.found && !r.cname.empty()) {
      auto chained = state.resolveZoneCNAME(r.cname, q.type);
      return buildZoneResponseWithCNAME(h, q, r.cname, r.cname_ttl, chained, mesh_ttl);
    }
    if (r.found && r.addr) {
      return buildDNSResponse(h, q, kRcodeNoError, r.addr, r.ttl == 0 ? mesh_ttl : r.ttl);
    }
    return buildDNSResponse(h, q, kRcodeNoError, std::nullopt, 0);
  }
  // Types other than A and AAAA carry no data here, so the reply only tells whether the name
  // exists. It is settled locally and not forwarded.
  std::string rel = zoneRelativeName(name, zone.domain);
  if (zoneNameExists(zone.records, rel) || zoneWildcardExists(zone.records, rel)) {
    return buildDNSResponse(h, q, kRcodeNoError, std::nullopt, 0);
  }
  return buildDNSResponse(h, q, kRcodeNXDomain, std::nullopt, 0);
}

Result<std::string> buildMagicDNSResponse(const DNSHeader& h, const DNSQuestion& q,
                                          const magicDNSState& state, std::string_view mesh_domain,
                                          uint32_t mesh_ttl) {
  std::string name = normalizeDNSName(q.name);
  if (!matchesDNSDomain(name, mesh_domain) || q.cls != kClassIN) {
    return buildDNSResponse(h, q, kRcodeRefused, std::nullopt, 0);
  }
  auto record = state.lookup(name);
  // A mesh name without a record ends in NXDOMAIN here, while a known peer lacking the asked type
  // gets an empty NOERROR below.
  if (!record) return buildDNSResponse(h, q, kRcodeNXDomain, std::nullopt, 0);
  std::optional<base::IPAddr> addr;
  if (q.type == kTypeA) {
    addr = record->A;
  } else if (q.type == kTypeAAAA) {
    addr = record->AAAA;
  }
  if (addr) return buildDNSResponse(h, q, kRcodeNoError, addr, mesh_ttl);
  return buildDNSResponse(h, q, kRcodeNoError, std::nullopt, 0);
}

Result<std::string> buildMagicDNSResponse(std::span<const uint8_t> query,
                                          const magicDNSState& state, std::string_view mesh_domain,
                                          uint32_t mesh_ttl) {
  auto h = ParseDNSHeader(query);
  if (!h) return std::unexpected(h.error());
  auto q = ParseFirstQuestion(query);
  if (!q) return std::unexpected(q.error());
  return buildMagicDNSResponse(*h, *q, state, mesh_domain, mesh_ttl);
}

dnsResolution magicDNSState::resolveDNSQuery(std::span<const uint8_t> query,
                                             std::string_view mesh_domain, uint32_t mesh_ttl,
                                             const std::vector<std::string>& upstreams,
                                             bool source_allowed) const {
  dnsResolution refused;
  auto h = ParseDNSHeader(query);
  if (!h) return refused;
  // Tested before the source check, so a stray reply is dropped and not refused, whoever sent it.
  if (h->response()) return {dnsResolveDrop, {}, {}};
  if (!source_allowed) return refused;
  // Decided before the question is parsed, since other opcodes need not carry an ordinary
  // question.
  if (h->opcode() != 0) {
    auto reply = buildDNSResponseNotImplemented(query);
    if (!reply) return refused;
    return {dnsResolveLocal, std::move(*reply), {}};
  }
  auto q = ParseFirstQuestion(query);
  if (!q) return refused;
  std::string name = normalizeDNSName(q->name);
  // The mesh domain comes first, so a synced zone or forwarder under it cannot take over peer
  // names. An empty name skips this branch and matches no zone or forwarder, leaving the static
  // upstreams.
  if (!name.empty() && !mesh_domain.empty() && matchesDNSDomain(name, mesh_domain)) {
    auto reply = buildMagicDNSResponse(*h, *q, *this, mesh_domain, mesh_ttl);
    if (!reply) return refused;
    return {dnsResolveLocal, std::move(*reply), {}};
  }
  if (auto zone = matchZone(name)) {
    auto reply = buildZoneResponse(*h, *q, *zone, *this, mesh_ttl);
    if (!reply) return refused;
    return {dnsResolveLocal, std::move(*reply), {}};
  }
  if (auto fwd = matchForwarder(name)) {
    return {dnsResolveForward, {}, fwd->targets};
  }
  if (!upstreams.empty()) return {dnsResolveForward, {}, upstreams};
  return refused;
}

// Peers with no name, a name outside a non-empty mesh domain, or no parsable address are left out.
// If two peers share a normalised name, the later one in the list replaces the earlier.
MagicDNSRecords magicDNSRecordsFromPeers(const std::vector<control::PeerStatus>& peers,
                                         std::string_view mesh_domain) {
  MagicDNSRecords out;
  for (const auto& p : peers) {
    std::string key = normalizeDNSName(p.dns_name);
    if (key.empty()) continue;
    if (!mesh_domain.empty() && !matchesDNSDomain(key, mesh_domain)) continue;
    magicDNSRecord rec;
    rec.A = core::ParseMeshIP(p.mesh_ip);
    rec.AAAA = core::ParseMeshIPv6(p.mesh_ipv6);
    if (!rec.A && !rec.AAAA) continue;
    out[key] = rec;
  }
  return out;
}

// Order is ignored: {a, b} and {b, a} compare equal.
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& s : b) {
    if (std::find(a.begin(), a.end(), s) == a.end()) return false;
  }
  return true;
}

}  // namespace tavelo::dns
