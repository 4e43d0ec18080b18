// The exported copy path allocates nothing on the calling thread, while the copy thread and
// the engine run behind it.
#include <gtest/gtest.h>

#include <string>

#include "tests/framerelay/core/alloc_count.h"
#include "tests/framerelay/core/support.h"

namespace {

TEST(CopyEnqueue, AllocatesNothingOnTheCallingThread) {
  if (!frtest::allocationsAreCounted()) GTEST_SKIP() << "sanitizer build";
  FR_IN_FRESH_PROCESS({
    // The counter sees this thread's allocations.
    frtest::countAllocations(true);
    auto* volatile probe = new std::string(100, 'x');
    frtest::countAllocations(false);
    delete probe;
    ASSERT_GE(frtest::allocationsCounted(), 1);

    frtest::initOrFail();
    frtest::Image src = frtest::patterned(64, 16, 1);
    frtest::Source source(src);
    frtest::Ring ring(64, 16, 2);
    for (int round = 0; round < 50; ++round) {
      frtest::countAllocations(true);
      int64_t a = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 64, 16, 0, round);
      int64_t b = fr_copy_enqueue(ring.id, 1, source.handle, 8, 0, 0, 0, 64, 16, 0, round);
      int64_t busy = fr_copy_enqueue(ring.id, 1, source.handle, 8, 0, 0, 0, 64, 16, 0, round);
      frtest::countAllocations(false);
      ASSERT_GE(a, 1);
      ASSERT_GE(b, 1);
      EXPECT_TRUE(busy == -2 || busy >= 1);
      EXPECT_EQ(frtest::allocationsCounted(), 0) << round;
      ASSERT_TRUE(frtest::completionOf(b).has_value());
      if (busy >= 1) {
        ASSERT_TRUE(frtest::completionOf(busy).has_value());
      }
    }
    fr_shutdown();
  });
}

}  // namespace
