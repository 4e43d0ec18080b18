#include "audio/engine/gain_ramp.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/engine/render.h"

namespace tarnel::audio {
namespace {

std::vector<float> run(GainRamp& r, std::int64_t t0, int n) {
  std::vector<float> out;
  for (int k = 0; k < n; ++k) out.push_back(r.advance(t0 + k));
  return out;
}

TEST(GainRamp, LinearRampReachesTargetExactlyOnItsLastSample) {
  GainRamp r;
  r.value = r.target = 0.0f;
  r.schedule(1.0f, 4, 100);
  auto g = run(r, 100, 6);
  EXPECT_FLOAT_EQ(g[0], 0.25f);
  EXPECT_FLOAT_EQ(g[1], 0.5f);
  EXPECT_FLOAT_EQ(g[2], 0.75f);
  EXPECT_EQ(g[3], 1.0f);
  EXPECT_EQ(g[4], 1.0f);
  EXPECT_TRUE(r.idle());
}

TEST(GainRamp, ZeroFramesJumpsAtItsStartSample) {
  GainRamp r;
  r.value = r.target = 1.0f;
  r.schedule(0.0f, 0, 10);
  auto g = run(r, 8, 4);
  EXPECT_EQ(g, (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(r.restsAtZero());
}

TEST(GainRamp, FutureStartHoldsValueInsideTheBlock) {
  GainRamp r;
  r.value = r.target = 0.5f;
  r.schedule(1.0f, 2, 3);
  auto g = run(r, 0, 6);
  EXPECT_EQ(g, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.75f, 1.0f, 1.0f}));
}

TEST(GainRamp, SameTargetWhileRunningDoesNotRestart) {
  GainRamp r;
  r.schedule(1.0f, 10, 0);
  run(r, 0, 5);
  r.schedule(1.0f, 10, 5);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.remaining, 5);
  auto g = run(r, 5, 5);
  EXPECT_EQ(g.back(), 1.0f);
}

TEST(GainRamp, OtherTargetWhileRunningRestartsFromCurrentValue) {
  GainRamp r;
  r.schedule(1.0f, 10, 0);
  run(r, 0, 5);  // value 0.5
  r.schedule(0.0f, 5, 5);
  auto g = run(r, 5, 5);
  EXPECT_FLOAT_EQ(g[0], 0.4f);
  EXPECT_EQ(g[4], 0.0f);
}

TEST(GainRamp, RestingAtTargetOnlyUpdatesTarget) {
  GainRamp r;
  r.value = 0.7f;
  r.target = 0.2f;
  r.schedule(0.7f, 100, 0);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.target, 0.7f);
}

TEST(GainRamp, RepeatedScheduleKeepsTheSameRequestAndNegativeFramesAreZero) {
  GainRamp r;
  r.schedule(1.0f, -5, 7);
  EXPECT_TRUE(r.pending);
  EXPECT_EQ(r.pendingFrames, 0);
  r.schedule(1.0f, -1, 7);
  EXPECT_EQ(r.startSample, 7);
  r.schedule(0.5f, 3, 9);
  EXPECT_EQ(r.pendingTarget, 0.5f);
  EXPECT_EQ(r.startSample, 9);
}

// A block's row of gains is what one advance per sample gives, whether the ramp rests, starts
// before, inside, on the last sample of or after the block, runs on or ends inside it.
TEST(GainRamp, BlockRowEqualsOneAdvancePerSample) {
  struct Case {
    float value;
    float target;
    std::int64_t frames;  // < 0: nothing scheduled
    std::int64_t start;
  };
  constexpr std::int64_t t0 = 1000;
  constexpr int F = 64;
  std::vector<Case> const cases = {
      {0.5f, 0.5f, -1, 0},           {0.0f, 1.0f, 40, t0 - 20}, {0.0f, 1.0f, 40, t0 + 10},
      {0.25f, 1.0f, 10, t0 + F - 1}, {1.0f, 0.0f, 10, t0 + F},  {1.0f, 0.0f, 500, t0 - 100},
      {0.0f, 0.7f, 0, t0 + 5},       {0.3f, 0.3f, 50, t0},      {0.0f, 1.0f, 3, t0 + 60}};
  Plan plan;
  for (Case const& c : cases) {
    GainRamp a;
    a.value = a.target = c.value;
    if (c.frames >= 0) a.schedule(c.target, c.frames, c.start);
    if (c.start < t0) {  // already running when the block starts
      for (std::int64_t t = c.start; t < t0; ++t) a.advance(t);
    }
    GainRamp b = a;
    for (int block = 0; block < 3; ++block) {
      render::Block blk{plan};
      blk.frames = F;
      blk.t0 = t0 + block * F;
      std::vector<float> row(F, -1.0f);
      render::advanceInto(a, row.data(), blk);
      std::vector<float> const expected = run(b, blk.t0, F);
      EXPECT_EQ(row, expected) << c.frames << " from " << c.start << ", block " << block;
      EXPECT_EQ(a.remaining, b.remaining);
      EXPECT_EQ(a.pending, b.pending);
    }
  }
}

}  // namespace
}  // namespace tarnel::audio
