/*
 * Adapts QUIC connections and streams to the interfaces the hybrid handshake expects. Each
 * accepted or opened stream is wrapped in an object that shares ownership of it and forwards the
 * calls, while errors pass through unchanged.
 */
#include "dataplane/conn/quic_hybrid.h"

namespace tavelo::dataplane {

namespace {

class quicStreamWrapper : public hybrid::Stream {
 public:
  explicit quicStreamWrapper(std::shared_ptr<QuicStream> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = s_->Read(buf);
    // A read of zero bytes into a buffer with room means the stream has ended. It becomes an error
    // so that a caller looping until its buffer is full stops instead of spinning; a zero-length
    // request still succeeds with zero.
    if (n && *n == 0 && !buf.empty()) return fail("EOF");
    return n;
  }
  void SetDeadline(std::chrono::steady_clock::time_point deadline) override {
    s_->SetDeadline(deadline);
  }
  Result<void> Write(std::span<const uint8_t> data) override { return s_->Write(data); }

 private:
  std::shared_ptr<QuicStream> s_;
};

}  // namespace

quicWrapper::quicWrapper(std::shared_ptr<QuicConnection> conn,
                         std::chrono::steady_clock::time_point accept_deadline)
    : conn_(std::move(conn)), accept_deadline_(accept_deadline) {}

Result<std::unique_ptr<hybrid::Stream>> quicWrapper::AcceptStream(std::stop_token stop) {
  auto s = conn_->AcceptStream(stop, accept_deadline_);
  if (!s) return std::unexpected(s.error());
  return std::make_unique<quicStreamWrapper>(std::move(*s));
}

Result<std::vector<uint8_t>> quicWrapper::ExportKeyingMaterial(std::string_view label,
                                                               std::span<const uint8_t> context,
                                                               size_t length) {
  return conn_->ExportKeyingMaterial(label, context, length);
}

Result<std::unique_ptr<hybrid::Stream>> quicWrapper::OpenStreamSync(std::stop_token stop) {
  // The accept deadline is not applied here; of the two, only the stop token is passed on when
  // opening a stream.
  auto s = conn_->OpenStreamSync(stop);
  if (!s) return std::unexpected(s.error());
  return std::make_unique<quicStreamWrapper>(std::move(*s));
}

std::unique_ptr<quicWrapper> WrapConnection(std::shared_ptr<QuicConnection> conn,
                                            std::chrono::steady_clock::time_point accept_deadline) {
  return std::make_unique<quicWrapper>(std::move(conn), accept_deadline);
}

}  // namespace tavelo::dataplane
