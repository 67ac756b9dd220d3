/*
 * Pins down the bytes and limits of the layers that wrap a packet: a length-prefixed frame, a
 * relay envelope naming a target, and the buffer that lets both be added in place. Encoding and
 * wrapping come in two forms, one returning a new vector and one working on a PacketBuffer, and
 * the tests require identical bytes from both. The pool tests then follow buffers through release
 * and reuse across threads, including threads that outlive the pool.
 */
#include "dataplane/wire/codec.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tavelo::dataplane {
namespace {

// A repeatable pattern that differs from byte to byte: Bytes(3) is 1, 8, 15. Values wrap at 256
// and, as the step is odd, repeat only after 256 bytes, so shifted data is noticed.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// The frame header takes 2 bytes, so the payload limit is the MTU minus 2, and 3 is the smallest
// MTU that leaves room for a payload.
TEST(CodecTest, NewCodecBounds) {
  EXPECT_EQ(NewCodec(2).error().message(), "mtu too small");
  EXPECT_FALSE(NewCodec(-1));
  auto c = NewCodec(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MaxPayload(), 1u);
  EXPECT_TRUE(c->Encode(Bytes(1)));
  EXPECT_EQ(c->Encode(Bytes(2)).error().message(), "payload too large: 2");
}

TEST(CodecTest, EncodeAtTheDefaultCodecMtu) {
  auto c = NewCodec(1345);
  ASSERT_TRUE(c);
  auto frame = c->Encode(Bytes(1343));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 1345u);
  // The header is the payload length in big-endian order, not counting itself: 1343 = 5 * 256 +
  // 63, that is 0x05 0x3f.
  EXPECT_EQ((*frame)[0], 0x05);
  EXPECT_EQ((*frame)[1], 0x3f);
  EXPECT_EQ(c->Encode(Bytes(1344)).error().message(), "payload too large: 1344");

  PacketBuffer big;
  big.Assign(Bytes(1344));
  EXPECT_EQ(c->Encode(big).error().message(), "payload too large: 1344");
  EXPECT_EQ(big.size(), 1344u) << "a refused encode leaves the packet alone";
}

TEST(CodecTest, DecodeTable) {
  auto c = NewCodec(1345);
  ASSERT_TRUE(c);
  // The stated length must match the bytes that follow exactly. With 8 bytes present, both 7 and 9
  // are refused with the same error, so trailing bytes are not silently ignored.
  struct Case {
    std::vector<uint8_t> frame;
    const char* error;  // nullptr: decodes
    size_t payload;
  } cases[] = {
      {{0x00, 0x00}, nullptr, 0},
      {{0x00}, "frame too small", 0},
      {{}, "frame too small", 0},
      {{0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, nullptr, 8},
      {{0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 8}, "frame length mismatch", 0},
      {{0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}, "frame length mismatch", 0},
      {{0xff, 0xff}, "frame length mismatch", 0},
  };
  // Decoding ignores the MTU: a frame larger than it still decodes.
  auto large = Bytes(2000);
  // The length field excludes its own two bytes: 2000 - 2 = 1998, written as 0x07 0xce.
  large[0] = uint8_t(1998 >> 8);
  large[1] = uint8_t(1998 & 0xff);
  for (auto& c2 : cases) {
    auto copy = c->Decode(c2.frame);
    // The same frame goes through the in-place form, which must agree with the copying one on both
    // result and error text.
    PacketBuffer buf;
    buf.Assign(c2.frame);
    auto inplace = c->Decode(buf);
    if (c2.error) {
      ASSERT_FALSE(copy);
      EXPECT_EQ(copy.error().message(), c2.error);
      ASSERT_FALSE(inplace);
      EXPECT_EQ(inplace.error().message(), c2.error);
    } else {
      ASSERT_TRUE(copy) << copy.error().message();
      ASSERT_TRUE(inplace);
      EXPECT_EQ(copy->size(), c2.payload);
      EXPECT_EQ(std::vector<uint8_t>(buf.data().begin(), buf.data().end()), *copy);
      EXPECT_TRUE(std::equal(copy->begin(), copy->end(), c2.frame.begin() + 2));
    }
  }
  auto d = c->Decode(large);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 1998u);
}

TEST(CodecTest, RoundTripsInBothForms) {
  auto c = NewCodec(1345);
  ASSERT_TRUE(c);
  // Covers an empty payload and the largest one allowed, 1345 - 2 = 1343. The size also seeds the
  // pattern, so the payloads differ in content.
  for (size_t n : {0, 1, 64, 1343}) {
    auto payload = Bytes(n, uint8_t(n));
    auto frame = c->Encode(payload);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*c->Decode(*frame), payload);

    PacketBuffer buf;
    buf.Assign(payload);
    ASSERT_TRUE(c->Encode(buf));
    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), buf.data().begin(), buf.data().end()));
    ASSERT_TRUE(c->Decode(buf));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.data().begin(), buf.data().end()));
  }
}

// The envelope is "RLY", a version byte, the id's length as two big-endian bytes, the id, then the
// payload. The payload has no length of its own and runs to the end of the datagram.
TEST(RelayDatagramTest, WrapLayoutAndErrors) {
  auto env = WrapDatagram("ab", std::vector<uint8_t>{1, 2, 3, 4, 5});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<uint8_t>{'R', 'L', 'Y', 0x01, 0x00, 0x02, 'a', 'b', 1, 2, 3, 4, 5}));

  auto empty = WrapDatagram("", std::vector<uint8_t>{1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "relay datagram target is empty");
  EXPECT_TRUE(empty.error().is(kErrRelayDatagramNoTarget));

  // 65535 is the largest id length that two bytes can hold. One byte more is refused, with an
  // error that must not be mistaken for the missing-target one.
  std::string max_id(65535, 'x');
  EXPECT_TRUE(WrapDatagram(max_id, std::vector<uint8_t>{}));
  auto too_long = WrapDatagram(max_id + "x", std::vector<uint8_t>{});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "relay datagram target too large");
  EXPECT_FALSE(too_long.error().is(kErrRelayDatagramNoTarget));
}

TEST(RelayDatagramTest, RoundTripsThroughTheRelayParser) {
  // The 300-byte id needs both length bytes (0x01 0x2c), which would expose swapped or dropped
  // halves that shorter ids hide.
  for (std::string id : {std::string("n"), std::string("node-0b7c2f8e-4a1d-4c55-9e7a-1f0a2b3c4d5e"),
                         std::string(300, 'z')}) {
    auto payload = Bytes(100);
    auto env = WrapDatagram(id, payload);
    ASSERT_TRUE(env);
    PacketBuffer buf;
    buf.Assign(payload);
    ASSERT_TRUE(WrapDatagram(id, buf));
    EXPECT_TRUE(std::equal(env->begin(), env->end(), buf.data().begin(), buf.data().end()));

    auto parsed = ParseRelayDatagram(*env);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->target_peer_id, id);
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), parsed->payload.begin(), parsed->payload.end()));
  }
}

// One row for each refusal: shorter than the 6-byte header, wrong magic, unknown version, zero id
// length, and an id stated as 3 bytes when 2 follow.
TEST(RelayDatagramTest, ParseRefusesMalformedEnvelopes) {
  struct Case {
    std::vector<uint8_t> env;
    const char* error;
  } cases[] = {
      {{'R', 'L', 'Y', 1, 0}, "relay datagram too small"},
      {{'R', 'L', 'X', 1, 0, 1, 'a'}, "relay datagram magic mismatch"},
      {{'R', 'L', 'Y', 2, 0, 1, 'a'}, "relay datagram version 2 not supported"},
      {{'R', 'L', 'Y', 1, 0, 0, 'a'}, "relay datagram target is empty"},
      {{'R', 'L', 'Y', 1, 0, 3, 'a', 'b'}, "relay datagram truncated"},
  };
  for (const auto& c : cases) {
    auto r = ParseRelayDatagram(c.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An id with nothing after it is a valid envelope with an empty payload.
  auto r = ParseRelayDatagram(std::vector<uint8_t>{'R', 'L', 'Y', 1, 0, 1, 'a'});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->payload.empty());
}

TEST(PacketBufferTest, LayersWriteAroundThePacketInPlace) {
  // The 8 and 4 are the room in front and behind, and the Prepend(8) and Append(4) below use them
  // up exactly. That is why the payload may not move there but may move afterwards.
  PacketBuffer buf(64, 8, 4);
  buf.Assign(Bytes(10));
  const uint8_t* first = buf.data().data();
  auto head = buf.Prepend(8);
  std::fill(head.begin(), head.end(), 0xaa);
  auto tail = buf.Append(4);
  std::fill(tail.begin(), tail.end(), 0xbb);
  EXPECT_EQ(buf.size(), 22u);
  EXPECT_EQ(buf.data().data() + 8, first) << "payload did not move";
  // Beyond the room left, the packet moves (or the storage grows) but keeps its bytes.
  buf.Prepend(3)[0] = 0x11;
  buf.Append(100)[99] = 0x22;
  // 22 + 3 + 100 = 125. The payload now starts at 3 + 8 = 11 and ends at 20, so 21 is the first
  // 0xbb byte and 124 the last one appended.
  EXPECT_EQ(buf.size(), 125u);
  EXPECT_EQ(buf.data()[0], 0x11);
  EXPECT_EQ(buf.data()[3], 0xaa);
  EXPECT_EQ(buf.data()[11], Bytes(10)[0]);
  EXPECT_EQ(buf.data()[21], 0xbb);
  EXPECT_EQ(buf.data()[124], 0x22);
  // Takes off what was added: 3 + 8 bytes in front and 4 + 100 behind, leaving the 10 payload
  // bytes.
  buf.TrimFront(11);
  buf.TrimBack(104);
  EXPECT_EQ(std::vector<uint8_t>(buf.data().begin(), buf.data().end()), Bytes(10));
}

TEST(PacketBufferTest, PoolReusesBuffers) {
  PacketPool pool(2);
  PacketBuffer* first;
  {
    auto a = pool.Acquire();
    first = a.get();
    a->Assign(Bytes(5));
  }
  auto b = pool.Acquire();
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(b->empty()) << "a reused buffer comes back empty";
  EXPECT_EQ(b->headroom(), PacketBuffer::kDefaultHeadroom);
  // Bytes written into the tail are not part of the packet until Commit adds them to its size.
  auto tail = b->Tail();
  tail[0] = 7;
  b->Commit(1);
  EXPECT_EQ(b->data()[0], 7);
}

// Buffers filled on one thread and released on others come back to the pool, in any
// mix of threads ending before and after the pool; ASan reports any buffer lost or freed
// twice, TSan any unsynchronised hand-over.
TEST(PacketBufferTest, PoolTakesBuffersBackFromOtherThreads) {
  constexpr int kBuffers = 200;
  auto pool = std::make_unique<PacketPool>(1024, 256);
  // Raw addresses, kept just to recognise buffers later; the handles in `filled` own them. As the
  // handles are all held at once, 200 distinct addresses are expected.
  std::set<PacketBuffer*> made;
  std::vector<PacketPool::Handle> filled;
  for (int i = 0; i < kBuffers; ++i) {
    filled.push_back(pool->Acquire());
    filled.back()->Assign(Bytes(10));
    made.insert(filled.back().get());
  }
  ASSERT_EQ(made.size(), size_t(kBuffers));
  // Four threads release them and end: their caches go back to the shared list.
  {
    std::vector<std::jthread> releasers;
    for (int t = 0; t < 4; ++t) {
      std::vector<PacketPool::Handle> mine;
      // Deals the handles out in steps of four, 50 to a thread. The threads are joined at the end
      // of the scope, so their caches have been given back before SharedFree is read. The bound of
      // 1024 is above 200, so none are freed.
      for (int i = t; i < kBuffers; i += 4) mine.push_back(std::move(filled[i]));
      releasers.emplace_back([m = std::move(mine)]() mutable { m.clear(); });
    }
  }
  EXPECT_EQ(pool->SharedFree(), size_t(kBuffers));
  // Every buffer is handed out again before any new one is made, empty.
  for (int i = 0; i < kBuffers; ++i) {
    filled[i] = pool->Acquire();
    EXPECT_TRUE(made.contains(filled[i].get())) << "buffer " << i << " is new";
    EXPECT_TRUE(filled[i]->empty());
  }

  // A thread that is still alive holds buffers of the pool in its cache when the pool ends,
  // then meets a new pool (maybe at the same address) and ends itself.
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  // Declared after the mutex and condition variable, so it is joined before they are destroyed.
  std::jthread late([&] {
    {
      std::vector<PacketPool::Handle> mine;
      // Takes the first ten handles and releases them on this thread. The main thread leaves
      // `filled` alone until stage 1 says this is done.
      for (int i = 0; i < 10; ++i) mine.push_back(std::move(filled[i]));
    }
    {
      std::unique_lock lock(mu);
      stage = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
    }
    // This thread's cache may still refer to the pool that has ended. The new pool must not be
    // served from those leftovers, even if it has the same address.
    PacketPool next(16, 256);
    auto b = next.Acquire();
    b->Assign(Bytes(3));
    EXPECT_EQ(b->size(), 3u);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stage == 1; });
  }
  // Releases the 190 handles still held before the pool goes away; the first ten are already
  // empty.
  filled.clear();
  pool.reset();
  {
    std::lock_guard lock(mu);
    stage = 2;
    cv.notify_all();
  }
}

// Past the shared list's bound, released buffers are freed, not kept.
TEST(PacketBufferTest, PoolKeepsAtMostItsBound) {
  PacketPool pool(4, 64);
  {
    std::vector<PacketPool::Handle> many;
    for (int i = 0; i < 100; ++i) many.push_back(pool.Acquire());
    // The temporary thread is joined at once, so its cache is flushed before the count is read: of
    // 100 buffers, 4 are kept and 96 freed.
    std::jthread([m = std::move(many)]() mutable { m.clear(); }).join();
  }
  EXPECT_EQ(pool.SharedFree(), 4u);
  // With a bound of 0 a released buffer is not put on the shared list at all.
  PacketPool uncached(0, 64);
  { auto b = uncached.Acquire(); }
  EXPECT_EQ(uncached.SharedFree(), 0u);
}

}  // namespace
}  // namespace tavelo::dataplane
