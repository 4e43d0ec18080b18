// Meter snapshots on hand-built plans: their period, exact levels, flags, dropped periods,
// the order popMeters drains plans in, and loudness resets.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/engine/dsp/loudness_meter.h"
#include "plan_kit.h"

namespace tarnel::audio {
namespace {

using namespace test;

// A DC source into a stereo mix; meter point 0 is the channel in the program view (2
// channels), point 1 the program view itself, point 2 a silent mono source of the cue.
struct Metered {
  explicit Metered(float level, std::uint64_t rev = 1) {
    plan = newPlan(rev, {2, 2, 2});
    plan->sources.push_back(dcSource(keep(*plan, gen), level));
    PlanMix m = programMix(*plan, 2, ramp(1.0f));
    m.views[0].meter = 1;
    PlanChannel ch = monoChannel(*plan, 0, fader(1.0f), 1.0f);
    ch.viewMeters = {0};
    m.channelList.push_back(std::move(ch));
    plan->mixes.push_back(std::move(m));
    plan->cueMeter = 2;
  }
  float& level() { return plan->sources[0].level; }

  std::unique_ptr<Plan> plan;
  std::shared_ptr<GeneratorState> gen = std::make_shared<GeneratorState>();
};

float db(double x) {
  return static_cast<float>(20.0 * std::log10(x));
}

TEST(MeterSnapshots, CloseEverySampleRateOver30FramesCarryingTheRemainder) {
  Engine e(testConfig());
  e.handOver(Metered(0.5f).plan);
  std::vector<int> closedAfter;
  MeterFrame f;
  for (int n = 1; n <= 50; ++n) {
    renderBlock(e, n - 1);
    while (e.popMeters(f)) closedAfter.push_back(n);
  }
  EXPECT_EQ(closedAfter, (std::vector<int>{7, 13, 19, 25, 32, 38, 44, 50}));
}

// A meter rate above the sample rate truncates the period to 0 frames: every block closes a
// snapshot. A rate of 0 meters nothing.
TEST(MeterSnapshots, PeriodBelowOneFrameClosesEveryBlockAndRateZeroNone) {
  struct Case {
    double rateHz;
    int snapshots;  // over 3 blocks, each read right after it
  };
  for (Case const c : {Case{96000.0, 3}, Case{0.0, 0}}) {
    SCOPED_TRACE(c.rateHz);
    EngineConfig config = testConfig();
    config.meterRateHz = c.rateHz;
    Engine e(config);
    e.handOver(Metered(0.5f).plan);
    int snapshots = 0;
    MeterFrame f;
    for (int n = 0; n < 3; ++n) {
      renderBlock(e, n);
      while (e.popMeters(f)) ++snapshots;
    }
    EXPECT_EQ(snapshots, c.snapshots);
  }
}

TEST(MeterSnapshots, ExactLevelsFlagsAndTime) {
  Engine e(testConfig());
  Metered k(0.5f, 0x1'0000'0007ull);
  Plan* p = k.plan.get();
  e.handOver(std::move(k.plan));
  for (int n = 0; n < 7; ++n) renderBlock(e, n);
  MeterFrame f;
  ASSERT_TRUE(e.popMeters(f));
  EXPECT_EQ(f.revision, 7u);  // the low 32 bits
  EXPECT_DOUBLE_EQ(f.timeMs, 7.0 * kBlock * 1000.0 / kRate);
  ASSERT_EQ(f.entries.size(), 3u);
  for (std::uint16_t i = 0; i < 2; ++i) {
    MeterEntry const& m = f.entries[i];
    EXPECT_EQ(m.point, i);
    ASSERT_EQ(m.peakDb.size(), 2u);
    EXPECT_FLOAT_EQ(m.peakDb[0], db(0.5));
    EXPECT_FLOAT_EQ(m.rmsDb[1], db(0.5));
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.gainReductionDb, 0.0f);
  }
  EXPECT_EQ(f.entries[2].peakDb, (std::vector<float>{-120.0f, -120.0f}));  // silent cue
  EXPECT_EQ(f.entries[2].rmsDb, (std::vector<float>{-120.0f, -120.0f}));

  p->sources[0].level = 1.0f;  // peaks at exactly 1.0 for one period
  for (int n = 7; n < 13; ++n) renderBlock(e, n);
  ASSERT_TRUE(e.popMeters(f));
  EXPECT_EQ(f.entries[0].flags, MeterEntry::clipped);
  EXPECT_EQ(f.entries[0].peakDb[0], 0.0f);
  EXPECT_EQ(f.entries[2].flags, 0);
  p->sources[0].level = 0.25f;
  for (int n = 13; n < 19; ++n) renderBlock(e, n);
  ASSERT_TRUE(e.popMeters(f));
  EXPECT_EQ(f.entries[0].flags, 0);  // the clip bit lasts one snapshot
  EXPECT_FLOAT_EQ(f.entries[0].peakDb[1], db(0.25));
  EXPECT_FALSE(e.popMeters(f));
}

TEST(MeterSnapshots, SeventhUnreadPeriodIsDroppedWithItsLevels) {
  Engine e(testConfig());
  Metered k(0.5f);
  Plan* p = k.plan.get();
  e.handOver(std::move(k.plan));
  int const closes[] = {7, 13, 19, 25, 32, 38, 44, 50};
  int n = 0;
  auto runPeriod = [&](int period, float level) {
    p->sources[0].level = level;
    for (; n < closes[period]; ++n) renderBlock(e, n);
  };
  for (int period = 0; period < 6; ++period) runPeriod(period, 0.5f);
  runPeriod(6, 0.25f);  // no free snapshot left: this period is lost
  MeterFrame f;
  std::vector<float> peaks;
  while (e.popMeters(f)) peaks.push_back(f.entries[0].peakDb[0]);
  ASSERT_EQ(peaks.size(), 6u);
  for (float peak : peaks) EXPECT_FLOAT_EQ(peak, db(0.5));
  runPeriod(7, 0.125f);
  ASSERT_TRUE(e.popMeters(f));
  EXPECT_FLOAT_EQ(f.entries[0].peakDb[0], db(0.125));  // period 7 did not leak into period 8
  EXPECT_FALSE(e.popMeters(f));
}

TEST(MeterSnapshots, OldPlanDrainsFirstAndAPlanWithoutPointsStillSnapshots) {
  Engine e(testConfig());
  e.handOver(Metered(0.5f, 1).plan);
  for (int n = 0; n < 7; ++n) renderBlock(e, n);
  e.handOver(newPlan(2));  // no meter points at all
  for (int n = 7; n < 19; ++n) renderBlock(e, n);
  MeterFrame f;
  std::vector<std::uint32_t> order;
  while (e.popMeters(f)) {
    order.push_back(f.revision);
    EXPECT_EQ(f.entries.size(), f.revision == 1 ? 3u : 0u);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 2}));
}

TEST(MeterSnapshots, LoudnessResetHappensAtTheNextBlockThatFeedsTheMeter) {
  Engine e(testConfig());
  Metered k(0.5f);
  k.plan->sources[0].frequency = 1000.0;
  auto loud = std::make_shared<LoudnessState>();
  loud->meter.prepare(2, kRate);
  loud->channels = 2;
  k.plan->mixes[0].views[0].loudness = keep(*k.plan, loud);
  e.store().loudnessStates["m1/program/bus:program"] = loud;
  e.handOver(std::move(k.plan));
  for (int n = 0; n < 40; ++n) renderBlock(e, n);
  EXPECT_GT(loud->meter.momentary, -20.0f);
  ASSERT_TRUE(e.resetLoudness("m1/program/bus:program"));
  EXPECT_GT(loud->meter.momentary, -20.0f);  // nothing happens on the control thread
  renderBlock(e, 40);
  EXPECT_EQ(loud->meter.momentary, -120.0f);
  EXPECT_EQ(loud->resetsSeen, 1);
}

}  // namespace
}  // namespace tarnel::audio
