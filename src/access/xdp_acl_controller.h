// The XDP ACL controller: compiles the XDP ACL program (bpf/xdp_acl.c, built into the agent)
// with the host's clang, loads it, attaches it to one interface and keeps its rule map in
// line with the coordinator's ACL rules. The ACL sync would call Sync after each change of
// the rule set; start-up never builds a controller, so it is off in this agent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "control/sync_records.h"

namespace tavelo::base::bpf {
class BpfObject;
}

namespace tavelo::access::xdpacl {

// Wrapped when clang is missing or fails.
inline constexpr std::string_view kErrXDPUnavailable = "xdp acl unavailable";
// Whether `e` is, or wraps, the unavailable error: no clang, a failing clang, or a kernel
// that refuses the program for want of a capability.
bool IsXDPUnavailable(const Error& e);

inline constexpr uint32_t maxACLRules = 1024;

// One entry of the kernel map acl_rules: 24 bytes, no gaps. Addresses and masks in network
// byte order (the first octet first in memory), ports in host order.
struct aclRule {
  uint8_t SrcIP[4];
  uint8_t SrcMask[4];
  uint8_t DstIP[4];
  uint8_t DstMask[4];
  uint8_t Proto;
  uint8_t Action;  // 1 pass, 0 drop
  uint16_t PortStart;
  uint16_t PortEnd;
  uint16_t Pad;
  bool operator==(const aclRule&) const = default;
};
static_assert(sizeof(aclRule) == 24);

// Entry 0 of acl_meta: 12 bytes in host order.
struct aclMeta {
  uint32_t HasRules;
  uint32_t DefaultAction;  // 1 pass, 0 drop
  uint32_t RuleCount;
  bool operator==(const aclMeta&) const = default;
};
static_assert(sizeof(aclMeta) == 12);

struct portRange {
  uint16_t start = 0;
  uint16_t end = 0;
  bool operator==(const portRange&) const = default;
};

struct Config {
  std::string Interface;
};

// The embedded program source ("xdp_acl.c").
std::string_view xdpACLSource();

// Compiles the embedded source with `clang` from the search path `path` (the process's PATH
// when empty) into a BPF object file's bytes.
Result<std::vector<uint8_t>> compileObject(std::string_view path = {});

// The map entries for `rules`, in rule order (see the .cpp for what is skipped).
Result<std::vector<aclRule>> buildEntries(std::span<const control::ACLRule> rules);
// "", "any", an IPv4 address or an IPv4 network: address and mask in network byte order.
Result<std::pair<uint32_t, uint32_t>> parseAddr(std::string_view text);
std::vector<portRange> parsePortRanges(std::string_view text);

class Controller {
 public:
  // Compiles, loads and attaches the program; the rule set starts empty (pass everything).
  static Result<std::unique_ptr<Controller>> New(const Config& cfg, base::StructuredLogger* log);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Replaces the active rule set. A failure leaves the filter passing everything.
  Result<void> Sync(std::span<const control::ACLRule> rules);
  // Detaches the program and frees the maps; later calls do nothing.
  Result<void> Close();

  // The loaded program's descriptor, for test runs.
  int ProgramFd() const;

 private:
  Controller() = default;
  Result<void> updateMeta(uint32_t count);
  void resetMeta();
  void flush(uint32_t from, uint32_t to);

  std::string ifaceName_;
  base::UniqueFd link_;  // the attachment; closing it detaches the program
  int rules_ = -1;
  int meta_ = -1;
  std::unique_ptr<base::bpf::BpfObject> collection_;
  base::StructuredLogger* logger_ = nullptr;  // kept, not used
  std::mutex mu_;                             // guards ruleCount_ and the map writes of Sync
  uint32_t ruleCount_ = 0;
};

// Sync on no controller: nothing to do.
Result<void> Sync(Controller* c, std::span<const control::ACLRule> rules);

}  // namespace tavelo::access::xdpacl
