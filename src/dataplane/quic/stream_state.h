// The state of one bidirectional QUIC stream, shared by its QuicStream handle and its
// connection. Private to dataplane/quic; guarded by the connection's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::dataplane {

class StreamState {
 public:
  explicit StreamState(int64_t stream_id) : id(stream_id) {}
  int64_t id;
  // receiving side
  std::deque<uint8_t> rx;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  // sending side: chunks stay until acknowledged, as ngtcp2 refers to them until then
  std::deque<std::vector<uint8_t>> tx_chunks;
  uint64_t tx_base = 0;  // stream offset of tx_chunks.front()
  uint64_t tx_sent = 0;  // bytes handed to ngtcp2
  uint64_t tx_end = 0;   // bytes queued
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;
  std::optional<std::string> tx_error;
  bool gone = false;      // ngtcp2 closed the stream
  bool released = false;  // the handle is gone: nothing reads, queued sending goes on
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool HasPending() const {
    return !tx_error && !gone && (tx_sent < tx_end || (fin_wanted && !fin_sent));
  }
};

}  // namespace tavelo::dataplane
