#include "base/bpf/bpf_loader.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavelo::base::bpf {
namespace {

// libbpf answers with a negative errno (or sets errno with a null pointer). A refusal for
// want of a capability keeps its code.
std::unexpected<Error> Failed(int err) {
  err = err < 0 ? -err : err;
  return fail(std::strerror(err), err == EPERM || err == EACCES ? kNotPermitted : "");
}

}  // namespace

Result<void> RaiseMemlockLimit() {
  rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &lim) != 0) return Failed(errno);
  return {};
}

bool KernelChargesBpfToCgroup() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 11);
}

Result<std::unique_ptr<BpfObject>> BpfObject::Open(std::span<const uint8_t> elf,
                                                   const std::string& name) {
  // libbpf would print its diagnostics on standard error, which the agent keeps for its one
  // fatal line; the returned errors say what failed.
  static const bool quiet = (libbpf_set_print(nullptr), true);
  (void)quiet;
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str());
  bpf_object* obj = bpf_object__open_mem(elf.data(), elf.size(), &opts);
  if (!obj) return Failed(errno);
  return std::unique_ptr<BpfObject>(new BpfObject(obj));
}

BpfObject::~BpfObject() { bpf_object__close(obj_); }

Result<void> BpfObject::Load() {
  if (int err = bpf_object__load(obj_); err != 0) return Failed(err);
  return {};
}

int BpfObject::ProgramFd(const std::string& name) const {
  bpf_program* prog = bpf_object__find_program_by_name(obj_, name.c_str());
  return prog ? bpf_program__fd(prog) : -1;
}

int BpfObject::MapFd(const std::string& name) const {
  return bpf_object__find_map_fd_by_name(obj_, name.c_str());
}

Result<UniqueFd> LoadXdpProgram(std::span<const bpf_insn> insns) {
  int fd =
      bpf_prog_load(BPF_PROG_TYPE_XDP, "tavelo_xsk", "GPL", insns.data(), insns.size(), nullptr);
  if (fd < 0) return Failed(fd);
  return UniqueFd(fd);
}

Result<UniqueFd> CreateXskMap(uint32_t entries) {
  int fd = bpf_map_create(BPF_MAP_TYPE_XSKMAP, "tavelo_xsks", sizeof(uint32_t), sizeof(int),
                          entries, nullptr);
  if (fd < 0) return Failed(fd);
  return UniqueFd(fd);
}

Result<void> MapUpdate(int map_fd, uint32_t key, std::span<const uint8_t> value) {
  if (int err = bpf_map_update_elem(map_fd, &key, value.data(), BPF_ANY); err != 0)
    return Failed(err);
  return {};
}

Result<void> MapDelete(int map_fd, uint32_t key) {
  if (int err = bpf_map_delete_elem(map_fd, &key); err != 0) return Failed(err);
  return {};
}

Result<std::vector<uint8_t>> MapLookup(int map_fd, uint32_t key, size_t value_size) {
  std::vector<uint8_t> value(value_size);
  if (int err = bpf_map_lookup_elem(map_fd, &key, value.data()); err != 0) return Failed(err);
  return value;
}

Result<UniqueFd> AttachXdp(int ifindex, int prog_fd) {
  int fd = bpf_link_create(prog_fd, ifindex, BPF_XDP, nullptr);
  if (fd < 0) return Failed(fd);
  return UniqueFd(fd);
}

Result<void> DetachXdp(UniqueFd link) {
  if (!link.valid()) return {};
  if (int err = bpf_link_detach(link.get()); err != 0) return Failed(err);
  return {};
}

Result<uint32_t> AttachedXdpProgramId(int ifindex) {
  uint32_t id = 0;
  if (int err = bpf_xdp_query_id(ifindex, 0, &id); err != 0) return Failed(err);
  return id;
}

Result<TestRunResult> TestRunXdp(int prog_fd, std::span<const uint8_t> frame, uint32_t repeat) {
  // The kernel may write the frame back; it gets its own copy.
  std::vector<uint8_t> data(frame.begin(), frame.end());
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = data.data(),
              .data_size_in = static_cast<uint32_t>(data.size()),
              .repeat = static_cast<int>(repeat));
  if (int err = bpf_prog_test_run_opts(prog_fd, &opts); err != 0) return Failed(err);
  return TestRunResult{opts.retval, opts.duration};
}

}  // namespace tavelo::base::bpf
