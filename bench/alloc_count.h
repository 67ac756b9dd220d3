// Counts the heap allocations (and their bytes) of the benchmark program, through a
// replacement operator new. Include it from exactly one source file of a benchmark program:
// replacement allocation functions cannot be inline.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavelo::bench {

inline std::atomic<uint64_t> allocations{0};
inline std::atomic<uint64_t> allocated_bytes{0};

}  // namespace tavelo::bench

// Memory from this operator new goes back through the matching free below; GCC cannot see
// that the pair belongs together once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  tavelo::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  tavelo::bench::allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
