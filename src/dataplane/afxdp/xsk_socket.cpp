/*
 * Sets up an AF_XDP socket over a memory area shared with the kernel, and the BPF program that
 * steers a queue's frames to it. Frame addresses go to the kernel through Fill and return with
 * received data through TakeReceived; for sending they go out through QueueTx and Kick and return
 * through TakeCompleted. The program and the socket are built separately and meet when the
 * socket's descriptor is registered in the queue table. The ring methods take no locks, so callers
 * must keep each ring to one thread at a time.
 */
#include "dataplane/afxdp/xsk_socket.h"

#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <xdp/xsk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/bpf/bpf_loader.h"
#include "base/shared_library.h"

namespace tavelo::dataplane::afxdp {
namespace {

// libxdp is opened by the first socket, not linked: only an agent with AF_XDP switched on maps
// it. Its ring calls are inline in the header and need nothing from the library.
constexpr const char* kLibrary = "libxdp.so.1";

struct LibXdp {
  // The pointers below lead into this library, so it must stay mapped for as long as they are
  // used.
  base::SharedLibrary lib;
  decltype(&::xsk_umem__create) umemCreate = nullptr;
  decltype(&::xsk_umem__delete) umemDelete = nullptr;
  decltype(&::xsk_socket__create) socketCreate = nullptr;
  decltype(&::xsk_socket__delete) socketDelete = nullptr;
  decltype(&::xsk_socket__fd) socketFd = nullptr;

  static Result<std::unique_ptr<LibXdp>> Load() {
    auto lib = base::SharedLibrary::Open(kLibrary);
    if (!lib) return std::unexpected(lib.error());
    auto api = std::unique_ptr<LibXdp>(new LibXdp{std::move(*lib)});
    // All five names are looked up before the results are checked; one missing name fails the
    // whole load.
    for (auto r : {api->lib.Bind("xsk_umem__create", api->umemCreate),
                   api->lib.Bind("xsk_umem__delete", api->umemDelete),
                   api->lib.Bind("xsk_socket__create", api->socketCreate),
                   api->lib.Bind("xsk_socket__delete", api->socketDelete),
                   api->lib.Bind("xsk_socket__fd", api->socketFd)}) {
      if (!r) return std::unexpected(r.error());
    }
    return api;
  }
};

Result<const LibXdp*> LoadXdp() { return base::LoadOnce<LibXdp>(); }

// For the calls on a socket that exists: the load succeeded before it could.
const LibXdp& Xdp() { return **LoadXdp(); }

// Takes either sign, because libxdp returns negative error numbers while errno is positive: -22
// and 22 give the same text.
std::string ErrnoText(int err) { return std::strerror(err < 0 ? -err : err); }

// The redirect program, in raw instructions:
//   r2 = ctx->rx_queue_index
//   r1 = the queue table
//   r3 = XDP_PASS            (the verdict for a queue without a socket)
//   return bpf_redirect_map(r1, r2, r3)
std::array<bpf_insn, 6> RedirectProgram(int map_fd) {
  // Four 32-bit fields come before rx_queue_index, and 4 * 4 = 16.
  constexpr int16_t kRxQueueIndexOffset = 16;  // struct xdp_md
  // The queue index is loaded first because r1 holds the context on entry and the next instruction
  // overwrites it. The helper leaves its verdict in r0, which is what the exit returns.
  return {{
      {.code = BPF_LDX | BPF_MEM | BPF_W, .dst_reg = 2, .src_reg = 1, .off = kRxQueueIndexOffset},
      {.code = BPF_LD | BPF_DW | BPF_IMM,
       .dst_reg = 1,
       .src_reg = BPF_PSEUDO_MAP_FD,
       .imm = map_fd},
      {},  // second half of the 64-bit immediate
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 3, .imm = XDP_PASS},
      {.code = BPF_JMP | BPF_CALL, .imm = BPF_FUNC_redirect_map},
      {.code = BPF_JMP | BPF_EXIT},
  }};
}

}  // namespace

Result<std::unique_ptr<XdpRedirect>> XdpRedirect::Make(uint32_t queues) {
  auto map = base::bpf::CreateXskMap(queues);
  if (!map) return std::unexpected(map.error());
  // The map's descriptor is written into the instructions, so the map has to exist before the
  // program is built.
  auto insns = RedirectProgram(map->get());
  auto prog = base::bpf::LoadXdpProgram(insns);
  if (!prog) return std::unexpected(prog.error());
  return std::unique_ptr<XdpRedirect>(new XdpRedirect(std::move(*map), std::move(*prog)));
}

Result<void> XdpRedirect::Attach(int ifindex) {
  auto link = base::bpf::AttachXdp(ifindex, prog_.get());
  if (!link) return std::unexpected(link.error());
  link_ = std::move(*link);
  return {};
}

Result<void> XdpRedirect::Detach() { return base::bpf::DetachXdp(std::move(link_)); }

Result<void> XdpRedirect::Register(uint32_t queue, int socket_fd) {
  // The value stored is the socket's descriptor number; the kernel resolves it to the socket
  // during the update.
  return base::bpf::MapUpdate(
      map_.get(), queue,
      std::span(reinterpret_cast<const uint8_t*>(&socket_fd), sizeof(socket_fd)));
}

Result<void> XdpRedirect::Unregister(uint32_t queue) {
  return base::bpf::MapDelete(map_.get(), queue);
}

// This side produces into fill and tx and consumes from comp and rx; the kernel has the opposite
// role on each.
struct XskSocket::Rings {
  xsk_umem* umem = nullptr;
  xsk_socket* xsk = nullptr;
  xsk_ring_prod fill{};
  xsk_ring_cons comp{};
  xsk_ring_cons rx{};
  xsk_ring_prod tx{};
};

Result<std::unique_ptr<XskSocket>> XskSocket::Create(const Options& o) {
  // Checked before anything else because Xdp() dereferences the load result unchecked, here and in
  // the destructor.
  if (auto api = LoadXdp(); !api) return std::unexpected(api.error());
  // From here on a failed step just returns: the destructor frees what was made and skips what was
  // not.
  std::unique_ptr<XskSocket> s(new XskSocket());
  s->r_ = std::make_unique<Rings>();
  s->frames_ = o.frames;
  s->frame_size_ = o.frame_size;
  s->ring_size_ = o.ring_size;
  s->area_size_ = size_t(o.frames) * o.frame_size;
  // The umem must start on a page boundary, which mmap provides. With 128 frames of 2048 bytes the
  // area is 262144 bytes.
  void* area =
      ::mmap(nullptr, s->area_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return fail("umem: " + ErrnoText(errno));
  s->area_ = static_cast<uint8_t*>(area);

  xsk_umem_config ucfg{.fill_size = o.ring_size,
                       .comp_size = o.ring_size,
                       .frame_size = o.frame_size,
                       .frame_headroom = 0,
                       .flags = 0};
  if (int err = Xdp().umemCreate(&s->r_->umem, s->area_, s->area_size_, &s->r_->fill, &s->r_->comp,
                                 &ucfg);
      err != 0) {
    return fail("umem: " + ErrnoText(err));
  }
  xsk_socket_config scfg{};
  scfg.rx_size = o.ring_size;
  scfg.tx_size = o.ring_size;
  // The redirect program is the consumer's own (XdpRedirect), not libxdp's.
  scfg.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;
  // XDP_ZEROCOPY makes the bind fail when the driver lacks support instead of quietly copying.
  // Consumer::Start relies on that failure to retry in copy mode.
  scfg.bind_flags = o.zero_copy ? XDP_ZEROCOPY : XDP_COPY;
  if (int err = Xdp().socketCreate(&s->r_->xsk, o.ifname.c_str(), o.queue, s->r_->umem, &s->r_->rx,
                                   &s->r_->tx, &scfg);
      err != 0) {
    return fail(ErrnoText(err));
  }
  return s;
}

XskSocket::~XskSocket() {
  if (r_) {
    // The order matters: the socket uses the umem, and the umem uses the mapped area, which
    // therefore goes last.
    if (r_->xsk) Xdp().socketDelete(r_->xsk);
    if (r_->umem) Xdp().umemDelete(r_->umem);
  }
  if (area_) ::munmap(area_, area_size_);
}

int XskSocket::Fd() const { return Xdp().socketFd(r_->xsk); }

std::span<uint8_t> XskSocket::Frame(uint64_t addr, uint32_t len) {
  if (addr >= area_size_) return {};
  // The length is clipped to the end of the area, not of the frame: in 262144 bytes, address
  // 262000 with length 2048 gives 144 bytes.
  return {area_ + addr, std::min<size_t>(len, area_size_ - addr)};
}

uint32_t XskSocket::FillFree() { return xsk_prod_nb_free(&r_->fill, ring_size_); }

void XskSocket::Fill(std::span<const uint64_t> addrs) {
  if (addrs.empty()) return;
  uint32_t idx = 0;
  // The reservation is all or nothing: without room for the full count it returns 0 and no address
  // is queued. Callers must therefore pass no more than FillFree reported, as refill does.
  uint32_t n = xsk_ring_prod__reserve(&r_->fill, addrs.size(), &idx);
  for (uint32_t i = 0; i < n; ++i) *xsk_ring_prod__fill_addr(&r_->fill, idx + i) = addrs[i];
  // The kernel sees the new entries only from here, after their addresses are written.
  xsk_ring_prod__submit(&r_->fill, n);
}

Result<uint32_t> XskSocket::Poll(std::chrono::milliseconds limit) {
  // A stored error is final: later polls fail at once with the same text.
  if (dead_ != 0) return fail("poll: " + ErrnoText(dead_));
  pollfd p{.fd = Fd(), .events = POLLIN, .revents = 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  // An interrupted poll is treated as a quiet one; revents is still 0 and the error check below
  // runs as usual.
  if (n < 0 && errno != EINTR) return fail("poll: " + ErrnoText(errno));
  if (p.revents & POLLNVAL) return fail("poll: socket closed");
  // The kernel reports a vanished interface only as the socket's error, which reading
  // clears, while polls of the unbound socket go on answering nothing.
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(Fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    dead_ = err;
    return fail("poll: " + ErrnoText(err));
  }
  // Counts the waiting descriptors without taking them; 0 after a timeout is a normal result.
  return xsk_cons_nb_avail(&r_->rx, ring_size_);
}

void XskSocket::TakeReceived(std::vector<XskDesc>& out, uint32_t max) {
  uint32_t idx = 0;
  uint32_t n = xsk_ring_cons__peek(&r_->rx, max, &idx);
  for (uint32_t i = 0; i < n; ++i) {
    const xdp_desc* d = xsk_ring_cons__rx_desc(&r_->rx, idx + i);
    // Copied before the release, after which the kernel may reuse the ring slot. The frame's data
    // stays untouched until its address goes back through Fill.
    out.push_back({d->addr, d->len});
  }
  xsk_ring_cons__release(&r_->rx, n);
}

void XskSocket::TakeCompleted(std::vector<uint64_t>& out) {
  uint32_t idx = 0;
  uint32_t n = xsk_ring_cons__peek(&r_->comp, ring_size_, &idx);
  // These are the addresses given to QueueTx. Send queues frame starts, so they can join the free
  // list without rounding.
  for (uint32_t i = 0; i < n; ++i) out.push_back(*xsk_ring_cons__comp_addr(&r_->comp, idx + i));
  xsk_ring_cons__release(&r_->comp, n);
}

bool XskSocket::QueueTx(XskDesc d) {
  uint32_t idx = 0;
  // On a full ring nothing is changed and the frame stays with the caller.
  if (xsk_ring_prod__reserve(&r_->tx, 1, &idx) != 1) return false;
  xdp_desc* td = xsk_ring_prod__tx_desc(&r_->tx, idx);
  td->addr = d.addr;
  td->len = d.len;
  xsk_ring_prod__submit(&r_->tx, 1);
  return true;
}

Result<void> XskSocket::Kick() {
  // The empty message carries no data; it prompts the kernel to work through the tx ring.
  if (::sendto(Fd(), nullptr, 0, MSG_DONTWAIT, nullptr, 0) >= 0) return {};
  // These are passing conditions: the queued descriptors stay in the ring, and a later kick covers
  // them too.
  if (errno == EAGAIN || errno == EBUSY || errno == EINTR || errno == ENOBUFS) return {};
  return fail("tx kick: " + ErrnoText(errno));
}

}  // namespace tavelo::dataplane::afxdp
