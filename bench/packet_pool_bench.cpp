// Packet buffers from the pool, as the packet paths take and give them back: on one and
// eight threads at once, one buffer at a time (a TUN read), a burst of 64 held before being
// released (a batch of received datagrams), and buffers filled on one thread and released
// on another (the I/O thread and a connection's task), with the heap allocations per
// buffer once the pool is warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "dataplane/wire/packet_buffer.h"

using tavelo::bench::allocations;

using tavelo::dataplane::PacketPool;

namespace {

PacketPool& Pool() {
  static PacketPool pool(4096, 2048);
  return pool;
}

void BM_PoolOneAtATime(benchmark::State& state) {
  PacketPool& pool = Pool();
  for (auto _ : state) {
    auto b = pool.Acquire();
    benchmark::DoNotOptimize(b.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolOneAtATime)->Threads(1)->Threads(8)->UseRealTime();

void BM_PoolBurst64(benchmark::State& state) {
  PacketPool& pool = Pool();
  std::vector<PacketPool::Handle> held;
  held.reserve(64);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) held.push_back(pool.Acquire());
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PoolBurst64)->Threads(1)->Threads(8)->UseRealTime();

// A filler thread acquires buffers and hands them over in batches of 64 through a one-slot
// mailbox; the benchmark's thread releases them.
void BM_PoolAcquireHereReleaseThere(benchmark::State& state) {
  PacketPool pool(4096, 2048);
  std::atomic<std::vector<PacketPool::Handle>*> mailbox{nullptr};
  std::atomic<bool> stop{false};
  std::jthread filler([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto* batch = new std::vector<PacketPool::Handle>();
      batch->reserve(64);
      for (int i = 0; i < 64; ++i) batch->push_back(pool.Acquire());
      std::vector<PacketPool::Handle>* empty = nullptr;
      while (!mailbox.compare_exchange_weak(empty, batch, std::memory_order_release)) {
        empty = nullptr;
        if (stop.load(std::memory_order_relaxed)) {
          delete batch;
          return;
        }
      }
    }
  });
  uint64_t released = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    std::vector<PacketPool::Handle>* batch = nullptr;
    while ((batch = mailbox.exchange(nullptr, std::memory_order_acquire)) == nullptr) {
    }
    released += batch->size();
    delete batch;
  }
  const uint64_t after = allocations.load();
  stop = true;
  filler.join();
  if (auto* left = mailbox.exchange(nullptr)) delete left;
  state.SetItemsProcessed(int64_t(released));
  // Two allocations per batch are the mailbox's own vector; the rest are buffers.
  state.counters["buffer_allocs/buffer"] =
      double(after - before - 2 * state.iterations()) / double(released);
}
BENCHMARK(BM_PoolAcquireHereReleaseThere)->UseRealTime();

}  // namespace
