#pragma once
// Counts the test program's calls of operator new and delete, so that a test can show that
// Engine::process neither allocates nor frees.

#include <cstdint>

namespace tarnel::audio::test {

std::uint64_t allocations();  // operator new calls since start, all threads
std::uint64_t deallocations();

}  // namespace tarnel::audio::test
