// Replaces the global allocation functions of this test program with counting ones.

#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so counting works even for allocations made by static constructors.
std::atomic<std::uint64_t> gNew{0};
std::atomic<std::uint64_t> gDelete{0};

void* allocate(std::size_t size, std::size_t align) {
  // Counted before the attempt, so a failed allocation counts too. Relaxed order is enough because
  // no other data depends on the counter.
  gNew.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for a lack of memory.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128.
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  // Deleting null is legal and is not counted.
  if (p == nullptr) return;
  gDelete.fetch_add(1, std::memory_order_relaxed);
  // free takes memory from both malloc and aligned_alloc, so one release serves all forms.
  std::free(p);
}

}  // namespace

namespace tarnel::audio::test {
std::uint64_t allocations() {
  return gNew.load(std::memory_order_relaxed);
}
std::uint64_t deallocations() {
  return gDelete.load(std::memory_order_relaxed);
}
}  // namespace tarnel::audio::test

void* operator new(std::size_t n) {
  // Alignment 0 selects plain malloc.
  return allocate(n, 0);
}
void* operator new[](std::size_t n) {
  return allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
// This form must return null instead of throwing, so the bad_alloc from allocate stops here.
void* operator new(std::size_t n, std::nothrow_t const&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::nothrow_t const&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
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
