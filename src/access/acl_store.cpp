#include "access/acl_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/comma_list.h"
#include "base/net/packet_headers.h"
#include "base/text.h"
#include "core/mesh_addressing.h"

namespace tavelo::access {

namespace {

constexpr uint8_t kICMP = 1;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint8_t kICMPv6 = 58;
constexpr size_t kMaxNamedPolicies = 20;  // keeps the unreadable-entries log line short

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }
std::string TrimLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// 1..65535, decimal.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (!base::IsASCIIDigits(s) || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

bool KnownProtocol(std::string_view p) {
  return p.empty() || p == "any" || p == "tcp" || p == "udp" || p == "icmp" || p == "icmpv6";
}

// The packet classes the index keeps apart: a rule's protocol decides which of them it can
// match at all, so only TCP and UDP rules still test ports.
enum Class { kClassTCP, kClassUDP, kClassICMP, kClassICMPv6, kClassOther, kClasses };

Class ClassOf(uint8_t proto) {
  switch (proto) {
    case kTCP:
      return kClassTCP;
    case kUDP:
      return kClassUDP;
    case kICMP:
      return kClassICMP;
    case kICMPv6:
      return kClassICMPv6;
    default:
      return kClassOther;
  }
}

bool RuleInClass(std::string_view p, Class c) {
  if (p == "any") return true;
  switch (c) {
    case kClassTCP:
      return p.empty() || p == "tcp";
    case kClassUDP:
      return p.empty() || p == "udp";
    case kClassICMP:
      return p.empty() || p == "icmp";
    case kClassICMPv6:
      return p.empty() || p == "icmp" || p == "icmpv6";
    default:
      return false;
  }
}

// A masked address as a hash key; the family is kept by the group the key lives in.
struct AddrKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const AddrKey&) const = default;
};
struct AddrKeyHash {
  size_t operator()(const AddrKey& k) const {
    uint64_t h = k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return size_t(h);
  }
};

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

uint64_t MaskHigh(uint64_t v, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return v;
  return v & ~(~uint64_t(0) >> bits);
}

// `addr` (unmapped) masked to `bits`.
AddrKey KeyOf(const base::IPAddr& addr, int bits) {
  const auto& b = addr.bytes();
  if (addr.Is4()) {
    uint64_t v = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
    return {0, bits <= 0 ? 0 : (v >> (32 - bits)) << (32 - bits)};
  }
  return {MaskHigh(Load64(b.data()), bits), MaskHigh(Load64(b.data() + 8), bits - 64)};
}

// One side of a rule as the index tests it: a family, a prefix length and the masked
// address, without touching the compiled rule.
struct FastSide {
  enum Kind : uint8_t { any, v4, v6, none } kind = any;
  int bits = 0;
  AddrKey key;
};
struct FastRule {
  FastSide src, dst;
  bool allPorts = true;  // no port list: TCP and UDP need no port test
};

// Rules naming more ports than this stay in the port-less lists.
constexpr uint32_t kMaxIndexedPorts = 64;

uint32_t PortCount(const portList& ports) {
  uint32_t n = 0;
  for (const auto& r : ports.ranges) n += uint32_t(r.end - r.start) + 1;
  return n;
}

// What of a rule is still to be tested once its bucket is found: the side its bucket is keyed
// on matches by the key itself, so most entries need no address test at all.
enum Tests : uint8_t { kTestSource = 1, kTestDestination = 2, kTestPorts = 4 };

// One rule in a bucket's list, eight bytes, so a bucket's candidates share a cache line; the
// rare entry with a test left reads the rule's compact form apart.
struct Entry {
  uint32_t rule = 0;
  uint16_t port = 0;  // in a port list: the port it is filed under
  uint8_t tests = 0;  // Tests
};

// A slice of the class's entry array.
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
};

// The rules of one key, each list ascending by rule; non-allowing rules apart from allowing
// ones, since any matching non-allow decides. TCP and UDP rules that name a few ports are
// filed under each port instead (ascending by port, then rule), so a packet only meets the
// rules for its own port.
struct Bucket {
  Span denies, allows, portDenies, portAllows;
};

// A bucket while the index is built.
struct BuildBucket {
  std::vector<Entry> denies, allows, portDenies, portAllows;
};

// An open-addressed table (masked address -> bucket), since a node-based map costs a cache
// miss per hop at ten thousand rules. Slots hold only the key and the bucket's place, so a
// probe over a large table stays in few cache lines; the buckets sit apart, one per key.
struct PrefixGroup {
  static constexpr uint32_t kEmpty = UINT32_MAX;
  bool onSource = false;
  bool v4 = false;
  int bits = 0;
  struct Slot {
    AddrKey key;
    uint32_t bucket = kEmpty;  // index into buckets
  };
  std::vector<Slot> slots;  // size a power of two, at most half full
  std::vector<Bucket> buckets;

  const Bucket* Find(const AddrKey& key) const {
    const size_t mask = slots.size() - 1;
    for (size_t i = AddrKeyHash{}(key)&mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.bucket == kEmpty) return nullptr;
      if (s.key == key) return &buckets[s.bucket];
    }
  }
};

// A packet address in the form the fast sides compare against.
struct PacketAddr {
  bool v4 = false;
  AddrKey full;
};

AddrKey Mask(const AddrKey& full, bool v4, int bits) {
  if (v4) return {0, bits <= 0 ? 0 : (full.lo >> (32 - bits)) << (32 - bits)};
  return {MaskHigh(full.hi, bits), MaskHigh(full.lo, bits - 64)};
}

bool SideMatch(const FastSide& side, const PacketAddr& a) {
  switch (side.kind) {
    case FastSide::any:
      return true;
    case FastSide::v4:
      return a.v4 && Mask(a.full, true, side.bits) == side.key;
    case FastSide::v6:
      return !a.v4 && Mask(a.full, false, side.bits) == side.key;
    default:
      return false;
  }
}

FastSide FastSideOf(const addrMatcher& m) {
  FastSide f;
  switch (m.kind) {
    case addrMatcher::Kind::any:
      break;
    case addrMatcher::Kind::ip:
      f.kind = m.ip.Is4() ? FastSide::v4 : FastSide::v6;
      f.bits = m.ip.BitLen();
      f.key = KeyOf(m.ip, f.bits);
      break;
    case addrMatcher::Kind::cidr:
      f.kind = m.cidr.addr().Is4() ? FastSide::v4 : FastSide::v6;
      f.bits = m.cidr.bits();
      f.key = KeyOf(m.cidr.addr(), f.bits);
      break;
    case addrMatcher::Kind::raw:
      f.kind = FastSide::none;
      break;
  }
  return f;
}

struct ClassIndex {
  std::vector<PrefixGroup> groups;
  Bucket unkeyed;              // rules with no address on either side
  std::vector<Entry> entries;  // every bucket's lists, back to back
};

// How narrowly a matcher selects addresses: the prefix length, -1 for any, -2 for none.
int Specificity(const addrMatcher& m) {
  switch (m.kind) {
    case addrMatcher::Kind::any:
      return -1;
    case addrMatcher::Kind::ip:
      return m.ip.BitLen();
    case addrMatcher::Kind::cidr:
      return m.cidr.bits();
    case addrMatcher::Kind::raw:
      return -2;
  }
  return -2;
}

struct LANRouteEntry {
  control::LANRoute route;
  base::IPAddr destination;  // 4-byte
  std::string routerPeerID;  // trimmed
  std::string protocol;      // trimmed, lower case
  portList ports;
  std::vector<base::IPPrefix> meshSources;
};

bool PortsMatchFor(const std::string& protocol, const portList& ports, uint8_t proto,
                   uint16_t port) {
  if (protocol.empty() || protocol == "any") return true;
  std::string_view name = base::protocolName(proto);
  if (protocol != name && !(protocol == "icmp" && name == "icmpv6")) return false;
  if (name == "icmp" || name == "icmpv6") return true;
  if (name == "tcp" || name == "udp") return portAllowed(ports, port);
  return false;
}

bool InPrefixes(const base::IPAddr& addr, const std::vector<base::IPPrefix>& prefixes) {
  const base::IPAddr a = addr.Unmap();
  for (const auto& p : prefixes)
    if (p.Contains(a)) return true;
  return false;
}

// Both addresses IPv4 (either form); unmapped into `s` and `d`.
bool BothIPv4(const base::IPAddr& src, const base::IPAddr& dst, base::IPAddr& s, base::IPAddr& d) {
  s = src.Unmap();
  d = dst.Unmap();
  return s.Is4() && d.Is4();
}

// What decides whether a payload changes the store, apart from its date.
std::string Fingerprint(const control::ACLSyncResponse& payload) {
  control::ACLSyncResponse copy = payload;
  copy.updated_at = control::kZeroTime;
  copy.allowed_peers.clear();  // not read by the agent
  return control::ToJson(copy);
}

std::atomic<uint64_t> nextStoreID{1};

}  // namespace

struct aclIndex {
  std::array<ClassIndex, kClasses> classes;
  std::vector<FastRule> fast;  // rule -> its compact tests, for entries with tests left
};

struct aclStore::Snapshot {
  bool synced = false;
  bool openMesh = false;
  control::Time updated = control::kZeroTime;
  std::string fingerprint;
  std::vector<compiledACLRule> rules;
  aclIndex index;
  std::vector<control::LANRoute> lanRoutes;
  std::vector<LANRouteEntry> lanEntries;  // lanRoutes, parsed
  // IPv4 destination -> indices into lanEntries, ascending. Every site-gateway check asks for
  // one destination (or source) address, so only the routes of that address are scanned, in
  // stored order, and the first that meets the rest of the conditions wins as before.
  std::unordered_map<uint32_t, std::vector<uint32_t>> lanByAddress;

  std::span<const uint32_t> LANRoutesOf(const base::IPAddr& v4) const {
    auto it = lanByAddress.find(V4Key(v4));
    if (it == lanByAddress.end()) return {};
    return it->second;
  }
  static uint32_t V4Key(const base::IPAddr& v4) {
    const auto a = v4.As4();
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  }
};

// ---- small operations -------------------------------------------------------------------

portList parsePortRanges(std::string_view text) {
  portList out;
  text = base::TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view item : base::Split(text, ',')) {
    item = base::TrimSpace(item);
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (auto p = ParsePort(item)) {
        out.ranges.push_back({*p, *p});
      } else {
        ++out.skipped;
      }
      continue;
    }
    auto a = ParsePort(base::TrimSpace(item.substr(0, dash)));
    auto b = ParsePort(base::TrimSpace(item.substr(dash + 1)));
    if (!a || !b) {
      ++out.skipped;
      continue;
    }
    out.ranges.push_back({std::min(*a, *b), std::max(*a, *b)});
  }
  // Text with no port in it (",,," or only bad items) matches none, never every port.
  out.unreadable = out.ranges.empty();
  return out;
}

bool portAllowed(const portList& ports, uint16_t port) {
  if (ports.unreadable) return false;
  if (ports.ranges.empty()) return true;
  for (const auto& r : ports.ranges)
    if (port >= r.start && port <= r.end) return true;
  return false;
}

addrMatcher newAddrMatcher(std::string_view text) {
  addrMatcher m;
  text = base::TrimSpace(text);
  if (text.empty() || base::EqualFoldASCII(text, "any")) return m;
  if (text.find('/') != std::string_view::npos) {
    if (auto p = base::IPPrefix::Parse(text)) {
      m.kind = addrMatcher::Kind::cidr;
      m.cidr = *p;
      return m;
    }
  }
  if (auto ip = base::IPAddr::Parse(text)) {
    m.kind = addrMatcher::Kind::ip;
    m.ip = ip->Unmap();
    return m;
  }
  m.kind = addrMatcher::Kind::raw;
  m.raw = std::string(text);
  return m;
}

bool addrMatcher::Match(const base::IPAddr& addr) const {
  if (kind == Kind::any) return true;
  if (!addr.valid()) return false;
  switch (kind) {
    case Kind::cidr:
      return cidr.Contains(addr.Unmap());
    case Kind::ip:
      return ip == addr.Unmap();
    default:
      // The standard text of an address is never a text that failed to parse.
      return false;
  }
}

bool compiledACLRule::Matches(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto,
                              uint16_t port) const {
  if (!source.Match(src) || !destination.Match(dst)) return false;
  const std::string_view name = base::protocolName(proto);
  if (!protocol.empty() && protocol != "any" && protocol != name) {
    if (!(protocol == "icmp" && name == "icmpv6")) return false;
  }
  if (name == "icmp" || name == "icmpv6") return true;
  if (name == "tcp" || name == "udp") return portAllowed(ports, port);
  return protocol == "any";
}

std::string buildACLContextID(std::vector<std::string> source_groups,
                              std::vector<std::string> destination_groups) {
  std::sort(source_groups.begin(), source_groups.end());
  std::sort(destination_groups.begin(), destination_groups.end());
  return JoinComma(source_groups) + "->" + JoinComma(destination_groups);
}

std::string_view mapOpenMeshAction(bool open_mesh) { return open_mesh ? "allow" : "deny"; }

compiledACLRule compileRule(const control::ACLRule& rule) {
  compiledACLRule c;
  c.protocol = TrimLower(rule.protocol);
  c.action = TrimLower(rule.action);
  c.source = newAddrMatcher(rule.source);
  c.destination = newAddrMatcher(rule.destination);
  c.ports = parsePortRanges(rule.ports);
  c.policyID = Trim(rule.id);
  c.contextID = buildACLContextID(rule.source_groups.value_or(std::vector<std::string>{}),
                                  rule.destination_groups.value_or(std::vector<std::string>{}));
  return c;
}

namespace {

compiledACLRule CompilePeerRule(const control::PeerFirewallRule& rule) {
  compiledACLRule c;
  const std::string direction = TrimLower(rule.direction);
  if (direction == "in" || direction == "inbound") {
    c.source = newAddrMatcher(rule.peer_ip);
  } else {
    c.destination = newAddrMatcher(rule.peer_ip);
  }
  // Not trimmed: an action with a blank around it must not allow.
  c.protocol = Lower(rule.protocol);
  c.action = Lower(rule.action);
  c.ports = parsePortRanges(rule.ports);
  c.policyID = Trim(rule.policy_id);
  c.contextID = buildACLContextID(rule.source_group_ids, rule.destination_group_ids);
  return c;
}

compiledACLRule CompileLANRouteRule(const control::LANRoute& route) {
  compiledACLRule c;
  c.destination = newAddrMatcher(route.destination);
  c.protocol = Lower(route.protocol);
  c.ports = parsePortRanges(JoinComma(route.ports));
  c.action = "allow";
  c.policyID = Trim(route.policy_id);
  c.contextID = buildACLContextID(route.source_group_ids, {"resource:" + route.resource_id});
  return c;
}

void Note(aclCompileIssues* issues, const compiledACLRule& rule) {
  if (!issues) return;
  int found = 0;
  for (const addrMatcher* m : {&rule.source, &rule.destination}) {
    if (m->kind == addrMatcher::Kind::raw) {
      ++issues->addresses;
      ++found;
    }
  }
  if (!KnownProtocol(rule.protocol)) {
    ++issues->protocols;
    ++found;
  }
  issues->ports += rule.ports.skipped;
  found += rule.ports.skipped;
  if (found == 0) return;
  const std::string name = rule.policyID.empty() ? "(no id)" : rule.policyID;
  if (issues->policies.size() < kMaxNamedPolicies &&
      std::find(issues->policies.begin(), issues->policies.end(), name) == issues->policies.end())
    issues->policies.push_back(name);
}

// Appends a built bucket's lists to the class's entry array.
Bucket Flatten(BuildBucket& b, std::vector<Entry>& entries) {
  auto put = [&](std::vector<Entry>& list) {
    Span span{uint32_t(entries.size()), 0};
    entries.insert(entries.end(), list.begin(), list.end());
    span.end = uint32_t(entries.size());
    return span;
  };
  for (auto* list : {&b.portDenies, &b.portAllows}) {
    std::sort(list->begin(), list->end(), [](const Entry& x, const Entry& y) {
      return std::pair(x.port, x.rule) < std::pair(y.port, y.rule);
    });
    list->erase(std::unique(list->begin(), list->end(),
                            [](const Entry& x, const Entry& y) {
                              return x.port == y.port && x.rule == y.rule;
                            }),
                list->end());
  }
  return Bucket{put(b.denies), put(b.allows), put(b.portDenies), put(b.portAllows)};
}

aclIndex BuildIndex(const std::vector<compiledACLRule>& rules) {
  aclIndex index;
  std::vector<FastRule> fast;
  fast.reserve(rules.size());
  for (const auto& r : rules)
    fast.push_back(FastRule{FastSideOf(r.source), FastSideOf(r.destination),
                            r.ports.ranges.empty() && !r.ports.unreadable});
  for (int c = 0; c < kClasses; ++c) {
    ClassIndex& ci = index.classes[c];
    const bool portClass = c == kClassTCP || c == kClassUDP;
    BuildBucket unkeyed;
    std::vector<std::unordered_map<AddrKey, BuildBucket, AddrKeyHash>> building;
    for (uint32_t i = 0; i < rules.size(); ++i) {
      const compiledACLRule& r = rules[i];
      if (!RuleInClass(r.protocol, Class(c))) continue;
      if (portClass && r.ports.unreadable) continue;  // matches no port
      const int s = Specificity(r.source);
      const int d = Specificity(r.destination);
      if (s == -2 || d == -2) continue;  // an unreadable address matches nothing
      BuildBucket* bucket = &unkeyed;
      uint8_t tests = fast[i].allPorts ? 0 : kTestPorts;
      if (s >= 0 || d >= 0) {
        const bool onSource = s >= d;
        if (onSource && d >= 0) tests |= kTestDestination;
        if (!onSource && s >= 0) tests |= kTestSource;
        const addrMatcher& m = onSource ? r.source : r.destination;
        const base::IPAddr& addr = m.kind == addrMatcher::Kind::ip ? m.ip : m.cidr.addr();
        const int bits = onSource ? s : d;
        auto g = std::find_if(ci.groups.begin(), ci.groups.end(), [&](const PrefixGroup& pg) {
          return pg.onSource == onSource && pg.v4 == addr.Is4() && pg.bits == bits;
        });
        if (g == ci.groups.end()) {
          ci.groups.push_back(PrefixGroup{onSource, addr.Is4(), bits, {}});
          building.emplace_back();
          g = ci.groups.end() - 1;
        }
        bucket = &building[size_t(g - ci.groups.begin())][KeyOf(addr, bits)];
      }
      const bool allow = r.action == "allow";
      if (portClass && !r.ports.ranges.empty() && PortCount(r.ports) <= kMaxIndexedPorts) {
        auto& list = allow ? bucket->portAllows : bucket->portDenies;
        for (const auto& range : r.ports.ranges)
          for (uint32_t port = range.start; port <= range.end; ++port)
            list.push_back(Entry{i, uint16_t(port), uint8_t(tests & ~kTestPorts)});
      } else {
        (allow ? bucket->allows : bucket->denies).push_back(Entry{i, 0, tests});
      }
    }
    ci.unkeyed = Flatten(unkeyed, ci.entries);
    for (size_t gi = 0; gi < ci.groups.size(); ++gi) {
      PrefixGroup& g = ci.groups[gi];
      size_t size = 16;
      while (size < building[gi].size() * 2) size *= 2;
      g.slots.resize(size);
      g.buckets.reserve(building[gi].size());
      for (auto& [key, bucket] : building[gi]) {
        size_t i = AddrKeyHash{}(key) & (size - 1);
        while (g.slots[i].bucket != PrefixGroup::kEmpty) i = (i + 1) & (size - 1);
        g.slots[i] = PrefixGroup::Slot{key, uint32_t(g.buckets.size())};
        g.buckets.push_back(Flatten(bucket, ci.entries));
      }
    }
    // Most specific groups first: they tend to hold the deciding rule.
    std::sort(ci.groups.begin(), ci.groups.end(),
              [](const PrefixGroup& a, const PrefixGroup& b) { return a.bits > b.bits; });
  }
  index.fast = std::move(fast);
  return index;
}

aclDecision DecisionOf(const compiledACLRule& r) {
  return aclDecision{r.action == "allow", r.policyID, r.contextID, r.action, true};
}

// Denied by no rule. Built member by member: `return {}` zero-fills the whole decision
// first, which costs more than the verdict's own work on the common path.
aclDecision NoMatch() {
  aclDecision d;
  return d;
}

aclDecision UnsyncedVerdict() { return aclDecision{false, "", "", "deny", false}; }
aclDecision OpenMeshVerdict(bool open) {
  return aclDecision{open, "", "", std::string(mapOpenMeshAction(open)), false};
}

}  // namespace

std::vector<compiledACLRule> compileRules(const control::ACLSyncResponse& payload,
                                          const std::vector<control::LANRoute>& normalized,
                                          aclCompileIssues* issues) {
  std::vector<compiledACLRule> rules;
  rules.reserve(payload.rules.size() + payload.peer_rules.size() + normalized.size());
  for (const auto& r : payload.rules) {
    if (!r.enabled) continue;  // a disabled rule is not in force
    rules.push_back(compileRule(r));
    Note(issues, rules.back());
  }
  for (const auto& r : payload.peer_rules) {
    rules.push_back(CompilePeerRule(r));
    Note(issues, rules.back());
  }
  for (const auto& r : normalized) {
    rules.push_back(CompileLANRouteRule(r));
    Note(issues, rules.back());
  }
  return rules;
}

aclDecision referenceEvaluate(std::span<const compiledACLRule> rules, bool synced, bool open_mesh,
                              const base::ParsedPacket& packet) {
  if (!synced) return UnsyncedVerdict();
  if (rules.empty()) return OpenMeshVerdict(open_mesh);
  if (!packet.hasSummary) return {};
  std::optional<aclDecision> firstAllow;
  for (const auto& r : rules) {
    if (!r.Matches(packet.src, packet.dst, packet.proto, packet.dstPort)) continue;
    aclDecision d = DecisionOf(r);
    if (!d.Allowed) return d;
    if (!firstAllow) firstAllow = std::move(d);
  }
  return firstAllow.value_or(aclDecision{});
}

// ---- LAN routes ---------------------------------------------------------------------------

std::vector<std::string> dedupeStringSlice(const std::vector<std::string>& items) {
  std::vector<std::string> out = base::DedupeStrings(base::normalizeList(items));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<control::LANRoute> normalizeLANRoutes(const std::vector<control::LANRoute>& routes) {
  std::vector<control::LANRoute> out;
  std::set<std::string> seen;
  for (const auto& in : routes) {
    auto dest = base::IPAddr::Parse(base::TrimSpace(in.destination));
    auto peer = base::IPAddr::Parse(base::TrimSpace(in.router_peer_ip));
    if (!dest || !dest->Unmap().Is4() || !peer || !peer->Unmap().Is4() || !core::IsMeshIP(*peer))
      continue;
    control::LANRoute r;
    r.resource_id = Trim(in.resource_id);
    r.router_gateway_id = Trim(in.router_gateway_id);
    r.router_peer_id = Trim(in.router_peer_id);
    r.router_peer_ip = peer->Unmap().ToString();
    r.destination = dest->Unmap().ToString();
    r.protocol = TrimLower(in.protocol);
    r.policy_id = Trim(in.policy_id);
    r.source_group_ids = dedupeStringSlice(in.source_group_ids);
    r.mesh_source_cidrs = dedupeStringSlice(in.mesh_source_cidrs);
    r.ports = dedupeStringSlice(in.ports);
    if (r.resource_id.empty() || r.router_peer_id.empty() || r.router_peer_ip.empty() ||
        r.protocol.empty())
      continue;
    std::string key = r.resource_id + "|" + r.router_gateway_id + "|" + r.router_peer_id + "|" +
                      r.router_peer_ip + "|" + r.destination + "|" + r.protocol + "|" +
                      JoinComma(r.ports) + "|" + r.policy_id;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<control::LANRoute> kernelLANRoutesForPeer(const std::vector<control::LANRoute>& routes,
                                                      std::string_view local_node_id) {
  const std::string_view local = base::TrimSpace(local_node_id);
  std::vector<control::LANRoute> out;
  for (auto& r : normalizeLANRoutes(routes)) {
    const std::string_view peer = base::TrimSpace(r.router_peer_id);
    if (!peer.empty() && peer != local) out.push_back(std::move(r));
  }
  return out;
}

bool lanRouteMatchesProtocol(const control::LANRoute& route, uint8_t proto, uint16_t port) {
  return PortsMatchFor(TrimLower(route.protocol), parsePortRanges(JoinComma(route.ports)), proto,
                       port);
}

bool ipInCIDRStrings(const base::IPAddr& addr, const std::vector<std::string>& cidrs) {
  std::vector<base::IPPrefix> prefixes;
  for (const auto& c : cidrs)
    if (auto p = base::IPPrefix::Parse(base::TrimSpace(c))) prefixes.push_back(*p);
  return InPrefixes(addr, prefixes);
}

// ---- the store ----------------------------------------------------------------------------

aclStore::aclStore() : id_(nextStoreID.fetch_add(1)) {
  snapshot_.store(std::make_shared<const Snapshot>());
}

aclStore::~aclStore() = default;

const aclStore::Snapshot& aclStore::Current() const {
  // Each reading thread keeps the snapshots it last used, so a verdict touches no shared
  // cache line but the generation counter until the writer swaps.
  struct Cached {
    uint64_t store = 0;
    uint64_t generation = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };
  thread_local std::array<Cached, 4> cache;
  thread_local unsigned nextSlot = 0;
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  for (auto& c : cache) {
    if (c.store != id_) continue;
    if (c.generation != gen) {
      c.snapshot = snapshot_.load();
      c.generation = gen;
    }
    return *c.snapshot;
  }
  Cached& c = cache[nextSlot++ % cache.size()];
  c = Cached{id_, gen, snapshot_.load()};
  return *c.snapshot;
}

bool aclStore::Update(const control::ACLSyncResponse& payload, aclCompileIssues* issues) {
  std::lock_guard lock(writeMu_);
  const std::shared_ptr<const Snapshot> current = snapshot_.load();
  std::string fingerprint = Fingerprint(payload);
  if (current->synced && payload.updated_at <= current->updated &&
      fingerprint == current->fingerprint)
    return false;

  auto next = std::make_shared<Snapshot>();
  next->synced = true;
  next->openMesh = payload.open_mesh;
  next->updated = payload.updated_at;
  next->fingerprint = std::move(fingerprint);
  next->lanRoutes = normalizeLANRoutes(payload.lan_routes);
  aclCompileIssues found;
  next->rules = compileRules(payload, next->lanRoutes, &found);
  next->index = BuildIndex(next->rules);
  for (const auto& r : next->lanRoutes) {
    LANRouteEntry e;
    e.route = r;
    e.destination = base::IPAddr::Parse(r.destination)->Unmap();
    e.routerPeerID = Trim(r.router_peer_id);
    e.protocol = TrimLower(r.protocol);
    e.ports = parsePortRanges(JoinComma(r.ports));
    for (const auto& c : r.mesh_source_cidrs)
      if (auto p = base::IPPrefix::Parse(base::TrimSpace(c))) e.meshSources.push_back(*p);
    next->lanByAddress[Snapshot::V4Key(e.destination)].push_back(uint32_t(next->lanEntries.size()));
    next->lanEntries.push_back(std::move(e));
  }
  snapshot_.store(std::move(next));
  generation_.fetch_add(1, std::memory_order_release);
  unreadableTotal_.fetch_add(uint64_t(found.total()));
  if (issues) *issues = std::move(found);
  return true;
}

aclDecision aclStore::Evaluate(const base::ParsedPacket& packet) const {
  const Snapshot& s = Current();
  if (!s.synced) return UnsyncedVerdict();
  if (s.rules.empty()) return OpenMeshVerdict(s.openMesh);
  if (!packet.hasSummary) return NoMatch();
  const base::IPAddr src = packet.src.Unmap();
  const base::IPAddr dst = packet.dst.Unmap();
  const PacketAddr srcKey{src.Is4(), KeyOf(src, src.BitLen())};
  const PacketAddr dstKey{dst.Is4(), KeyOf(dst, dst.BitLen())};
  const uint16_t port = packet.dstPort;
  const Class c = ClassOf(packet.proto);
  const bool portClass = c == kClassTCP || c == kClassUDP;
  const ClassIndex& ci = s.index.classes[c];
  const Entry* entries = ci.entries.data();

  // What the bucket left of the rule's tests: the side it is not keyed on, and outside the
  // port lists its ports; its protocol is settled by the class it was indexed in.
  auto matches = [&](const Entry& e) {
    if (e.tests == 0) return true;
    const FastRule& f = s.index.fast[e.rule];
    if ((e.tests & kTestSource) && !SideMatch(f.src, srcKey)) return false;
    if ((e.tests & kTestDestination) && !SideMatch(f.dst, dstKey)) return false;
    if (!(e.tests & kTestPorts) || !portClass) return true;
    return portAllowed(s.rules[e.rule].ports, port);
  };
  uint32_t bestDeny = UINT32_MAX;
  uint32_t bestAllow = UINT32_MAX;
  // Each list is ascending by rule, so its first match is its best, and a list stops at the
  // best found so far.
  auto first = [&](Span span, uint32_t& best) {
    for (const Entry* e = entries + span.begin; e != entries + span.end; ++e) {
      if (e->rule >= best) return;
      if (matches(*e)) {
        best = e->rule;
        return;
      }
    }
  };
  auto firstForPort = [&](Span span, uint32_t& best) {
    const Entry* e = std::lower_bound(entries + span.begin, entries + span.end, port,
                                      [](const Entry& x, uint16_t p) { return x.port < p; });
    for (; e != entries + span.end && e->port == port; ++e) {
      if (e->rule >= best) return;
      if (matches(*e)) {
        best = e->rule;
        return;
      }
    }
  };
  auto scan = [&](const Bucket& b) {
    first(b.denies, bestDeny);
    if (portClass) firstForPort(b.portDenies, bestDeny);
    if (bestDeny != UINT32_MAX) return;  // allows no longer matter
    first(b.allows, bestAllow);
    if (portClass) firstForPort(b.portAllows, bestAllow);
  };
  for (const PrefixGroup& g : ci.groups) {
    const PacketAddr& a = g.onSource ? srcKey : dstKey;
    if (a.v4 != g.v4) continue;
    if (const Bucket* b = g.Find(Mask(a.full, g.v4, g.bits))) scan(*b);
  }
  scan(ci.unkeyed);
  if (bestDeny != UINT32_MAX) return DecisionOf(s.rules[bestDeny]);
  if (bestAllow != UINT32_MAX) return DecisionOf(s.rules[bestAllow]);
  return NoMatch();
}

aclDecision aclStore::EvaluateReference(const base::ParsedPacket& packet) const {
  const Snapshot& s = Current();
  return referenceEvaluate(s.rules, s.synced, s.openMesh, packet);
}

bool aclStore::Synced() const { return Current().synced; }

std::vector<control::LANRoute> aclStore::LANRoutes() const { return Current().lanRoutes; }

std::optional<control::LANRoute> aclStore::SiteGatewayClientReturnAllowed(
    const base::IPAddr& src, const base::IPAddr& dst,
    std::span<const std::string> sender_mesh_ips) const {
  base::IPAddr s, d;
  if (!BothIPv4(src, dst, s, d) || !core::IsMeshIP(d)) return std::nullopt;
  const Snapshot& snap = Current();
  for (uint32_t i : snap.LANRoutesOf(s)) {
    const LANRouteEntry& e = snap.lanEntries[i];
    if (core::senderAddressesContain(sender_mesh_ips, e.route.router_peer_ip)) return e.route;
  }
  return std::nullopt;
}

std::optional<control::LANRoute> aclStore::SiteGatewayForwardAllowed(
    const base::IPAddr& src, const base::IPAddr& dst, uint8_t protocol, uint16_t dst_port,
    const std::string& local_node_id) const {
  base::IPAddr s, d;
  if (!BothIPv4(src, dst, s, d) || !core::IsMeshIP(s)) return std::nullopt;
  const std::string_view local = base::TrimSpace(local_node_id);
  const Snapshot& snap = Current();
  for (uint32_t i : snap.LANRoutesOf(d)) {
    const LANRouteEntry& e = snap.lanEntries[i];
    if (e.routerPeerID == local && PortsMatchFor(e.protocol, e.ports, protocol, dst_port) &&
        InPrefixes(s, e.meshSources))
      return e.route;
  }
  return std::nullopt;
}

std::optional<control::LANRoute> aclStore::SiteGatewayProviderReturnAllowed(
    const base::IPAddr& src, const base::IPAddr& dst, const std::string& local_node_id) const {
  base::IPAddr s, d;
  if (!BothIPv4(src, dst, s, d) || !core::IsMeshIP(d)) return std::nullopt;
  const std::string_view local = base::TrimSpace(local_node_id);
  const Snapshot& snap = Current();
  for (uint32_t i : snap.LANRoutesOf(s)) {
    const LANRouteEntry& e = snap.lanEntries[i];
    if (e.routerPeerID == local && InPrefixes(d, e.meshSources)) return e.route;
  }
  return std::nullopt;
}

std::optional<control::LANRoute> aclStore::SiteGatewayRouteForDestination(const base::IPAddr& dst,
                                                                          uint8_t protocol,
                                                                          uint16_t dst_port) const {
  const base::IPAddr d = dst.Unmap();
  if (!d.Is4()) return std::nullopt;
  const Snapshot& snap = Current();
  for (uint32_t i : snap.LANRoutesOf(d)) {
    const LANRouteEntry& e = snap.lanEntries[i];
    if (!base::TrimSpace(e.route.router_peer_ip).empty() &&
        PortsMatchFor(e.protocol, e.ports, protocol, dst_port))
      return e.route;
  }
  return std::nullopt;
}

}  // namespace tavelo::access
