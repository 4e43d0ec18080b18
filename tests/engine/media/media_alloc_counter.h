#pragma once
// Counts heap allocations of the media test program (global operator new replaced), so that
// tests can show that real-time calls neither allocate nor free.

#include <cstdint>

namespace tarnel::audio::test {

std::uint64_t mediaAllocations();

// Allocations (including frees) made between construction and count().
class AllocationCount {
 public:
  AllocationCount() : start_(mediaAllocations()) {}
  std::uint64_t count() const { return mediaAllocations() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace tarnel::audio::test
