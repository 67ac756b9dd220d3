// In-memory stand-ins for a QUIC connection and its streams, for running the hybrid
// handshake between two ends inside one test process.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "dataplane/seal/hybrid_session.h"

namespace tavelo::dataplane::hybrid {

// One direction of an in-memory stream pair.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  // Set once by the writing end; bytes queued before it stay readable.
  bool writer_closed = false;
};

// One end of a two-way stream: it reads from one Pipe and writes to the other, which its peer
// holds the opposite way round. Destroying it does not close it, so a peer waiting in Read wakes
// only on Close, new data or its deadline.
class PipeStream : public Stream {
 public:
  PipeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  // Closes the outgoing direction only; this end can still read what the peer sends.
  void Close() override {
    *closed_ = true;
    std::lock_guard lock(out_->mu);
    out_->writer_closed = true;
    out_->cv.notify_all();
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(in_->mu);
    // The predicate is checked under the lock, so data or a close that came before the wait is not
    // missed.
    bool ready = in_->cv.wait_until(lock, deadline_,
                                    [&] { return !in_->bytes.empty() || in_->writer_closed; });
    if (!ready) return fail("deadline exceeded");
    // Ready but empty means the writer has closed. Testing for bytes first lets the reader drain
    // the queue before it sees EOF.
    if (in_->bytes.empty()) return fail("EOF");
    // Reads may be short or partial: with 10 bytes queued, a 4-byte buffer takes 4 and leaves 6
    // for the next call.
    size_t n = std::min(buf.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, buf.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + n);
    return n;
  }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { deadline_ = d; }
  Result<void> Write(std::span<const uint8_t> data) override {
    // The queue has no size limit, so a write does not wait for room and the deadline is checked
    // just once.
    if (std::chrono::steady_clock::now() > deadline_) return fail("deadline exceeded");
    std::lock_guard lock(out_->mu);
    if (*closed_) return fail("write on closed stream");
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->cv.notify_all();
    return {};
  }
  // Outlives the stream, which the handshake owns and destroys.
  std::shared_ptr<std::atomic<bool>> closed_flag() const { return closed_; }

 private:
  std::shared_ptr<Pipe> in_, out_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

inline std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> StreamPair() {
  auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  // The pipes are crossed: what the first stream writes to ab, the second reads from ab.
  return {std::make_unique<PipeStream>(ba, ab), std::make_unique<PipeStream>(ab, ba)};
}

// A connection whose exporter is a hash of a per-TLS-session secret: both ends of one
// connection share the secret, so they export the same bytes.
class FakeConnection : public Connection {
 public:
  FakeConnection(std::unique_ptr<Stream> stream, std::string tls_secret)
      : stream_(std::move(stream)), secret_(std::move(tls_secret)) {}

  Result<std::unique_ptr<Stream>> AcceptStream(std::stop_token) override {
    // Hands over the connection's single stream; a further accept or open yields a null pointer.
    return std::move(stream_);
  }
  Result<std::unique_ptr<Stream>> OpenStreamSync(std::stop_token) override {
    return std::move(stream_);
  }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) override {
    // Recorded before the error check, so a test can inspect the request even when the export
    // fails.
    label_ = label;
    context_.assign(context.begin(), context.end());
    if (export_error_) return fail("tls: handshake not complete");
    auto h = base::Sha256({base::AsBytes(secret_), base::AsBytes(label), context});
    // SHA-256 gives 32 bytes, so length must be at most 32.
    return std::vector<uint8_t>(h.begin(), h.begin() + length);
  }

  std::unique_ptr<Stream> stream_;
  std::string secret_;
  std::string label_;
  std::vector<uint8_t> context_;
  bool export_error_ = false;
};

}  // namespace tavelo::dataplane::hybrid
