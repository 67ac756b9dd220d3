// The one adapter over libbpf: BPF objects (a compiled ELF with its programs and maps),
// programs from raw instructions, maps, XDP attachment and test runs. Plain types only: a
// program or map is a descriptor the caller owns. Used by access's XDP ACL controller and by
// the AF_XDP socket's redirect program.
#pragma once

#include <linux/bpf.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

struct bpf_object;

namespace tavelo::base::bpf {

// The code of an error the kernel gave for a missing capability (EPERM, EACCES).
inline constexpr std::string_view kNotPermitted = "bpf_not_permitted";

// Lifts the locked-memory limit (soft and hard) to unlimited.
Result<void> RaiseMemlockLimit();

// Whether the kernel charges BPF memory to the cgroup instead of the locked-memory limit
// (5.11 and later), so a refused raise costs nothing.
bool KernelChargesBpfToCgroup();

// A compiled BPF object file, parsed and then loaded into the kernel; unloading on
// destruction frees its programs and the maps nothing else holds.
class BpfObject {
 public:
  // Parses the ELF image; nothing reaches the kernel yet.
  static Result<std::unique_ptr<BpfObject>> Open(std::span<const uint8_t> elf,
                                                 const std::string& name);
  ~BpfObject();
  BpfObject(const BpfObject&) = delete;
  BpfObject& operator=(const BpfObject&) = delete;

  // Creates the maps and loads the programs (the kernel's verifier runs here).
  Result<void> Load();
  // The descriptor of a loaded program or map by name, -1 when there is none. Owned by the
  // object.
  int ProgramFd(const std::string& name) const;
  int MapFd(const std::string& name) const;

 private:
  explicit BpfObject(bpf_object* obj) : obj_(obj) {}
  bpf_object* obj_;
};

// An XDP program from raw instructions (GPL), verified by the kernel.
Result<UniqueFd> LoadXdpProgram(std::span<const bpf_insn> insns);

// An XSKMAP of `entries` queues, each holding an AF_XDP socket.
Result<UniqueFd> CreateXskMap(uint32_t entries);

// Array-style map access by 32-bit key: create or replace, delete, read.
Result<void> MapUpdate(int map_fd, uint32_t key, std::span<const uint8_t> value);
Result<void> MapDelete(int map_fd, uint32_t key);
Result<std::vector<uint8_t>> MapLookup(int map_fd, uint32_t key, size_t value_size);

// XDP on an interface by index, in the kernel's default mode (native where the driver has
// it, else generic), held by a BPF link: the program stays attached while the link's
// descriptor is open, and detaching needs no look-up of the interface again (so it works
// from any thread and network namespace, and a process that dies detaches).
Result<UniqueFd> AttachXdp(int ifindex, int prog_fd);
// Detaches the program of `link` and closes it.
Result<void> DetachXdp(UniqueFd link);
// The id of the program attached to the interface, 0 for none.
Result<uint32_t> AttachedXdpProgramId(int ifindex);

// Runs an XDP program on `frame` `repeat` times inside the kernel: its verdict and the mean
// time per run.
struct TestRunResult {
  uint32_t verdict = 0;
  uint32_t duration_ns = 0;
};
Result<TestRunResult> TestRunXdp(int prog_fd, std::span<const uint8_t> frame, uint32_t repeat = 1);

}  // namespace tavelo::base::bpf
