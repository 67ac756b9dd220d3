/*
 * Filters IPv4 packets on one interface with an XDP program that is compiled with clang at
 * start-up. Controller::New compiles, loads and attaches the program and begins with a count of
 * zero. Sync then turns the rules into fixed-size entries through buildEntries, which uses
 * parseAddr and parsePortRanges, and writes them to one map and their count to another. When
 * building or writing entries fails, Sync sets the count back to zero. rules_ and meta_ are
 * descriptors borrowed from collection_, so map writes need it to be open.
 */
#include "access/xdp_acl_controller.h"

#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/bpf/bpf_loader.h"
#include "base/comma_list.h"
#include "base/file.h"
#include "base/net/ip_addr.h"
#include "base/process.h"
#include "base/text.h"

namespace tavelo::access::xdpacl {
namespace {

// The error code of kErrXDPUnavailable, kept through wrapping.
constexpr std::string_view kUnavailableCode = "xdp_acl_unavailable";

// libbpf's name for the processor the agent was built for.
#if defined(__x86_64__)
constexpr std::string_view kTargetArch = "x86";
#elif defined(__aarch64__)
constexpr std::string_view kTargetArch = "arm64";
#elif defined(__arm__)
constexpr std::string_view kTargetArch = "arm";
#else
constexpr std::string_view kTargetArch = "unknown";
#endif

std::unexpected<Error> unavailable(const std::string& what) {
  return std::unexpected(Error(fmt::format("{}: {}", kErrXDPUnavailable, what), kUnavailableCode));
}

aclRule Entry(uint32_t src, uint32_t src_mask, uint32_t dst, uint32_t dst_mask, uint8_t proto,
              uint8_t action, portRange ports) {
  aclRule e{};
  std::memcpy(e.SrcIP, &src, 4);
  std::memcpy(e.SrcMask, &src_mask, 4);
  std::memcpy(e.DstIP, &dst, 4);
  std::memcpy(e.DstMask, &dst_mask, 4);
  e.Proto = proto;
  e.Action = action;
  e.PortStart = ports.start;
  e.PortEnd = ports.end;
  return e;
}

// An IPv6 address or network; empty, "any" and text that does not parse are not.
bool addrSpecIsIPv6(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || base::EqualFoldASCII(text, "any")) return false;
  if (text.find('/') != std::string_view::npos) {
    auto p = base::IPPrefix::Parse(text);
    return p && !p->addr().Is4() && !p->addr().Is4In6();
  }
  auto ip = base::IPAddr::Parse(text);
  return ip && !ip->Is4() && !ip->Is4In6();
}

bool xdpACLRuleUsesIPv6(const control::ACLRule& r) {
  return addrSpecIsIPv6(r.source) || addrSpecIsIPv6(r.destination);
}

uint8_t parseProtocol(std::string_view p) {
  if (p == "tcp") return 6;
  if (p == "udp") return 17;
  if (p == "icmp") return 1;
  return 0;
}

// A decimal port 1..65535.
std::optional<uint16_t> PortNumber(std::string_view s) {
  s = base::TrimSpace(s);
  // Five characters at most keep v within 99999, so it cannot overflow; "00080" is port 80 but
  // "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

// The four bytes as they lie in an IPv4 header, read as a host integer: memory order kept.
uint32_t bytesAsStored(const uint8_t* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

}  // namespace

bool IsXDPUnavailable(const Error& e) { return e.is(kUnavailableCode); }

Result<std::pair<uint32_t, uint32_t>> parseAddr(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || base::EqualFoldASCII(text, "any")) return std::pair<uint32_t, uint32_t>{0, 0};
  if (text.find('/') == std::string_view::npos) {
    auto ip = base::IPAddr::Parse(text);
    if (!ip || !(ip->Is4() || ip->Is4In6())) return fail(fmt::format("invalid ip {}", text));
    auto v4 = ip->Unmap();
    return std::pair<uint32_t, uint32_t>{bytesAsStored(v4.bytes().data()), 0xffffffffu};
  }
  auto p = base::IPPrefix::Parse(text);
  if (!p || !p->addr().Is4()) return fail(fmt::format("invalid cidr {}", text));
  const int bits = p->bits();
  uint8_t mask[4] = {};
  for (int i = 0; i < 4; ++i) {
    int b = std::clamp(bits - i * 8, 0, 8);
    mask[i] = uint8_t(0xff00 >> b);
  }
  uint8_t addr[4];
  for (int i = 0; i < 4; ++i) addr[i] = p->addr().bytes()[i] & mask[i];
  return std::pair<uint32_t, uint32_t>{bytesAsStored(addr), bytesAsStored(mask)};
}

// Items keep their order, and one that does not parse is dropped without an error. Reversed bounds
// are swapped, so "80,9000-8000" gives {80,80} and {8000,9000}.
std::vector<portRange> parsePortRanges(std::string_view text) {
  std::vector<portRange> out;
  for (const std::string& item : base::ParseList(text)) {
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      if (auto n = PortNumber(item)) out.push_back({*n, *n});
      continue;
    }
    auto a = PortNumber(std::string_view(item).substr(0, dash));
    auto b = PortNumber(std::string_view(item).substr(dash + 1));
    if (a && b) out.push_back({std::min(*a, *b), std::max(*a, *b)});
  }
  return out;
}

// Rules in their order; `enabled` is not consulted. A rule is skipped for an action other
// than allow/deny/drop/block, a protocol other than any/tcp/udp/icmp, or an IPv6 side. An
// ICMP rule, or one without port ranges, gives one entry for every port; otherwise one entry
// per range.
Result<std::vector<aclRule>> buildEntries(std::span<const control::ACLRule> rules) {
  std::vector<aclRule> out;
  for (const auto& r : rules) {
    std::string action = base::ToLowerASCII(base::TrimSpace(r.action));
    uint8_t act = 0;
    if (action == "allow")
      act = 1;
    else if (action != "deny" && action != "drop" && action != "block")
      continue;
    std::string proto = base::ToLowerASCII(base::TrimSpace(r.protocol));
    if (!proto.empty() && proto != "any" && proto != "tcp" && proto != "udp" && proto != "icmp")
      continue;
    // Must precede parseAddr, which rejects IPv6: an error there ends the whole build, whereas
    // this drops just the one rule. Text that is no address at all passes this test and fails
    // there.
    if (xdpACLRuleUsesIPv6(r)) continue;
    auto src = parseAddr(r.source);
    if (!src) return fail(src.error(), "xdp acl source");
    auto dst = parseAddr(r.destination);
    if (!dst) return fail(dst.error(), "xdp acl destination");
    uint8_t pnum = parseProtocol(proto);
    auto ranges = parsePortRanges(r.ports);
    if (pnum == 1 || ranges.empty()) {
      out.push_back(Entry(src->first, src->second, dst->first, dst->second, pnum, act, {}));
      continue;
    }
    for (auto pr : ranges)
      out.push_back(Entry(src->first, src->second, dst->first, dst->second, pnum, act, pr));
  }
  return out;
}

// Only a missing clang and a failed clang run count as unavailable; temp directory and file errors
// are ordinary failures. An empty path means the PATH of this process.
Result<std::vector<uint8_t>> compileObject(std::string_view path) {
  std::string search = path.empty() ? std::string(std::getenv("PATH") ? std::getenv("PATH") : "")
                                    : std::string(path);
  auto clang = base::FindProgram("clang", search);
  if (!clang) return unavailable("clang not found");

  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "TAVELO-xdp-XXXXXX").string();
  if (ec) return fail(Error(ec.message()), "xdp acl temp dir");
  if (!::mkdtemp(pattern.data())) return fail(Error(std::strerror(errno)), "xdp acl temp dir");
  const std::filesystem::path dir = pattern;
  // Removes the directory on every return from here on; by then the object's bytes have been
  // copied into the result.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_dir{dir};

  const auto src = dir / "xdp_acl.c";
  const auto obj = dir / "xdp_acl.o";
  if (auto w = base::WriteFileAtomic(src, xdpACLSource(), 0600); !w)
    return fail(w.error(), "xdp acl write source");

  // The kernel's verifier often rejects unoptimised BPF code, hence -O2, and -g makes clang emit
  // BTF type data. merge_output brings clang's messages into run.out for the error text.
  base::ProcessSpec spec{.program = *clang,
                         .args = {"-O2", "-g", "-target", "bpf", "-c", src.string(), "-o",
                                  obj.string(), fmt::format("-D__TARGET_ARCH_{}", kTargetArch),
                                  // Debian's multiarch layout keeps asm/ headers here.
                                  "-I/usr/include/" TAVELO_MULTIARCH},
                         .merge_output = true};
  auto run = base::RunProcess({}, spec);
  if (!run.status) return unavailable(fmt::format("clang failed: {}", base::TrimSpace(run.out)));

  auto bytes = base::ReadFile(obj);
  if (!bytes) return fail(bytes.error(), "xdp acl read object");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

Result<std::unique_ptr<Controller>> Controller::New(const Config& cfg,
                                                    base::StructuredLogger* log) {
  if (cfg.Interface.empty()) return fail("xdp acl interface is empty");
  // Kernels that charge BPF memory to the cgroup need no raised limit.
  if (auto r = base::bpf::RaiseMemlockLimit(); !r && !base::bpf::KernelChargesBpfToCgroup())
    return fail(r.error(), "xdp acl rlimit");
  int ifindex = int(::if_nametoindex(cfg.Interface.c_str()));
  if (ifindex == 0) return fail(Error(std::strerror(errno)), "xdp acl interface lookup");
  auto elf = compileObject();
  if (!elf) return std::unexpected(elf.error());

  auto obj = base::bpf::BpfObject::Open(*elf, "xdp_acl");
  if (!obj) return fail(obj.error(), "xdp acl load spec");
  if (auto r = (*obj)->Load(); !r) {
    // Without the capability no program loads here: as unavailable as without clang.
    if (r.error().is(base::bpf::kNotPermitted)) {
      return std::unexpected(
          Error("xdp acl load collection: " + r.error().message(), kUnavailableCode));
    }
    return fail(r.error(), "xdp acl load collection");
  }
  // Checked before attaching, so that an object lacking a part fails with the interface untouched.
  if ((*obj)->ProgramFd("xdp_acl") < 0) return fail("xdp acl program missing");
  if ((*obj)->MapFd("acl_rules") < 0) return fail("xdp acl rules map missing");
  if ((*obj)->MapFd("acl_meta") < 0) return fail("xdp acl meta map missing");
  auto link = base::bpf::AttachXdp(ifindex, (*obj)->ProgramFd("xdp_acl"));
  if (!link) return fail(link.error(), "xdp acl attach");

  std::unique_ptr<Controller> c(new Controller());
  c->ifaceName_ = cfg.Interface;
  c->link_ = std::move(*link);
  // Read before collection_ takes the object, since *obj is empty after the move. Both are plain
  // descriptor numbers that stay usable only as long as the object does.
  c->rules_ = (*obj)->MapFd("acl_rules");
  c->meta_ = (*obj)->MapFd("acl_meta");
  c->collection_ = std::move(*obj);
  c->logger_ = log;
  if (auto r = c->updateMeta(0); !r) {
    (void)c->Close();
    return std::unexpected(r.error());
  }
  return c;
}

Controller::~Controller() { (void)Close(); }

int Controller::ProgramFd() const { return collection_ ? collection_->ProgramFd("xdp_acl") : -1; }

// The first two fields are opposite flags derived from the count: 3 entries give {1, 0, 3}, and
// none gives {0, 1, 0}, which is what resetMeta writes.
Result<void> Controller::updateMeta(uint32_t count) {
  aclMeta m{count > 0 ? 1u : 0u, count > 0 ? 0u : 1u, count};
  return base::bpf::MapUpdate(meta_, 0, std::span(reinterpret_cast<const uint8_t*>(&m), sizeof(m)));
}

void Controller::resetMeta() { (void)updateMeta(0); }

// Zeroes the slots from `from` up to but not including `to`, and does nothing when `from` is not
// below `to`. After a shrink from 5 entries to 3, slots 3 and 4 are cleared; after growth nothing
// is.
void Controller::flush(uint32_t from, uint32_t to) {
  const aclRule zero{};
  for (uint32_t i = from; i < to; ++i) {
    (void)base::bpf::MapUpdate(rules_, i,
                               std::span(reinterpret_cast<const uint8_t*>(&zero), sizeof(zero)));
  }
}

// The entries first, the meta entry last: a packet meets at worst a mix of old and new
// entries, bounded by either count, and a failure always falls back to pass-everything.
Result<void> Controller::Sync(std::span<const control::ACLRule> rules) {
  std::lock_guard lock(mu_);
  // Once Close has released the object its descriptors are gone, so a later Sync does nothing and
  // reports success.
  if (!collection_) return {};
  auto entries = buildEntries(rules);
  if (!entries) {
    resetMeta();
    return std::unexpected(entries.error());
  }
  // Counted in entries, not rules, so a few rules with many port ranges can reach it. No entry has
  // been written yet and ruleCount_ keeps its value, so the next good Sync still clears the old
  // tail.
  if (entries->size() > maxACLRules) {
    resetMeta();
    return fail("xdp acl entry limit exceeded");
  }
  const auto count = uint32_t(entries->size());
  for (uint32_t i = 0; i < count; ++i) {
    const aclRule& e = (*entries)[i];
    if (auto r = base::bpf::MapUpdate(rules_, i,
                                      std::span(reinterpret_cast<const uint8_t*>(&e), sizeof(e)));
        !r) {
      flush(count, ruleCount_);
      resetMeta();
      return fail(r.error(), "xdp acl map put");
    }
  }
  flush(count, ruleCount_);
  // Changes only once every entry is written, as it tells the next Sync how many slots may need
  // clearing.
  ruleCount_ = count;
  return updateMeta(count);
}

// Detaches first, so that the interface is told to drop the program before the object is released.
// The object goes even when detaching fails, and the detach error is returned.
Result<void> Controller::Close() {
  Result<void> detached = base::bpf::DetachXdp(std::move(link_));
  collection_.reset();
  return detached;
}

Result<void> Sync(Controller* c, std::span<const control::ACLRule> rules) {
  if (!c) return {};
  return c->Sync(rules);
}

}  // namespace tavelo::access::xdpacl
