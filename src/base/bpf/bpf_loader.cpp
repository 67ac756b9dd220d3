/*
 * Wraps libbpf, opened at run time, to load XDP programs, work on maps and attach programs to
 * interfaces. The free functions that use libbpf return LoadBpf's error before they reach the
 * function table through Bpf; BpfObject makes that check once, in Open, and its other methods rely
 * on it. For an ELF object the order is Open, Load, then ProgramFd or MapFd, whose descriptors
 * feed the map, attach and test calls.
 */
#include "base/bpf/bpf_loader.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/shared_library.h"

namespace tavelo::base::bpf {
namespace {

// libbpf (and libelf under it) is opened on first use, not linked: only an agent that runs the
// XDP ACL or AF_XDP maps them.
constexpr const char* kLibrary = "libbpf.so.1";

// The pointers take their types from the libbpf headers, so calls are checked as if linked. lib
// stays beside them because they are valid only while the library is mapped.
struct LibBpf {
  SharedLibrary lib;
  decltype(&::bpf_link_create) linkCreate = nullptr;
  decltype(&::bpf_link_detach) linkDetach = nullptr;
  decltype(&::bpf_map_create) mapCreate = nullptr;
  decltype(&::bpf_map_delete_elem) mapDeleteElem = nullptr;
  decltype(&::bpf_map_lookup_elem) mapLookupElem = nullptr;
  decltype(&::bpf_map_update_elem) mapUpdateElem = nullptr;
  decltype(&::bpf_object__close) objectClose = nullptr;
  decltype(&::bpf_object__find_map_fd_by_name) objectFindMapFdByName = nullptr;
  decltype(&::bpf_object__find_program_by_name) objectFindProgramByName = nullptr;
  decltype(&::bpf_object__load) objectLoad = nullptr;
  decltype(&::bpf_object__open_mem) objectOpenMem = nullptr;
  decltype(&::bpf_prog_load) progLoad = nullptr;
  decltype(&::bpf_prog_test_run_opts) progTestRunOpts = nullptr;
  decltype(&::bpf_program__fd) programFd = nullptr;
  decltype(&::bpf_xdp_query_id) xdpQueryId = nullptr;
  decltype(&::libbpf_set_print) setPrint = nullptr;

  static Result<std::unique_ptr<LibBpf>> Load() {
    auto lib = SharedLibrary::Open(kLibrary);
    if (!lib) return std::unexpected(lib.error());
    auto api = std::unique_ptr<LibBpf>(new LibBpf{std::move(*lib)});
    // All symbols are tried before the loop looks at a result, and one failure discards the table,
    // so a partly bound one is never returned.
    for (auto r : {api->lib.Bind("bpf_link_create", api->linkCreate),
                   api->lib.Bind("bpf_link_detach", api->linkDetach),
                   api->lib.Bind("bpf_map_create", api->mapCreate),
                   api->lib.Bind("bpf_map_delete_elem", api->mapDeleteElem),
                   api->lib.Bind("bpf_map_lookup_elem", api->mapLookupElem),
                   api->lib.Bind("bpf_map_update_elem", api->mapUpdateElem),
                   api->lib.Bind("bpf_object__close", api->objectClose),
                   api->lib.Bind("bpf_object__find_map_fd_by_name", api->objectFindMapFdByName),
                   api->lib.Bind("bpf_object__find_program_by_name", api->objectFindProgramByName),
                   api->lib.Bind("bpf_object__load", api->objectLoad),
                   api->lib.Bind("bpf_object__open_mem", api->objectOpenMem),
                   api->lib.Bind("bpf_prog_load", api->progLoad),
                   api->lib.Bind("bpf_prog_test_run_opts", api->progTestRunOpts),
                   api->lib.Bind("bpf_program__fd", api->programFd),
                   api->lib.Bind("bpf_xdp_query_id", api->xdpQueryId),
                   api->lib.Bind("libbpf_set_print", api->setPrint)}) {
      if (!r) return std::unexpected(r.error());
    }
    // libbpf would print its diagnostics on standard error, which the agent keeps for its one
    // fatal line; the returned errors say what failed.
    api->setPrint(nullptr);
    return api;
  }
};

// Programs and maps may be closed at exit, so libbpf stays loaded.
Result<const LibBpf*> LoadBpf() { return LoadOnce<LibBpf>(); }

// For the calls on an object that exists: the load succeeded before it could.
const LibBpf& Bpf() { return **LoadBpf(); }

// libbpf answers with a negative errno (or sets errno with a null pointer). A refusal for
// want of a capability keeps its code.
std::unexpected<Error> Failed(int err) {
  // Accepts both signs: -EPERM from a return value and EPERM from errno end up as the same code.
  err = err < 0 ? -err : err;
  return fail(std::strerror(err), err == EPERM || err == EACCES ? kNotPermitted : "");
}

}  // namespace

Result<void> RaiseMemlockLimit() {
  // Soft and hard limit are both lifted. Raising the hard one needs CAP_SYS_RESOURCE; without it
  // the error carries kNotPermitted.
  rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &lim) != 0) return Failed(errno);
  return {};
}

// Since Linux 5.11 BPF memory is charged to the memory cgroup instead of RLIMIT_MEMLOCK. "5.10.0"
// gives false, "5.11.2" and "6.1.0" give true, and a release that cannot be parsed counts as
// false.
bool KernelChargesBpfToCgroup() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 11);
}

Result<std::unique_ptr<BpfObject>> BpfObject::Open(std::span<const uint8_t> elf,
                                                   const std::string& name) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str());
  bpf_object* obj = Bpf().objectOpenMem(elf.data(), elf.size(), &opts);
  if (!obj) return Failed(errno);
  return std::unique_ptr<BpfObject>(new BpfObject(obj));
}

// Closing the object also closes the descriptors that ProgramFd and MapFd returned, so callers
// must neither close them nor use them afterwards.
BpfObject::~BpfObject() { Bpf().objectClose(obj_); }

// Open only parsed the ELF image; this creates the maps and passes the programs through the
// verifier. Ask for descriptors after it has succeeded.
Result<void> BpfObject::Load() {
  if (int err = Bpf().objectLoad(obj_); err != 0) return Failed(err);
  return {};
}

int BpfObject::ProgramFd(const std::string& name) const {
  bpf_program* prog = Bpf().objectFindProgramByName(obj_, name.c_str());
  return prog ? Bpf().programFd(prog) : -1;
}

// An unknown name gives a negative number, not necessarily -1, so test for < 0.
int BpfObject::MapFd(const std::string& name) const {
  return Bpf().objectFindMapFdByName(obj_, name.c_str());
}

Result<UniqueFd> LoadXdpProgram(std::span<const bpf_insn> insns) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  int fd =
      Bpf().progLoad(BPF_PROG_TYPE_XDP, "tavelo_xsk", "GPL", insns.data(), insns.size(), nullptr);
  if (fd < 0) return Failed(fd);
  return UniqueFd(fd);
}

Result<UniqueFd> CreateXskMap(uint32_t entries) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  int fd = Bpf().mapCreate(BPF_MAP_TYPE_XSKMAP, "tavelo_xsks", sizeof(uint32_t), sizeof(int),
                           entries, nullptr);
  if (fd < 0) return Failed(fd);
  return UniqueFd(fd);
}

// The length of value is not passed on: the kernel reads as many bytes as the map's value size, so
// the span must hold at least that. BPF_ANY adds or overwrites.
Result<void> MapUpdate(int map_fd, uint32_t key, std::span<const uint8_t> value) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  if (int err = Bpf().mapUpdateElem(map_fd, &key, value.data(), BPF_ANY); err != 0)
    return Failed(err);
  return {};
}

Result<void> MapDelete(int map_fd, uint32_t key) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  if (int err = Bpf().mapDeleteElem(map_fd, &key); err != 0) return Failed(err);
  return {};
}

// The kernel writes as much as the map dictates, whatever value_size says, so the two must match.
// A per-CPU map needs its value size rounded up to 8, times the possible CPUs: 4-byte values on 8
// CPUs take 64 bytes.
Result<std::vector<uint8_t>> MapLookup(int map_fd, uint32_t key, size_t value_size) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  std::vector<uint8_t> value(value_size);
  if (int err = Bpf().mapLookupElem(map_fd, &key, value.data()); err != 0) return Failed(err);
  return value;
}

// The attachment lives as long as the link: unless it is pinned, closing its last descriptor
// detaches the program, so keep the returned UniqueFd.
Result<UniqueFd> AttachXdp(int ifindex, int prog_fd) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  int fd = Bpf().linkCreate(prog_fd, ifindex, BPF_XDP, nullptr);
  if (fd < 0) return Failed(fd);
  return UniqueFd(fd);
}

// Detaches at once, even if another descriptor still refers to the link. The link is taken by
// value and so closed on return, also after an error.
Result<void> DetachXdp(UniqueFd link) {
  if (!link.valid()) return {};
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  if (int err = Bpf().linkDetach(link.get()); err != 0) return Failed(err);
  return {};
}

// An id of 0 is a success and means that no program is attached.
Result<uint32_t> AttachedXdpProgramId(int ifindex) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  uint32_t id = 0;
  if (int err = Bpf().xdpQueryId(ifindex, 0, &id); err != 0) return Failed(err);
  return id;
}

Result<TestRunResult> TestRunXdp(int prog_fd, std::span<const uint8_t> frame, uint32_t repeat) {
  if (auto api = LoadBpf(); !api) return std::unexpected(api.error());
  // The kernel may write the frame back; it gets its own copy.
  std::vector<uint8_t> data(frame.begin(), frame.end());
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = data.data(),
              .data_size_in = static_cast<uint32_t>(data.size()),
              .repeat = static_cast<int>(repeat));
  if (int err = Bpf().progTestRunOpts(prog_fd, &opts); err != 0) return Failed(err);
  // retval is the program's XDP action and duration the average nanoseconds per run. No output
  // buffer is set, so changes to the frame are not handed back.
  return TestRunResult{opts.retval, opts.duration};
}

}  // namespace tavelo::base::bpf
