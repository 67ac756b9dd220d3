#include "dataplane/tun/tun_device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/json/gofmt.h"
#include "base/text.h"
#include "core/mesh_addressing.h"
#include "dataplane/tun/route_netlink.h"

namespace tavelo::dataplane {

namespace tun {

namespace {

bool NameCharOK(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '_' || c == '-');
}

}  // namespace

Result<void> ValidateTUNName(std::string_view name) {
  if (name.empty()) return fail("tun name is empty");
  if (name.size() > static_cast<size_t>(kMaxNameLength)) {
    return fail(
        fmt::format("tun name too long: {} bytes (max {} bytes)", name.size(), kMaxNameLength));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameCharOK(name[i], i == 0)) {
      return fail(
          fmt::format("tun name contains invalid characters: {} (only alphanumeric, hyphens, and "
                      "underscores allowed, must start with letter or number)",
                      base::GoQuote(name)));
    }
  }
  return {};
}

Result<void> ValidateMTU(int mtu) {
  if (mtu < kMinMTU) return fail(fmt::format("mtu too small: {} (minimum {})", mtu, kMinMTU));
  if (mtu > kMaxMTU) return fail(fmt::format("mtu too large: {} (maximum {})", mtu, kMaxMTU));
  return {};
}

Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu) {
  if (auto ok = ValidateTUNName(name); !ok) return std::unexpected(ok.error());
  if (auto ok = ValidateMTU(mtu); !ok) return std::unexpected(ok.error());

  // Non-blocking: reads wait in poll() beside the wake-up, never in read().
  base::UniqueFd file(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail("open /dev/net/tun: " + base::ErrnoText(errno));

  struct ifreq req;
  std::memset(&req, 0, sizeof(req));
  std::memcpy(req.ifr_name, name.data(), name.size());  // at most 15 bytes: stays terminated
  // A virtio header on every packet, so a write may carry a GSO packet and a read may
  // bring one.
  req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(file.get(), TUNSETIFF, &req) < 0) {
    return fail("ioctl TUNSETIFF: " + base::ErrnoText(errno));
  }
  // The host's TCP then hands over bursts of up to 64 KiB, one read each, and the reads
  // cut them into segments; a kernel without the offloads still gives plain packets.
  (void)::ioctl(file.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail("eventfd: " + base::ErrnoText(errno));
  return std::make_unique<Device>(std::move(file), std::move(wake), name, mtu);
}

Device::Device(base::UniqueFd file, base::UniqueFd wake, std::string name, int mtu)
    : file_(std::move(file)), wake_(std::move(wake)), name_(std::move(name)), mtu_(mtu) {}

Device::~Device() {
  if (!closed_.load()) (void)Close();
}

bool Device::Enter() {
  active_.fetch_add(1);
  if (closed_.load()) {
    Leave();
    return false;
  }
  return true;
}

void Device::Leave() {
  if (active_.fetch_sub(1) == 1) active_.notify_all();
}

bool Device::WaitReady(short events) {
  pollfd fds[2] = {{file_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || closed_.load()) return false;
    return true;  // readable, writable, or an error the next call reports
  }
}

ssize_t Device::ReadOne(std::span<uint8_t> buffer) {
  if (segmenter_.Pending()) {
    if (size_t n = segmenter_.Next(buffer); n > 0) return static_cast<ssize_t>(n);
  }
  VirtioNetHdr vnet;
  iovec iov[2] = {{&vnet, sizeof(vnet)}, {buffer.data(), buffer.size()}};
  ssize_t n = ::readv(file_.get(), iov, 2);
  if (n < 0) return n;
  if (n < static_cast<ssize_t>(sizeof(vnet))) {
    errno = EIO;
    return -1;
  }
  auto packet = buffer.first(static_cast<size_t>(n) - sizeof(vnet));
  // A packet the kernel did not make the way it makes them (only a fault of its own
  // would) goes on as read, to be refused and counted down the path like any other.
  if (vnet.gso_type == kVnetGsoNone) {
    if (vnet.flags & kVnetNeedsCsum) (void)FinishChecksum(vnet, packet);
    return static_cast<ssize_t>(packet.size());
  }
  // A burst: its first segment now, the rest from the next reads.
  if (packet.size() < buffer.size() && segmenter_.Load(vnet, packet)) {
    if (size_t first = segmenter_.Next(buffer); first > 0) return static_cast<ssize_t>(first);
  }
  return static_cast<ssize_t>(packet.size());
}

Result<size_t> Device::Read(std::span<uint8_t> buffer) {
  if (!Enter()) return fail(fmt::format("read {}: file already closed", name_));
  for (;;) {
    ssize_t n = ReadOne(buffer);
    if (n >= 0) {
      Leave();
      return static_cast<size_t>(n);
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && WaitReady(POLLIN)) continue;
    Leave();
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return fail(fmt::format("read {}: file already closed", name_));
    }
    return fail(fmt::format("read {}: {}", name_, base::ErrnoText(err)));
  }
}

Result<size_t> Device::ReadWaiting(std::span<uint8_t> buffer) {
  if (!Enter()) return fail(fmt::format("read {}: file already closed", name_));
  for (;;) {
    ssize_t n = ReadOne(buffer);
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    Leave();
    if (n >= 0) return static_cast<size_t>(n);
    if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
    return fail(fmt::format("read {}: {}", name_, base::ErrnoText(err)));
  }
}

Result<size_t> Device::WriteOne(const VirtioNetHdr& vnet, std::span<const uint8_t> packet) {
  for (;;) {
    iovec iov[2] = {{const_cast<VirtioNetHdr*>(&vnet), sizeof(vnet)},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    ssize_t n = ::writev(file_.get(), iov, 2);
    if (n >= 0) return static_cast<size_t>(std::max<ssize_t>(n - ssize_t(sizeof(vnet)), 0));
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && WaitReady(POLLOUT)) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return fail(fmt::format("write {}: file already closed", name_));
    }
    return fail(fmt::format("write {}: {}", name_, base::ErrnoText(err)));
  }
}

Result<size_t> Device::Write(std::span<const uint8_t> packet) {
  if (!Enter()) return fail(fmt::format("write {}: file already closed", name_));
  auto w = WriteOne(VirtioNetHdr{}, packet);
  Leave();
  return w;
}

BatchWritten Device::WriteBatch(std::span<const std::span<const uint8_t>> packets) {
  BatchWritten done;
  if (packets.empty()) return done;
  if (!Enter()) {
    done.failed = packets.size();
    done.error = Error(fmt::format("write {}: file already closed", name_));
    return done;
  }
  // Scratch for the merged packets, kept between batches; each writer thread has its own.
  thread_local TcpCoalescer coalescer;
  for (const auto& out : coalescer.Coalesce(packets)) {
    // Counted as the packets given: a merged packet stands for its segments.
    if (auto w = WriteOne(out.vnet, out.bytes); w) {
      done.bytes += out.packet_bytes;
    } else {
      done.failed += out.packets;
      if (!done.error) done.error = w.error();
    }
  }
  Leave();
  return done;
}

Result<void> Device::Close() {
  if (closed_.exchange(true)) return fail(fmt::format("close {}: file already closed", name_));
  uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof(one)) < 0) {
    // Cannot happen for a fresh eventfd; a waiting call would then only see the flag at its
    // next wake-up, so do not close under it.
    return fail(fmt::format("close {}: wake-up: {}", name_, base::ErrnoText(errno)));
  }
  for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
  file_.reset();
  wake_.reset();
  return {};
}

}  // namespace tun

namespace {

// Adds `text`/`prefix_len` to the link; already present counts as done.
Result<void> assignTUNAddress(RouteNetlink& nl, int link, const std::string& text, int prefix_len,
                              std::string_view label) {
  auto ip = base::IPAddr::Parse(text);
  if (!ip || prefix_len > ip->BitLen()) {
    return fail(fmt::format("parse {}: invalid CIDR address: {}/{}", label, text, prefix_len));
  }
  if (auto ok = nl.AddAddress(link, *ip, prefix_len); !ok && !ok.error().is(kNetlinkExists)) {
    return fail(ok.error(), fmt::format("assign {}", label));
  }
  return {};
}

// Adds the route to `prefix` through the link. Already present counts as done only when the
// route goes through this link; every other link routing the prefix is added to `conflicts`.
Result<void> addTUNRoute(RouteNetlink& nl, int link, const std::string& link_name,
                         const base::IPPrefix& prefix, std::string_view label,
                         std::vector<std::string>& conflicts) {
  auto added = nl.AddRoute(link, prefix);
  if (!added && !added.error().is(kNetlinkExists)) {
    return fail(added.error(), fmt::format("add {}", label));
  }
  auto links = nl.RouteLinks(prefix);
  if (!links) return fail(links.error(), fmt::format("add {}", label));
  for (int other : *links) {
    if (other == link) continue;
    auto name = nl.LinkName(other);
    conflicts.push_back(fmt::format("{} already goes through {}, not {}", prefix.ToString(),
                                    name ? *name : fmt::format("link {}", other), link_name));
  }
  return {};
}

}  // namespace

Result<void> configureTUN(const std::string& name, const std::string& mesh_ip,
                          const std::string& mesh_ipv6, int mtu) {
  auto nl = RouteNetlink::Connect();
  if (!nl) return fail(nl.error(), "find tun device");
  auto link = (*nl)->LinkIndex(name);
  if (!link) return fail(link.error(), "find tun device");
  if (auto ok = assignTUNAddress(**nl, *link, mesh_ip, core::TUNAddressPrefix, "mesh ip"); !ok) {
    return ok;
  }
  if (auto ok = (*nl)->SetLinkMTU(*link, mtu); !ok) return fail(ok.error(), "set mtu");
  if (auto ok = (*nl)->SetLinkUp(*link); !ok) return fail(ok.error(), "bring up");
  std::vector<std::string> conflicts;
  if (auto ok = addTUNRoute(**nl, *link, name, core::meshSubnet(), "mesh route", conflicts); !ok) {
    return ok;
  }
  if (!base::TrimSpace(mesh_ipv6).empty()) {
    if (!core::ParseMeshIPv6(mesh_ipv6)) {
      return fail(fmt::format("invalid mesh ipv6: {}", base::GoQuote(mesh_ipv6)));
    }
    if (auto ok = assignTUNAddress(**nl, *link, mesh_ipv6, core::TUNIPv6AddressPrefix, "mesh ipv6");
        !ok) {
      return ok;
    }
    if (auto ok =
            addTUNRoute(**nl, *link, name, core::meshIPv6Subnet(), "mesh ipv6 route", conflicts);
        !ok) {
      return ok;
    }
  }
  if (!conflicts.empty()) {
    std::string text = "mesh route conflict: ";
    for (size_t i = 0; i < conflicts.size(); ++i) text += (i ? "; " : "") + conflicts[i];
    return fail(text, kTunRouteConflict);
  }
  return {};
}

}  // namespace tavelo::dataplane
