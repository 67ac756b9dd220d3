// The kernel TUN interface that carries the host's mesh traffic: `tun::Open` binds a
// `tun::Device` to it (one IP packet per read or write, no packet-information header; a
// virtio header in front lets WriteBatch hand the kernel merged TCP segments), and
// `configureTUN` gives the interface the node's mesh addresses, its MTU, the link up and the
// routes of both mesh prefixes. Start-up opens and configures it once; the TUN read loop
// reads it, every connection task writes to it, and the shutdown watcher closes it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "dataplane/packet_device.h"
#include "dataplane/tun/tcp_coalesce.h"
#include "dataplane/tun/tcp_segment.h"

namespace tavelo::dataplane {

namespace tun {

inline constexpr int kMaxNameLength = 15;
inline constexpr int kMinMTU = 68;
inline constexpr int kMaxMTU = 65535;

Result<void> ValidateTUNName(std::string_view name);
Result<void> ValidateMTU(int mtu);

// Reads wait in poll() on the device and a wake-up eventfd, so Close wakes a waiting Read
// and nothing reads or writes a descriptor number after Close gave it back to the kernel.
class Device final : public PacketDevice {
 public:
  Device(base::UniqueFd file, base::UniqueFd wake, std::string name, int mtu);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // One packet per call, from one reader at a time: a TCP burst the kernel hands over whole
  // comes out as its segments, one per call, every checksum done. A buffer shorter than
  // the packet gets its first bytes only (the kernel's rule), so readers pass 65535 bytes.
  // Fails at once after Close.
  Result<size_t> Read(std::span<uint8_t> buffer) override;
  Result<size_t> ReadWaiting(std::span<uint8_t> buffer) override;

  // One whole packet; safe from many threads at once.
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  // Merges the TCP segments it can (TcpCoalescer, one per calling thread) and writes the
  // result; safe from many threads at once. A refused merged packet counts all its
  // segments as failed.
  BatchWritten WriteBatch(std::span<const std::span<const uint8_t>> packets) override;
  // Wakes a waiting Read, waits for calls in progress to leave, then closes the device;
  // the kernel removes the interface. A second Close fails.
  Result<void> Close() override;
  const std::string& Name() const override { return name_; }
  // The MTU given to Open, recorded only (configureTUN applies it to the interface).
  int MTU() const override { return mtu_; }

 private:
  // Waits until the device is ready for `events` or closed; false once closed.
  bool WaitReady(short events);
  bool Enter();
  void Leave();
  // The next segment of a burst, else one read into `buffer` after the virtio header;
  // -1 with EAGAIN when none is waiting.
  ssize_t ReadOne(std::span<uint8_t> buffer);
  // One write of `vnet` and `packet`; the packet bytes written or a failure.
  Result<size_t> WriteOne(const VirtioNetHdr& vnet, std::span<const uint8_t> packet);

  base::UniqueFd file_;
  base::UniqueFd wake_;  // eventfd written once by Close
  const std::string name_;
  const int mtu_;
  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};  // Read and Write calls in progress
  TcpSegmenter segmenter_;      // the burst being read out; the reader's only
};

// Validates name and MTU first (an invalid name never touches "/dev/net/tun"), then opens
// "/dev/net/tun" and binds it to the interface `name`, which the kernel creates when absent,
// in the network namespace of the calling thread.
Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu);

}  // namespace tun

// Error code of configureTUN when a mesh prefix is also routed through another interface.
inline constexpr std::string_view kTunRouteConflict = "tun_route_conflict";

// Gives the interface `name` the mesh IPv4 address as /32, the MTU, the link up and the
// route 100.64.0.0/10; then, when `mesh_ipv6` is not blank, that address as /128 and the
// route fd74:6176:656c::/48. Stops at the first failure. Addresses and routes already in
// place through this interface count as done, so a second run changes nothing. A mesh
// prefix the main table also routes through another interface is reported after every
// step has run, as an error with code kTunRouteConflict naming both interfaces.
Result<void> configureTUN(const std::string& name, const std::string& mesh_ip,
                          const std::string& mesh_ipv6, int mtu);

}  // namespace tavelo::dataplane
