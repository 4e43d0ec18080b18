#include "tests/framerelay/core/alloc_count.h"

#include <cstdlib>
#include <new>

// Sanitizer runtimes bring their own operator new; the counting replacement is left out there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FR_COUNT_ALLOCATIONS 0
#else
#define FR_COUNT_ALLOCATIONS 1
#endif

#if FR_COUNT_ALLOCATIONS
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;

void* allocate(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace frtest {
void countAllocations(bool on) {
  if (on) allocations = 0;
  counting = on;
}
int allocationsCounted() {
  return allocations;
}
bool allocationsAreCounted() {
  return true;
}
}  // namespace frtest

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

#else
namespace frtest {
void countAllocations(bool) {}
int allocationsCounted() {
  return 0;
}
bool allocationsAreCounted() {
  return false;
}
}  // namespace frtest
#endif
