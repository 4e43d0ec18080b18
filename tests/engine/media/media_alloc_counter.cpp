/*
 * Replaces the global new and delete operators shown here, arrays included, by routing them
 * through allocate and release, which add to one atomic total that mediaAllocations reads.
 */
#include "tests/engine/media/media_alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_events{0};

void* allocate(std::size_t n) {
  g_events.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for 0 bytes, which would be taken for exhaustion.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void release(void* p) {
  // Deleting null frees nothing, so it is not counted.
  if (p == nullptr) return;
  g_events.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

std::uint64_t tarnel::audio::test::mediaAllocations() {
  return g_events.load(std::memory_order_relaxed);
}

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
