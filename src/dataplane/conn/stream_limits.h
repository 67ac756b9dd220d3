// StreamLimits: the process's caps on live peer streams, over all connections and per peer.
// The per-connection cap of the stream dispatch bounds one connection; these bound a peer
// that opens many connections, and the process as a whole, so that the stream tasks (and
// with them the threads) stay bounded whatever the peers do. A peer is its certificate's
// name (or, without one, its address). Built by start-up; the stream dispatch asks it before
// serving a stream and resets the stream when it says no.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavelo::dataplane {

// Live streams the process serves at once; each holds a stream task (a bridged one two
// threads) while it lives.
inline constexpr int kMaxProcessStreams = 256;
// Live streams of one peer over all its connections.
inline constexpr int kMaxPeerStreams = 64;
// After refusing a stream a connection accepts its next one only when its peer has room again
// or this long has passed. Meanwhile its new streams wait unaccepted and hold the peer's
// stream credit, so a peer cannot open and have reset thousands of streams a second.
inline constexpr std::chrono::seconds kStreamRefusalPause{1};

// Which cap refused a stream; the text is the metric label and the log field.
enum class streamRefusal { kProcess, kPeer };
std::string_view streamRefusalText(streamRefusal r);

class StreamLimits {
 public:
  explicit StreamLimits(int max_process = kMaxProcessStreams, int max_peer = kMaxPeerStreams);
  StreamLimits(const StreamLimits&) = delete;
  StreamLimits& operator=(const StreamLimits&) = delete;

  // One admitted stream; gives its place back when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class StreamLimits;
    Slot(StreamLimits* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
    StreamLimits* owner_;
    std::string peer_;
  };

  // A place for one more stream of `peer`, or the cap that is full.
  std::expected<Slot, streamRefusal> Admit(std::string_view peer);
  // Waits until `peer` could be admitted, `limit` has passed or `stop` is requested.
  void WaitForRoom(std::string_view peer, std::chrono::nanoseconds limit, std::stop_token stop);
  int Live() const;
  int LiveOf(std::string_view peer) const;

 private:
  void Release(const std::string& peer);
  bool RoomLocked(const std::string& peer) const;

  const int max_process_;
  const int max_peer_;
  mutable std::mutex mu_;             // guards live_ and per_peer_
  std::condition_variable_any room_;  // a stream ended
  int live_ = 0;
  // peer name → its live streams (absent at zero)
  std::unordered_map<std::string, int> per_peer_;
};

}  // namespace tavelo::dataplane
