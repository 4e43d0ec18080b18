// Engine::process allocates and frees nothing: a large plan with every rendering path, plan
// switches with ramps, meter snapshots and loudness resets, counted block by block.

#include <gtest/gtest.h>

#include "rich_plan.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using namespace test;

TEST(EngineProcess, AllocatesAndFreesNothing) {
  {  // the counter sees this program's allocations
    std::uint64_t const before = allocationCount();
    auto probe = std::make_unique<int>(1);
    ASSERT_EQ(allocationCount(), before + 1);
  }
  Engine e(testConfig());
  RichState st;
  e.handOver(richPlan(st, 1, 1.0f));
  e.handOver(richPlan(st, 2, 0.5f));  // two plans at once: one retired unrendered
  std::uint64_t news = 0;
  std::uint64_t deletes = 0;
  auto counted = [&](std::int64_t n, int frames = kBlock) {
    std::uint64_t const a = allocationCount();
    std::uint64_t const d = freeCount();
    renderBlock(e, n, frames);
    news += allocationCount() - a;
    deletes += freeCount() - d;
  };
  std::int64_t n = 0;
  for (; n < 40; ++n) counted(n);
  MeterFrame f;
  int frames = 0;
  while (e.popMeters(f)) ++frames;
  EXPECT_GT(frames, 0);
  e.resetLoudness("");
  e.handOver(richPlan(st, 3, 0.8f));  // the new plan changes every target and the crossfade
  for (; n < 80; ++n) counted(n);
  e.housekeeping();
  counted(n, 0);  // an empty block runs every step with no frames
  for (; n < 90; ++n) counted(n);
  EXPECT_EQ(news, 0u);
  EXPECT_EQ(deletes, 0u);
  EXPECT_EQ(e.currentPlan()->revision, 3u);
  float peak = 0.0f;
  for (PlanSink const& s : e.currentPlan()->sinks) {
    for (float v : s.out.storage) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(peak, 0.0f);  // the plan really renders audio
}

}  // namespace
}  // namespace tarnel::audio
