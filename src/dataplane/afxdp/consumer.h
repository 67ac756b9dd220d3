// Consumer: the AF_XDP socket on one receive queue of a physical interface. Frames arriving
// on that queue are taken before the host's stack sees them and handed, one at a time, to the
// receive handler (start-up installs the AF_XDP ingress path); `Send` puts the packets the
// mesh delivers to the host out on the interface, as Ethernet frames to the peer address.
// Built by start-up when `iface` is set; `Send` is called by every connection receive task.
//
// Frames: 128 of 2048 bytes in the UMEM. Each frame has one owner at a time: the free list
// (under framesMu_), the fill ring, the rx ring and the receive handler, or the tx and
// completion rings. Only the holder of framesMu_ takes frames from the free list or the
// completion ring, so the receive task's refill and `Send` never take the same frame; a
// received frame goes back to the free list after its handler returns.
//
// Locks, in this order: lifeMu_ (Start and Close), sendMu_ (the tx ring), framesMu_.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "dataplane/afxdp/xsk_socket.h"

namespace tavelo::dataplane::afxdp {

struct Config {
  std::string Interface;
  std::string PeerMAC;  // may be empty: packets then leave without an Ethernet header
  int QueueID = 0;
  bool ZeroCopy = false;
};

using MacAddr = std::array<uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff" (or with "-"), any case.
Result<MacAddr> ParseMAC(std::string_view text);

// What the receive handler is lent for one call: the frame's IP packet (IPv4 and IPv6
// frames without their Ethernet header), or the whole frame when it carries neither.
struct ReceivedFrame {
  std::span<const uint8_t> bytes;
  bool ip = false;
};
inline constexpr size_t kEthHeaderLen = 14;
ReceivedFrame ClassifyFrame(std::span<const uint8_t> frame);

// Writes the frame for `packet` into `out` (at least the frame size): with a peer address
// the Ethernet header (peer, source, EtherType from the IP version) and the packet, else
// the bare packet. Returns the frame's length.
Result<size_t> BuildFrame(std::span<uint8_t> out, std::span<const uint8_t> packet,
                          const std::optional<MacAddr>& peer, const std::optional<MacAddr>& src);

// The settings against the host, without changing anything.
Result<void> ValidateConfig(const Config& cfg);

class Consumer {
 public:
  using ReceiveHandler = std::function<Result<void>(const ReceivedFrame&)>;
  using ErrorHandler = std::function<void(const Error&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr uint32_t kFrameSize = 2048;
  static constexpr uint32_t kFrames = 128;
  static constexpr uint32_t kRingSize = 64;
  static constexpr std::chrono::milliseconds kPollLimit{100};
  static constexpr std::chrono::milliseconds kPollRetry{10};
  static constexpr std::chrono::seconds kReadyWindow{5};

  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Handlers are set before Start.
  void OnReceive(ReceiveHandler h) { onReceive_ = std::move(h); }
  void OnError(ErrorHandler h) { onError_ = std::move(h); }

  // Attaches the redirect program, opens the socket and starts the receive task and the
  // task that closes the consumer when `ctx` ends. A failed step undoes the earlier ones.
  // A started consumer: nothing.
  Result<void> Start(std::stop_token ctx);
  // Started, not closed, and a poll succeeded within the last 5 s. Atomics only.
  bool Ready() const;
  // One packet out on the interface; an empty packet sends nothing.
  Result<void> Send(std::span<const uint8_t> packet);
  // Stops the receive task, unregisters and detaches the program, closes the socket. Every
  // step runs; the first error is returned. Later calls do nothing.
  Result<void> Close();

  const Config& config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<Consumer>> NewConsumer(const Config& cfg, Clock clock);
  Consumer(Config cfg, std::optional<MacAddr> peer, Clock clock);

  void run(std::stop_token task, std::stop_token ctx);
  void refill();
  void deliver(const std::vector<XskDesc>& descs);
  int64_t nowNanos() const;
  std::optional<uint64_t> takeFreeFrame();  // framesMu_ held
  Result<void> closeLocked();

  const Config cfg_;
  const std::optional<MacAddr> peerMAC_;
  const Clock clock_;
  ReceiveHandler onReceive_;
  ErrorHandler onError_;

  std::mutex lifeMu_;  // guards the socket and program below between Start and Close
  std::unique_ptr<XdpRedirect> program_;
  std::unique_ptr<XskSocket> socket_;
  int ifindex_ = 0;
  std::optional<MacAddr> srcMAC_;

  std::mutex sendMu_;    // the tx ring
  std::mutex framesMu_;  // the free list and the completion ring
  std::vector<uint64_t> freeFrames_;

  std::atomic<int64_t> lastPoll_{0};
  std::atomic<uint32_t> ready_{0};
  std::atomic<uint32_t> closed_{0};

  std::jthread rxTask_;
  std::jthread closer_;
};

// A consumer holding the settings and the parsed peer address; touches nothing on the host.
Result<std::unique_ptr<Consumer>> NewConsumer(const Config& cfg, Consumer::Clock clock = {});

}  // namespace tavelo::dataplane::afxdp
