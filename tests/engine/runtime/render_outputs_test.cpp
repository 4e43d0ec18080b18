// Block rendering after the channels on hand-built plans: talkbacks, the master and Program
// strip, buses with their limiter, outputs with their crossfade and delay, a leaving mix.

#include <gtest/gtest.h>

#include <vector>

#include "audio/engine/dsp/delay_line.h"
#include "audio/engine/dsp/limiter.h"
#include "audio/engine/dsp/strip_processor.h"
#include "plan_kit.h"

namespace tarnel::audio {
namespace {

using namespace test;

// A stereo mix whose program view carries a DC source of `level`, with one aux bus fed by a
// post send, and one sink per buffer worth listening to.
struct BusMix {
  explicit BusMix(float level, std::uint64_t rev = 1) {
    plan = newPlan(rev);
    plan->sources.push_back(dcSource(keep(*plan, gen), level));
    PlanMix m = programMix(*plan, 2, master);
    PlanChannel ch = monoChannel(*plan, 0, fader(1.0f), 1.0f);
    ch.sends.push_back(PlanSend{keep(*plan, ramp(1.0f)), 1.0f, 0, false});
    ch.minusSet = {false};
    m.channelList.push_back(std::move(ch));
    PlanBus b;
    b.ramp = keep(*plan, busGain);
    b.target = 1.0f;
    b.rows = b.cols = 2;
    b.matrix = identity(2, 2);
    b.buffer.reset(2, kBlock);
    m.buses.push_back(std::move(b));
    plan->mixes.push_back(std::move(m));
  }
  PlanMix& mix() { return plan->mixes[0]; }
  void addSinks() {
    plan->sinks.push_back(sinkOf(*plan, "program", &mix().views[0].buffer, 2, ramp(1.0f)));
    plan->sinks.push_back(sinkOf(*plan, "aux", &mix().buses[0].buffer, 2, ramp(1.0f)));
  }

  std::unique_ptr<Plan> plan;
  std::shared_ptr<GeneratorState> gen = std::make_shared<GeneratorState>();
  std::shared_ptr<RampState> master = ramp(1.0f);
  std::shared_ptr<RampState> busGain = ramp(1.0f);
};

TEST(RenderTalkback, DimsItsBusesAndAddsItsSourceWhileOn) {
  Engine e(testConfig());
  BusMix k(0.4f);
  auto tbSource = std::make_shared<GeneratorState>();
  k.plan->sources.push_back(dcSource(keep(*k.plan, tbSource), 0.3f));
  auto state = std::make_shared<TalkbackState>();
  PlanTalkback tb;
  tb.state = keep(*k.plan, state);
  tb.source = 1;
  tb.gain = 1.0f;
  tb.dim = 0.5f;
  tb.targets = {0};
  tb.matrices = {TalkbackMatrix{2, 1, {1.0f, 1.0f}}};
  k.mix().talkbacks.push_back(std::move(tb));
  k.addSinks();
  e.handOver(std::move(k.plan));

  renderBlock(e, 0);
  EXPECT_FLOAT_EQ(sinkChannel(e, 1, 0)[100], 0.4f);  // off: the bus is untouched
  state->on.store(true);
  renderBlock(e, 1);
  float const g = 1.0f / kRampFrames;  // first sample of the 10 ms on ramp
  EXPECT_NEAR(sinkChannel(e, 1, 0)[0], 0.4f * (1.0f - 0.5f * g) + 0.3f * g, 1e-6f);
  renderBlock(e, 2);
  EXPECT_NEAR(sinkChannel(e, 1, 1)[kBlock - 1], 0.4f * 0.5f + 0.3f, 1e-6f);  // fully on
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[kBlock - 1], 0.4f);  // the program is not a target
  state->on.store(false);
  for (int n = 3; n < 6; ++n) renderBlock(e, n);
  EXPECT_FLOAT_EQ(sinkChannel(e, 1, 0)[kBlock - 1], 0.4f);
}

TEST(RenderBuses, RampAndLimiterWithGainReductionOnTheMeter) {
  Engine e(testConfig());
  BusMix k(2.0f);
  k.busGain->ramp.value = 0.0f;
  k.plan->mixes[0].buses[0].meter = 0;
  prepareMeterPoints(*k.plan, {2});
  auto limiter = std::make_shared<BusLimiterState>();
  limiter->limiter.prepare(2, kRate);
  limiter->channels = 2;
  PlanBus& b = k.mix().buses[0];
  b.limiter = &keep(*k.plan, limiter)->limiter;
  b.limitCeiling = 1.0f;
  b.limitRelease = 0.999;
  k.addSinks();
  Plan* p = k.plan.get();
  e.handOver(std::move(k.plan));
  float peak = 0.0f;
  for (int n = 0; n < 7; ++n) {  // the first snapshot closes after block 7
    renderBlock(e, n);
    for (int i = 0; i < kBlock; ++i) peak = std::max(peak, sinkChannel(e, 1, 0)[i]);
  }
  EXPECT_LE(peak, 1.0f);
  EXPECT_NEAR(sinkChannel(e, 1, 0)[kBlock - 1], 1.0f, 1e-4f);  // ramped up, then limited
  MeterFrame f;
  ASSERT_TRUE(e.popMeters(f));
  EXPECT_NEAR(f.entries[0].gainReductionDb, 6.0206f, 0.01f);
  EXPECT_EQ(p->meterGr[0], 0.0f);  // gathered afresh after each snapshot
}

TEST(RenderProgram, StripAppliesFaderAndMasterRowsBeforeItsLimiter) {
  Engine e(testConfig());
  BusMix k(0.5f);
  PlanMix& m = k.mix();
  auto strip = std::make_shared<StripState>();
  strip->processor.prepare(2, kRate, 0);
  strip->channels = 2;
  m.strip = &keep(*k.plan, strip)->processor;
  m.program = StripConfig::program(ProgramSettings{}, 2, kRate);
  auto faderRamp = ramp(0.5f);
  m.fader = keep(*k.plan, faderRamp);
  m.faderTarget = 0.5f;
  k.addSinks();
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  int const lookahead = Limiter::lookaheadFor(kRate);
  EXPECT_EQ(sinkChannel(e, 0, 0)[lookahead - 1], 0.0f);  // the limiter's look-ahead delay
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[lookahead], 0.25f);
}

TEST(RenderMix, LeavingMixFadesByItsMasterAndIsRetiredByHousekeeping) {
  Engine e(testConfig());
  e.apply(ParseResult{});  // a kept document, so that housekeeping can recompile
  e.housekeeping();
  BusMix k(0.5f);
  PlanMix& m = k.mix();
  m.leaving = true;
  m.masterTarget = 0.0f;
  m.id = "gone";
  auto master = k.master;
  k.addSinks();
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  EXPECT_NEAR(sinkChannel(e, 0, 0)[0], 0.5f * (1.0f - 1.0f / kRampFrames), 1e-6f);
  EXPECT_FALSE(master->fadeDone());
  e.housekeeping();
  EXPECT_TRUE(e.store().retiredMixes.empty());
  renderBlock(e, 1);
  EXPECT_EQ(sinkChannel(e, 0, 0)[kBlock - 1], 0.0f);
  EXPECT_TRUE(master->fadeDone());
  std::size_t const before = e.plans().size();
  e.housekeeping();
  EXPECT_EQ(e.store().retiredMixes.count("gone"), 1u);
  EXPECT_EQ(e.plans().size(), before + 1);  // recompiled without the mix
  e.housekeeping();                         // already retired: no second recompile
  EXPECT_EQ(e.plans().size(), before + 1);
}

// Two mixes A (0.2) and B (0.6); an output moves from A's program to B's.
struct Switch {
  Switch() {
    a = make(0.2f, 1, nullptr);
    b = make(0.6f, 2, a.get());
  }
  std::unique_ptr<Plan> make(float unused, std::uint64_t rev, Plan* previous) {
    (void)unused;
    auto p = newPlan(rev);
    p->sources.push_back(dcSource(keep(*p, genA), 0.2f));
    p->sources.push_back(dcSource(keep(*p, genB), 0.6f));
    for (int s = 0; s < 2; ++s) {
      PlanMix m = programMix(*p, 2, s == 0 ? masterA : masterB);
      m.channelList.push_back(monoChannel(*p, s, s == 0 ? faderA : faderB, 1.0f));
      p->mixes.push_back(std::move(m));
    }
    PlanSink sink = sinkOf(*p, "out", &p->mixes[previous ? 1 : 0].views[0].buffer, 2, gain);
    sink.xfade = keep(*p, xfade);
    if (previous != nullptr) {
      sink.fadingSource = &p->mixes[0].views[0].buffer;
      sink.fadingRows = sink.fadingCols = 2;
      sink.fadingMatrix = identity(2, 2);
      sink.xfadeGeneration = 1;
    }
    p->sinks.push_back(std::move(sink));
    return p;
  }
  // What the compiler does to the shared state when it builds plan b.
  void compileTheChange() {
    xfade->done.store(false);
    xfade->generation.fetch_add(1);
  }

  std::shared_ptr<GeneratorState> genA = std::make_shared<GeneratorState>();
  std::shared_ptr<GeneratorState> genB = std::make_shared<GeneratorState>();
  std::shared_ptr<RampState> masterA = ramp(1.0f), masterB = ramp(1.0f), gain = ramp(1.0f);
  std::shared_ptr<ChannelState> faderA = fader(1.0f), faderB = fader(1.0f);
  std::shared_ptr<XfadeState> xfade = std::make_shared<XfadeState>();
  std::unique_ptr<Plan> a, b;
};

TEST(RenderOutputs, SourceChangeCrossfadesLinearlyOverRampMs) {
  Engine e(testConfig());
  Switch s;
  e.handOver(std::move(s.a));
  renderBlock(e, 0);
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[0], 0.2f);
  s.compileTheChange();
  e.handOver(std::move(s.b));
  std::vector<float> const out = renderSink0(e, 1, 4);
  float const x = 1.0f / kRampFrames;
  EXPECT_NEAR(out[0], 0.6f * x + 0.2f * (1.0f - x), 1e-6f);
  EXPECT_NEAR(out[239], 0.4f, 1e-5f);  // half way
  EXPECT_FLOAT_EQ(out[kRampFrames - 1], 0.6f);
  EXPECT_FLOAT_EQ(out.back(), 0.6f);
  EXPECT_TRUE(s.xfade->done.load());
}

// The compiler bumps the generation while the old plan still renders: the old plan must not
// start the crossfade (that would dip its output and then cut hard to the new source).
// Deliberate deviation: the crossfade generation travels in the plan, so an older plan still
// running when the compiler counts a source change cannot start the crossfade.
TEST(RenderOutputs, OnlyThePlanCarryingTheNewSourceStartsTheCrossfade) {
  Engine e(testConfig());
  Switch s;
  e.handOver(std::move(s.a));
  renderBlock(e, 0);
  s.compileTheChange();  // plan b is compiled but not yet taken by the block thread
  for (int n = 1; n < 4; ++n) {
    renderBlock(e, n);
    for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(sinkChannel(e, 0, 0)[i], 0.2f) << n;
  }
  EXPECT_FALSE(s.xfade->done.load());  // the old source may not go yet
  e.handOver(std::move(s.b));
  renderBlock(e, 4);
  EXPECT_NEAR(sinkChannel(e, 0, 0)[0], 0.6f / kRampFrames + 0.2f * (1.0f - 1.0f / kRampFrames),
              1e-6f);
}

// A second change arrives while the first crossfade runs: when the first one ends before the
// block thread takes the plan of the second, the old source must stay (done stays clear), or
// the next compile would drop the source the second crossfade has to fade out.
// Deliberate deviation: "done" stands only for the current generation's crossfade.
TEST(RenderOutputs, EndOfAnOlderCrossfadeDoesNotReleaseTheNewerOnesSource) {
  Engine e(testConfig());
  Switch s;
  Plan* b = s.b.get();
  e.handOver(std::move(s.a));
  renderBlock(e, 0);
  s.compileTheChange();
  e.handOver(std::move(s.b));
  renderBlock(e, 1);     // A to B starts
  s.compileTheChange();  // B back to A compiled; its plan is not taken yet
  for (int n = 2; n < 5; ++n) renderBlock(e, n);
  ASSERT_EQ(e.currentPlan(), b);
  ASSERT_FLOAT_EQ(sinkChannel(e, 0, 0)[0], 0.6f);  // A to B has ended
  EXPECT_FALSE(s.xfade->done.load());

  // The plan of the second change: A again, fading out B.
  auto c = s.make(0.0f, 3, b);
  PlanSink& sink = c->sinks[0];
  sink.source = &c->mixes[0].views[0].buffer;
  sink.fadingSource = &c->mixes[1].views[0].buffer;
  sink.xfadeGeneration = 2;
  e.handOver(std::move(c));
  std::vector<float> const out = renderSink0(e, 5, 8);
  float const x = 1.0f / kRampFrames;
  EXPECT_NEAR(out[0], 0.2f * x + 0.6f * (1.0f - x), 1e-6f);
  EXPECT_FLOAT_EQ(out.back(), 0.2f);
  EXPECT_TRUE(s.xfade->done.load());  // now the old source may go
  EXPECT_EQ(s.xfade->doneGeneration.load(), 2);
}

TEST(RenderOutputs, DelayLineShiftsTheOutput) {
  Engine e(testConfig());
  BusMix k(0.5f);
  k.addSinks();
  auto delay = std::make_shared<SinkDelayState>();
  delay->line.prepare(2, 24000);
  delay->channels = 2;
  delay->capacity = 24000;
  PlanSink& sink = k.plan->sinks[0];
  sink.delay = &keep(*k.plan, delay)->line;
  sink.delaySamples = 300;
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  EXPECT_EQ(sinkChannel(e, 0, 0)[kBlock - 1], 0.0f);
  renderBlock(e, 1);
  EXPECT_EQ(sinkChannel(e, 0, 0)[300 - kBlock - 1], 0.0f);
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[300 - kBlock], 0.5f);
}

TEST(RenderOutputs, SinkWithoutSourceIsSilentAndShorterBlocksRenderFewerFrames) {
  Engine e(testConfig());
  BusMix k(0.5f);
  k.addSinks();
  k.plan->sinks.push_back(sinkOf(*k.plan, "nothing", nullptr, 2, ramp(1.0f)));
  k.plan->sinks[2].out.storage.assign(2 * kBlock, 7.0f);
  e.handOver(std::move(k.plan));
  renderBlock(e, 0, 100);
  EXPECT_EQ(sinkChannel(e, 2, 0)[99], 0.0f);
  EXPECT_EQ(sinkChannel(e, 2, 0)[100], 7.0f);  // beyond the rendered frames: untouched
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[99], 0.5f);
  EXPECT_EQ(sinkChannel(e, 0, 0)[100], 0.0f);
}

}  // namespace
}  // namespace tarnel::audio
