/*
 * Runs an AF_XDP socket on one interface queue, with frame addresses passing between a shared free
 * list and the socket's rings. Start sets up the redirect program, the socket and the free list,
 * then launches the receive task, which loops over refill, poll and deliver. Send draws on the
 * same free list from other threads, builds the outgoing frame in place and queues it. Close first
 * ends the receive task, then waits for a Send in progress before it releases the socket.
 */
#include "dataplane/afxdp/consumer.h"

#include <fmt/format.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>

#include "base/bpf/bpf_loader.h"
#include "base/net/net_interfaces.h"
#include "base/unique_fd.h"

namespace tavelo::dataplane::afxdp {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;

struct LinkInfo {
  int index = 0;
  std::vector<uint8_t> mac;
};

Result<LinkInfo> LookupLink(const std::string& name) {
  auto links = base::ListNetInterfaces();
  if (!links) return std::unexpected(links.error());
  for (auto& l : *links) {
    if (l.name == name) return LinkInfo{l.index, l.hardware_addr};
  }
  return fail("link not found");
}

// The receive queues the interface reports (rx plus combined channels); 0 when it reports
// none.
uint32_t ReceiveQueues(const std::string& name) {
  // The socket is only a handle for the ioctl; nothing is sent on it.
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  ethtool_channels ch{};
  ch.cmd = ETHTOOL_GCHANNELS;
  ifreq ifr{};
  // The copy stops one byte short of the zeroed field, so the name stays terminated even when it
  // is too long.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&ch);
  if (::ioctl(fd.get(), SIOCETHTOOL, &ifr) != 0) return 0;
  return ch.rx_count + ch.combined_count;
}

}  // namespace

Result<MacAddr> ParseMAC(std::string_view text) {
  MacAddr mac{};
  auto bad = [&] { return fail(fmt::format("invalid mac address {:?}", std::string(text))); };
  // Six digit pairs and five separators make 17 characters, and this check keeps the indexes below
  // in range. For i = 1 the separator is at 2 and the digits at 3 and 4. Separators are checked
  // one by one, so a mix of ':' and '-' passes.
  if (text.size() != 17) return bad();
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0) {
      char sep = text[i * 3 - 1];
      if (sep != ':' && sep != '-') return bad();
    }
    unsigned v = 0;
    for (char c : text.substr(i * 3, 2)) {
      // Makes room for the next digit: "aF" goes from 0xa to 0xa0, then to 0xaf.
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= unsigned(c - 'A' + 10);
      else
        return bad();
    }
    mac[i] = uint8_t(v);
  }
  return mac;
}

// The EtherType is big-endian at bytes 12 and 13: 0x86, 0xDD reads as 0x86DD. A VLAN-tagged frame
// has the tag's type there, so it comes back whole and not as IP. A 14-byte frame with an IP type
// gives an empty packet with ip set.
ReceivedFrame ClassifyFrame(std::span<const uint8_t> frame) {
  if (frame.size() >= kEthHeaderLen) {
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    if (type == kEtherTypeIPv4 || type == kEtherTypeIPv6)
      return {frame.subspan(kEthHeaderLen), true};
  }
  return {frame, false};
}

Result<size_t> BuildFrame(std::span<uint8_t> out, std::span<const uint8_t> packet,
                          const std::optional<MacAddr>& peer, const std::optional<MacAddr>& src) {
  const size_t frame_size = out.size();
  // A bare packet is copied without a look at its IP version or the source address.
  if (!peer) {
    if (packet.size() > frame_size)
      return fail(fmt::format("payload too large: {} > {}", packet.size(), frame_size));
    std::memcpy(out.data(), packet.data(), packet.size());
    return packet.size();
  }
  if (!src) return fail("source mac not available");
  // Must come before the version is read from the first byte.
  if (packet.empty()) return fail("payload is empty");
  uint16_t type = 0;
  // The IP version is the high four bits: 0x45 gives 4.
  switch (packet[0] >> 4) {
    case 4:
      type = kEtherTypeIPv4;
      break;
    case 6:
      type = kEtherTypeIPv6;
      break;
    default:
      return fail("unsupported ip version");
  }
  const size_t len = packet.size() + kEthHeaderLen;
  // The header counts against the frame, so a 2048-byte frame takes a packet of at most 2034
  // bytes.
  if (len > frame_size) return fail(fmt::format("payload too large: {} > {}", len, frame_size));
  std::memcpy(out.data(), peer->data(), 6);
  std::memcpy(out.data() + 6, src->data(), 6);
  out[12] = uint8_t(type >> 8);
  out[13] = uint8_t(type);
  std::memcpy(out.data() + kEthHeaderLen, packet.data(), packet.size());
  return len;
}

Result<void> ValidateConfig(const Config& cfg) {
  if (cfg.Interface.empty()) return fail("interface is empty");
  if (cfg.QueueID < 0) return fail("queue id is invalid");
  auto link = LookupLink(cfg.Interface);
  if (!link) return fail(link.error(), "link lookup");
  if (link->mac.size() != 6) return fail("link mac unavailable");
  // A count of 0 means unknown and skips the range check. With 4 queues, ids 0 to 3 pass.
  if (uint32_t queues = ReceiveQueues(cfg.Interface);
      queues > 0 && uint32_t(cfg.QueueID) >= queues) {
    return fail("queue id out of range");
  }
  if (!cfg.PeerMAC.empty()) {
    if (auto mac = ParseMAC(cfg.PeerMAC); !mac) return fail(mac.error(), "peer mac");
  }
  return {};
}

Result<std::unique_ptr<Consumer>> NewConsumer(const Config& cfg, Consumer::Clock clock) {
  if (cfg.Interface.empty()) return fail("interface is empty");
  if (cfg.QueueID < 0) return fail("queue id is invalid");
  std::optional<MacAddr> peer;
  if (!cfg.PeerMAC.empty()) {
    auto mac = ParseMAC(cfg.PeerMAC);
    if (!mac) return fail(mac.error(), "peer mac");
    peer = *mac;
  }
  // Calling an empty std::function throws, so the system clock stands in when the caller gives
  // none.
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Consumer>(new Consumer(cfg, peer, std::move(clock)));
}

Consumer::Consumer(Config cfg, std::optional<MacAddr> peer, Clock clock)
    : cfg_(std::move(cfg)), peerMAC_(peer), clock_(std::move(clock)) {}

// Close leaves closer_ unjoined because it also runs on that task, and a thread cannot join
// itself. The destructor therefore joins it separately, after closing.
Consumer::~Consumer() {
  (void)Close();
  closer_ = {};  // joins: the closing task has nothing left to do
}

int64_t Consumer::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

Result<void> Consumer::Start(std::stop_token ctx) {
  if (ctx.stop_requested()) return fail("context canceled");
  std::lock_guard life(lifeMu_);
  // A repeated Start succeeds without effect. So does a Start after Close: closed_ is never reset,
  // and a closed consumer cannot be started again.
  if (socket_ || closed_.load()) return {};
  // Kernels that charge BPF memory to the cgroup need no raised limit, and a container may
  // not be allowed to raise it.
  if (auto r = base::bpf::RaiseMemlockLimit(); !r && !base::bpf::KernelChargesBpfToCgroup())
    return fail(r.error(), "setrlimit memlock");
  auto link = LookupLink(cfg_.Interface);
  if (!link) return fail(link.error(), "link lookup");
  // Without a six-byte address srcMAC_ stays unset, and BuildFrame then fails for sends that have
  // a peer address.
  if (link->mac.size() == 6) {
    MacAddr src;
    std::copy(link->mac.begin(), link->mac.end(), src.begin());
    srcMAC_ = src;
  }
  const auto queue = uint32_t(cfg_.QueueID);
  // The queue table is indexed by queue id, so queue 3 needs 4 entries.
  auto program = XdpRedirect::Make(queue + 1);
  if (!program) return fail(program.error(), "xdp program");
  if (auto r = (*program)->Attach(link->index); !r) return fail(r.error(), "xdp attach");
  XskSocket::Options opts{.ifname = cfg_.Interface,
                          .queue = queue,
                          .zero_copy = cfg_.ZeroCopy,
                          .frames = kFrames,
                          .frame_size = kFrameSize,
                          .ring_size = kRingSize};
  auto socket = XskSocket::Create(opts);
  if (!socket && cfg_.ZeroCopy) {
    opts.zero_copy = false;  // the driver cannot: copy mode
    socket = XskSocket::Create(opts);
  }
  if (!socket) {
    (void)(*program)->Detach();
    return fail(socket.error(), "xdp socket");
  }
  socket_ = std::move(*socket);
  {
    std::lock_guard frames(framesMu_);
    // The list is rebuilt from scratch because a Start that failed at registration had already
    // moved addresses into the fill ring of a socket that is gone.
    freeFrames_.clear();
    // Addresses are byte offsets into the shared area: frame 3 starts at 6144.
    for (uint32_t i = 0; i < kFrames; ++i) freeFrames_.push_back(uint64_t(i) * kFrameSize);
  }
  // The fill ring is stocked before the queue is handed to the socket: the first frames find
  // a place instead of being dropped by the kernel.
  refill();
  // Until this call the attached program finds no socket for the queue and passes its frames to
  // the host's stack.
  if (auto r = (*program)->Register(queue, socket_->Fd()); !r) {
    // The local program is still the only owner here, as program_ is set only after registration
    // succeeds.
    socket_.reset();
    (void)(*program)->Detach();
    return fail(r.error(), "xdp register");
  }
  program_ = std::move(*program);
  ifindex_ = link->index;
  // Set before ready_, so that Ready, which takes 0 as "no poll yet", can hold before the first
  // poll returns.
  lastPoll_.store(nowNanos());
  ready_.store(1);
  // Two stop signals end the loop: the task's own, raised by Close, and the caller's ctx.
  rxTask_ = std::jthread([this, ctx](std::stop_token task) { run(task, ctx); });
  closer_ = std::jthread([this, ctx](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::stop_callback on_ctx(ctx, [&] { cv.notify_all(); });
    std::unique_lock lock(mu);
    cv.wait(lock, own, [&] { return ctx.stop_requested(); });
    // The destructor's stop request also ends the wait; on its own it needs no second Close.
    if (ctx.stop_requested()) (void)Close();
  });
  return {};
}

bool Consumer::Ready() const {
  if (ready_.load() != 1 || closed_.load() != 0) return false;
  int64_t last = lastPoll_.load();
  if (last == 0) return false;
  // An idle interface stays ready, since a poll that times out counts as a success. A handler that
  // blocks for five seconds makes this false, because no new poll time is stored meanwhile.
  return nowNanos() - last <
         std::chrono::duration_cast<std::chrono::nanoseconds>(kReadyWindow).count();
}

std::optional<uint64_t> Consumer::takeFreeFrame() {
  // Sent frames are collected here only once the list runs dry. The caller's sendMu_ keeps socket_
  // in place.
  if (freeFrames_.empty()) socket_->TakeCompleted(freeFrames_);
  if (freeFrames_.empty()) return std::nullopt;
  uint64_t addr = freeFrames_.back();
  freeFrames_.pop_back();
  return addr;
}

Result<void> Consumer::Send(std::span<const uint8_t> packet) {
  if (closed_.load()) return fail("af_xdp consumer is closed");
  if (ready_.load() != 1) return fail("af_xdp socket not started");
  if (packet.empty()) return {};
  std::lock_guard send(sendMu_);
  // The checks above are only a quick way out. This one counts, because closeLocked releases the
  // socket while holding sendMu_.
  if (closed_.load()) return fail("af_xdp consumer is closed");
  if (!socket_) return fail("af_xdp socket not started");
  std::optional<uint64_t> addr;
  {
    std::lock_guard frames(framesMu_);
    addr = takeFreeFrame();
  }
  if (!addr) return fail("af_xdp no free descriptors");
  // Until the descriptor is queued the frame belongs to this call, so a failure before that must
  // return it or the pool shrinks for good.
  auto giveBack = [&] {
    std::lock_guard frames(framesMu_);
    freeFrames_.push_back(*addr);
  };
  auto len = BuildFrame(socket_->Frame(*addr, kFrameSize), packet, peerMAC_, srcMAC_);
  if (!len) {
    giveBack();
    return std::unexpected(len.error());
  }
  // The tx ring has 64 places for a pool of 128 frames, so it can be full while free frames
  // remain.
  if (!socket_->QueueTx({*addr, uint32_t(*len)})) {
    giveBack();
    return fail("af_xdp tx ring full");
  }
  // The frame is not given back when the kick fails: it is already in the tx ring, and a second
  // use would overwrite a packet still to be sent. It returns through the completion ring.
  return socket_->Kick();
}

// The receive task: refill, poll, hand each received frame to the handler in ring order.
// It alone reads the rx ring; Close waits for it to end before releasing the socket.
void Consumer::run(std::stop_token task, std::stop_token ctx) {
  std::vector<XskDesc> descs;
  descs.reserve(kRingSize);
  while (!task.stop_requested() && !ctx.stop_requested()) {
    refill();
    // The time limit bounds how long an idle task takes to notice a stop request, and so how long
    // Close waits for it.
    auto polled = socket_->Poll(kPollLimit);
    if (!polled) {
      if (onError_) onError_(polled.error());
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Keeps a lasting failure from spinning. The predicate is never true, so the wait ends by
      // timeout or by the task's stop. lastPoll_ is left alone, which lets Ready turn false after
      // five seconds of failures.
      cv.wait_for(lock, task, kPollRetry, [] { return false; });
      continue;
    }
    lastPoll_.store(nowNanos());
    descs.clear();
    socket_->TakeReceived(descs, kRingSize);
    deliver(descs);
  }
}

// Only Start, before the task exists, and the receive task call this, so the room measured first
// cannot shrink before Fill. On a fresh socket it moves 64 of the 128 frames to the fill ring and
// leaves 64 on the free list.
void Consumer::refill() {
  uint32_t room = socket_->FillFree();
  if (room == 0) return;
  std::vector<uint64_t> take;
  {
    std::lock_guard frames(framesMu_);
    socket_->TakeCompleted(freeFrames_);
    while (room > 0 && !freeFrames_.empty()) {
      take.push_back(freeFrames_.back());
      freeFrames_.pop_back();
      --room;
    }
  }
  socket_->Fill(take);
}

void Consumer::deliver(const std::vector<XskDesc>& descs) {
  for (const XskDesc& d : descs) {
    auto frame = ClassifyFrame(socket_->Frame(d.addr, d.len));
    if (onReceive_) {
      // No consumer lock is held during the handler, so Send can go on meanwhile. An error is
      // reported and the remaining frames are still delivered.
      if (auto r = onReceive_(frame); !r && onError_) onError_(r.error());
    }
    std::lock_guard frames(framesMu_);
    // Packet data may begin past the start of its frame, so the address is rounded down: 6400 -
    // 6400 % 2048 = 6144. The free list must hold frame starts only.
    freeFrames_.push_back(d.addr - d.addr % kFrameSize);
  }
}

Result<void> Consumer::Close() {
  // Set before waiting for lifeMu_, so new sends fail at once and a Start that has not yet checked
  // does nothing.
  closed_.store(1);
  std::lock_guard life(lifeMu_);
  // The receive task ends before anything it uses goes.
  if (rxTask_.joinable()) {
    rxTask_.request_stop();
    // A handler must not call Close: it runs on this task, which would then join itself.
    rxTask_.join();
  }
  return closeLocked();
}

Result<void> Consumer::closeLocked() {
  Result<void> first;
  // Keeps the first failure and lets the later steps run. A second Close finds nothing left to
  // release and reports success, even if the first one failed.
  auto keep = [&](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  std::lock_guard send(sendMu_);
  if (program_) {
    // The queue's entry goes first, so the program stops redirecting to the socket before either
    // is taken down.
    keep(program_->Unregister(uint32_t(cfg_.QueueID)));
    keep(program_->Detach());
    program_.reset();
  }
  socket_.reset();
  ready_.store(0);
  ifindex_ = 0;
  return first;
}

}  // namespace tavelo::dataplane::afxdp
