#pragma once
// Counts the heap allocations and frees of the test program that links it (operator new and
// delete replaced; without a sanitizer malloc and its family too, so that allocations inside C
// libraries count), so that tests can prove that real-time calls neither allocate nor free.

#include <cstdint>

namespace tarnel::audio::test {

// Allocations and frees since the program started, all threads.
std::uint64_t allocationCount();
std::uint64_t freeCount();

// Allocations plus frees made by the calling thread while its counting was on.
std::uint64_t threadAllocationCount();
// Turns counting for the calling thread on or off (off at a thread's start).
void countThisThread(bool on);

// Counts the allocations and frees of all threads between its construction and the getters.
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
