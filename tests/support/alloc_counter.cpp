// Replaces the allocation functions of the test program with counting ones. Without a
// sanitizer, malloc and its family are interposed too, so that allocations made inside C
// libraries (the sample-rate converter) are counted; sanitizer builds own malloc, so there only
// operator new and delete are counted.

#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// With 0 the extern "C" block is left out, and the raw helpers below call the standard functions
// instead.
#define TARNEL_COUNT_MALLOC 0
#else
// The interposed functions rely on glibc, whose __libc_ entry points reach the real allocator
// beneath the replaced names.
#define TARNEL_COUNT_MALLOC 1
#endif

namespace {
// Totals over all threads. Relaxed order is enough because no other data is published through
// them, and constant initialization makes them usable by allocations that run before main.
std::atomic<std::uint64_t> gAllocs{0};
std::atomic<std::uint64_t> gFrees{0};
// Plain thread-local words: touching them allocates nothing, even from inside malloc.
thread_local bool tCounting = false;
// Counts allocations and frees together, and only while tCounting is set on this thread.
thread_local std::uint64_t tEvents = 0;

void countAlloc() {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (tCounting) ++tEvents;
}
void countFree() {
  gFrees.fetch_add(1, std::memory_order_relaxed);
  if (tCounting) ++tEvents;
}
}  // namespace

#if TARNEL_COUNT_MALLOC
extern "C" {
// Calling malloc by its usual name from the replacements would recurse into them.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  countAlloc();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  countAlloc();
  return __libc_calloc(n, size);
}
// Counts as one allocation whether or not the block moves; no free is recorded for the old block.
void* realloc(void* p, std::size_t size) {
  countAlloc();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  countAlloc();
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  countAlloc();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  countAlloc();
  void* p = __libc_memalign(align, size);
  // The error is returned, and *out is left untouched on failure.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  // Freeing null releases nothing and is not counted.
  if (p != nullptr) countFree();
  __libc_free(p);
}
}

namespace {
// Goes past the interposed malloc, so that an operator new counts once, in allocate, and not a
// second time.
void* rawAlloc(std::size_t size) {
  return __libc_malloc(size);
}
void* rawAlignedAlloc(std::size_t align, std::size_t size) {
  return __libc_memalign(align, size);
}
void rawFree(void* p) {
  __libc_free(p);
}
}  // namespace
#else
namespace {
void* rawAlloc(std::size_t size) {
  return std::malloc(size);
}
void* rawAlignedAlloc(std::size_t align, std::size_t size) {
  // Rounds the size up to a multiple of the alignment, as aligned_alloc traditionally requires:
  // 100 bytes at 64 become 163 / 64 * 64 = 128.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}
void rawFree(void* p) {
  std::free(p);
}
}  // namespace
#endif

namespace {
// The count comes before the attempt, so a failed allocation is counted too.
void* allocate(std::size_t size) {
  countAlloc();
  // operator new must return a non-null pointer even for size 0, so one byte is requested.
  void* p = rawAlloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  countAlloc();
  std::size_t const a = static_cast<std::size_t>(align);
  void* p = rawAlignedAlloc(a, size == 0 ? a : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Serves plain and aligned blocks alike, since free accepts both.
void release(void* p) {
  if (p == nullptr) return;
  countFree();
  rawFree(p);
}
}  // namespace

namespace tarnel::audio::test {
std::uint64_t allocationCount() {
  return gAllocs.load(std::memory_order_relaxed);
}
std::uint64_t freeCount() {
  return gFrees.load(std::memory_order_relaxed);
}
// Frees are included. The value is not reset, so measure a stretch of code by the difference of
// two readings.
std::uint64_t threadAllocationCount() {
  return tEvents;
}
// Affects the calling thread only; the global totals go on counting either way.
void countThisThread(bool on) {
  tCounting = on;
}
}  // namespace tarnel::audio::test

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
// allocate reports failure by throwing; it is caught here because an exception leaving a noexcept
// function would end the program.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
// The size is not needed, as the allocator knows each block's extent.
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
// The alignment is ignored as well: aligned blocks are freed like plain ones.
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
