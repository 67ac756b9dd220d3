// Hybrid datagrams arrive from the direct peer, and handshake blobs from its stream: both
// must take any bytes. Datagrams are opened by a session under a fixed key, so inputs
// that mutate a valid datagram reach the replay window.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "dataplane/seal/hybrid_session.h"

using namespace tavelo;
using namespace tavelo::dataplane::hybrid;

namespace {

// A stream that reads the fuzz input and accepts every write.
class InputStream : public Stream {
 public:
  explicit InputStream(std::span<const uint8_t> in) : in_(in) {}
  void Close() override {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (in_.empty()) return fail("EOF");
    size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return n;
  }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}
  Result<void> Write(std::span<const uint8_t>) override { return {}; }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  base::Bytes32 key;
  key.fill(0x33);
  auto copied = std::move(*Session::New(key));
  auto inplace = std::move(*Session::New(key));
  auto a = copied->Decrypt(in);
  dataplane::PacketBuffer buf;
  buf.Assign(in);
  auto b = inplace->Decrypt(buf);
  if (a.has_value() != b.has_value()) std::abort();
  if (a) {
    if (a->size() + hybridOverheadBytes != size) std::abort();
    if (!std::equal(a->begin(), a->end(), buf.data().begin(), buf.data().end())) std::abort();
    if (copied->Decrypt(in)) std::abort();  // a replay
  }

  InputStream s(in);
  while (true) {
    auto blob = ReadBlob(s);
    if (!blob) break;
    if (blob->empty() || blob->size() > kMaxBlobSize) std::abort();
  }
  return 0;
}
