// The Host's block thread, stepped with a rendered plan, a device output and a tap, allocates
// and frees nothing from its first sleep on: handover, Engine::process, fade, writes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "host_support.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

class HostBlockAlloc : public ::testing::Test, public test::HostRig {};

TEST_F(HostBlockAlloc, BlockThreadPassAllocatesNothing) {
  std::atomic<std::uint64_t> count{0};
  std::atomic<int> sleeps{0};
  clock.setRealtimeHook([] { test::countThisThread(true); });
  clock.setSleepHook([&] {
    count.store(test::threadAllocationCount(), std::memory_order_release);
    sleeps.fetch_add(1, std::memory_order_acq_rel);
  });
  start();
  playOnes();
  step();  // the first block takes the plan and the table
  std::uint64_t const before = count.load();
  for (int i = 0; i < 40; ++i) step(i == 20 ? 150.0 : 0.0);
  host->fadeTarget.store(0.5f);
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(count.load() - before, 0u);
  EXPECT_GE(sleeps.load(), 46);
  EXPECT_EQ(drainTap().size(), 46u);
  destroyHost();  // the hooks use this test's locals
}

}  // namespace
}  // namespace tarnel::audio
