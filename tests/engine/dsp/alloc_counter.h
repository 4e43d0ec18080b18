#pragma once
// Counts heap allocations made by the test program, so that tests can prove that real-time
// calls neither allocate nor free. Used on the test's own thread.

#include <cstdint>

namespace tarnel::audio::test {

// Allocations and frees since the program started (all threads).
std::uint64_t allocationCount();
std::uint64_t freeCount();

// Counts the allocations and frees between its construction and the call of the getters.
class AllocationScope {
 public:
  AllocationScope() : allocs_(allocationCount()), frees_(freeCount()) {}
  std::uint64_t allocations() const { return allocationCount() - allocs_; }
  std::uint64_t frees() const { return freeCount() - frees_; }

 private:
  std::uint64_t allocs_;
  std::uint64_t frees_;
};

}  // namespace tarnel::audio::test
