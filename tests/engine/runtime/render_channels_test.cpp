// Block rendering of sources and channels on hand-built plans: generators, feeds, the channel
// input, fader, pan glide, scenes and the document's take time, cue, sends and mix-minus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>
#include <vector>

#include "audio/document/strip.h"
#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/media/media_player.h"
#include "audio/engine/render.h"
#include "plan_kit.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using namespace test;

// One DC source into one stereo mix with one channel, played by one sink of the program view.
struct OneChannel {
  explicit OneChannel(float level, float faderStart = 1.0f, float faderTarget = 1.0f) {
    plan = newPlan(1);
    plan->sources.push_back(dcSource(keep(*plan, gen), level));
    PlanMix mix = programMix(*plan, 2, master);
    mix.channelList.push_back(monoChannel(*plan, 0, chFader, faderTarget));
    chFader->ramp.value = chFader->ramp.target = faderStart;
    plan->mixes.push_back(std::move(mix));
  }
  PlanMix& mix() { return plan->mixes[0]; }
  PlanChannel& channel() { return mix().channelList[0]; }
  // Adds the sink of the program view (after every mix is in place).
  void addSink() {
    plan->sinks.push_back(sinkOf(*plan, "out", &mix().views[0].buffer, 2, sinkGain));
  }

  std::unique_ptr<Plan> plan;
  std::shared_ptr<GeneratorState> gen = std::make_shared<GeneratorState>();
  std::shared_ptr<RampState> master = ramp(1.0f);
  std::shared_ptr<ChannelState> chFader = fader(1.0f);
  std::shared_ptr<RampState> sinkGain = ramp(1.0f);
};

// Renders `blocks` blocks from host time startMs and compares the engine's stereo source 0
// with what `twin` renders for the same block; true when any sample was not silent.
template <typename Twin>
bool matchesTwin(Engine& e, Plan const& p, int blocks, double startMs, Twin&& twin) {
  std::vector<float> l(kBlock), r(kBlock);
  float* out[] = {l.data(), r.data()};
  bool sawAudio = false;
  for (int n = 0; n < blocks; ++n) {
    double const now = startMs + n * kBlock * 1000.0 / kRate;
    e.process(kBlock, static_cast<std::int64_t>(n) * kBlock, now);
    twin(out, n, now);
    Buffer const& got = p.sources[0].output;
    if (!std::equal(l.begin(), l.end(), got.ptrs[0]) ||
        !std::equal(r.begin(), r.end(), got.ptrs[1])) {
      ADD_FAILURE() << "block " << n << " differs from the twin";
      return false;
    }
    sawAudio = sawAudio || std::any_of(l.begin(), l.end(), [](float v) { return v != 0.0f; });
  }
  return sawAudio;
}

TEST(RenderSources, SineAdvancesByTwoPiOver48AndWrapsEvery48Samples) {
  Engine e(testConfig());
  auto plan = newPlan(1);
  auto g = std::make_shared<GeneratorState>();
  PlanSource s;
  s.kind = PlanSource::kindGenerator;
  s.channels = 1;
  s.frequency = 1000.0;
  s.level = 0.5f;
  s.generator = keep(*plan, g);
  s.output.reset(1, kBlock);
  plan->sources.push_back(std::move(s));
  Plan* p = plan.get();
  e.handOver(std::move(plan));
  renderBlock(e, 0);
  float const* x = p->sources[0].output.ptrs[0];
  double const inc = 2.0 * std::numbers::pi / 48.0;
  for (int k = 0; k < kBlock; ++k) {
    double const phase = std::fmod(k * inc, 2.0 * std::numbers::pi);
    ASSERT_NEAR(x[k], 0.5 * std::sin(phase), 1e-6) << k;
  }
  // 256 samples = 5 whole periods + 16 samples; the phase wrapped 5 times.
  EXPECT_NEAR(g->phase, 16 * inc, 1e-9);
}

// The generator against its per-sample formula, sample for sample and in its carried phase,
// over blocks of uneven lengths: wraps every 48 samples, every few samples near Nyquist, a first
// wrap from just below 2 pi, and phases the vector sine hands to std::sin (negative ones from a
// negative frequency, ones beyond 2 pi from a frequency above the sample rate).
TEST(RenderSources, SineEqualsThePerSampleFormulaAcrossBlocksAndWraps) {
  struct Case {
    char const* name;
    double frequency;
    double startPhase;
  };
  Case const cases[] = {
      {"1000 Hz", 1000.0, 0.0},
      {"997 Hz", 997.0, 0.0},
      {"near Nyquist", 23999.0, 1.0},
      {"wraps at once", 3.0, std::nextafter(2.0 * std::numbers::pi, 0.0)},
      {"still", 0.0, 2.5},
      {"negative frequency", -440.0, 0.25},
      {"above the sample rate", 60000.0, 0.0},
  };
  int const blockFrames[] = {256, 256, 63, 1, 65, 200, 64, 256};
  for (Case const& c : cases) {
    auto plan = newPlan(1);
    auto g = std::make_shared<GeneratorState>();
    g->phase = c.startPhase;
    PlanSource s;
    s.kind = PlanSource::kindGenerator;
    s.channels = 1;
    s.frequency = c.frequency;
    s.level = 0.8f;
    s.generator = keep(*plan, g);
    s.output.reset(1, kBlock);
    render::Block b{*plan};
    b.sampleRate = kRate;

    constexpr double twoPi = 2.0 * std::numbers::pi;
    double const inc = twoPi * c.frequency / kRate;
    double phase = c.startPhase;
    int wraps = 0;
    for (int frames : blockFrames) {
      b.frames = frames;
      test::AllocationScope scope;
      render::renderSource(b, s);
      EXPECT_EQ(scope.allocations(), 0u) << c.name;
      for (int k = 0; k < frames; ++k) {
        float const want = static_cast<float>(std::sin(phase)) * 0.8f;
        ASSERT_EQ(s.output.ptrs[0][k], want) << c.name << " sample " << k << " phase " << phase;
        phase += inc;
        if (phase >= twoPi) {
          phase -= twoPi;
          ++wraps;
        }
      }
      ASSERT_EQ(g->phase, phase) << c.name;
    }
    if (c.frequency > 0.0) {
      EXPECT_GT(wraps, 0) << c.name;
    }
  }
}

TEST(RenderSources, PinkNoiseStartsOneXorshiftStepAfterTheSeed) {
  Engine e(testConfig());
  auto plan = newPlan(1);
  auto g = std::make_shared<GeneratorState>();
  PlanSource s;
  s.kind = PlanSource::kindGenerator;
  s.channels = 1;
  s.pink = true;
  s.level = 1.0f;
  s.generator = keep(*plan, g);
  s.output.reset(1, kBlock);
  plan->sources.push_back(std::move(s));
  Plan* p = plan.get();
  e.handOver(std::move(plan));
  renderBlock(e, 0);

  std::uint32_t x = 0x9e3779b9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  float const w = static_cast<float>(x) * 2.3283064365386963e-10f * 2.0f - 1.0f;
  float const gains =
      0.0555179f + 0.0750759f + 0.1538520f + 0.3104856f + 0.5329522f - 0.0168980f + 0.5362f;
  EXPECT_NEAR(p->sources[0].output.ptrs[0][0], w * gains * 0.11f, 1e-6f);
  EXPECT_NE(g->noise, 0x9e3779b9u);
  float peak = 0.0f;
  for (int k = 0; k < kBlock; ++k)
    peak = std::max(peak, std::fabs(p->sources[0].output.ptrs[0][k]));
  EXPECT_GT(peak, 0.01f);
  EXPECT_LT(peak, 1.0f);
}

TEST(RenderSources, FeedReadsItsSyncBufferAndSilentOrMissingSourcesClear) {
  SyncBuffer::Config c;
  c.channels = 2;
  c.maxBlock = kBlock;
  auto feed = std::make_shared<SyncBuffer>(c);
  SyncBuffer twin(c);  // the same writes, read directly
  std::vector<float> block(2 * kBlock);
  for (int k = 0; k < kBlock; ++k) {
    block[2 * k] = 0.25f * std::sin(0.05f * k);
    block[2 * k + 1] = -0.5f;
  }
  for (std::uint32_t i = 0; i < 40; ++i) {
    double const t = i * kBlock * 1000.0 / kRate;
    feed->write(block.data(), kBlock, t, i, false, false);
    twin.write(block.data(), kBlock, t, i, false, false);
  }

  Engine e(testConfig());
  auto plan = newPlan(1);
  PlanSource s;
  s.kind = PlanSource::kindFeed;
  s.channels = 2;
  s.feed = keep(*plan, feed);
  s.output.reset(2, kBlock);
  plan->sources.push_back(std::move(s));
  PlanSource silent;
  silent.channels = 1;
  silent.output.reset(1, kBlock);
  silent.output.storage.assign(kBlock, 9.0f);  // cleared by the first block
  plan->sources.push_back(std::move(silent));
  Plan* p = plan.get();
  e.handOver(std::move(plan));

  EXPECT_TRUE(matchesTwin(
      e, *p, 30, 100.0, [&](float* const* out, int, double now) { twin.read(out, kBlock, now); }));
  for (float v : p->sources[1].output.storage) ASSERT_EQ(v, 0.0f);
}

// A transport player whose window already holds one second of a ramp signal.
std::shared_ptr<MediaPlayer> playingPlayer() {
  auto player = std::make_shared<MediaPlayer>("clip", kRate, 0);
  auto window = std::make_unique<DecodeWindow>(1, kRate, 0);
  for (std::int64_t f = 0; f < kRate; ++f)
    window->frame(f)[0] = 0.001f * static_cast<float>(f % 500);
  window->validEnd.store(kRate);
  window->endFrame.store(kRate);
  window->readyGeneration.store(1);
  player->attachWindow(std::move(window), 1000.0);
  PlayerCommand play;
  play.kind = PlayerCommand::kPlay;
  player->pushCommand(play);
  return player;
}

TEST(RenderSources, PlayerRendersThroughItsMediaPlayer) {
  auto player = playingPlayer();
  auto twin = playingPlayer();
  PlayerParams params;
  params.mode = PlayerParams::kEngine;
  Engine e(testConfig());
  auto plan = newPlan(1);
  PlanSource s;
  s.kind = PlanSource::kindPlayer;
  s.channels = 2;
  s.player = keep(*plan, player);
  s.params = params;
  s.output.reset(2, kBlock);
  plan->sources.push_back(std::move(s));
  Plan* p = plan.get();
  e.handOver(std::move(plan));
  EXPECT_TRUE(matchesTwin(e, *p, 4, 0.0, [&](float* const* out, int n, double now) {
    twin->render(params, out, 2, kBlock, static_cast<std::int64_t>(n) * kBlock, now);
  }));
}

TEST(RenderChannels, PlanSwitchRampsFromTheCurrentGainAndKeepsRunningRamps) {
  Engine e(testConfig());
  OneChannel first(1.0f, 0.0f, 1.0f);
  first.addSink();
  auto f = first.chFader;
  e.handOver(std::move(first.plan));
  renderBlock(e, 0);  // the fader is at 256/480 on its way to 1
  float const reached = f->ramp.value;
  ASSERT_NEAR(reached, 256.0f / kRampFrames, 1e-6f);

  // Same target: the running ramp goes on, it does not restart.
  OneChannel same(1.0f, 0.0f, 1.0f);
  same.chFader = f;
  same.plan->mixes[0].channelList[0].ramp = keep(*same.plan, f);
  same.addSink();
  e.handOver(std::move(same.plan));
  renderBlock(e, 1);
  EXPECT_EQ(f->ramp.value, 1.0f);  // 480 samples after the first block's start

  // Another target: a new 480-sample ramp from where the fader is.
  OneChannel down(1.0f, 0.0f, 0.25f);
  down.plan->mixes[0].channelList[0].ramp = keep(*down.plan, f);
  down.addSink();
  e.handOver(std::move(down.plan));
  renderBlock(e, 2);
  EXPECT_NEAR(sinkChannel(e, 0, 0)[0], 1.0f - 0.75f / kRampFrames, 1e-6f);
  EXPECT_NEAR(sinkChannel(e, 0, 0)[kBlock - 1], 1.0f - 0.75f * kBlock / kRampFrames, 1e-5f);
}

TEST(RenderChannels, FaderRampsOverRampMsAndTheProgramReachesTheSink) {
  Engine e(testConfig());
  OneChannel k(0.5f, 0.0f, 1.0f);
  k.addSink();
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  renderBlock(e, 1);
  std::vector<float> left;
  float const* l = sinkChannel(e, 0, 0);
  float const* r = sinkChannel(e, 0, 1);
  // Block 1 holds samples 256 .. 511 of the 480-sample ramp.
  for (int i = 0; i < kBlock; ++i) {
    int const n = kBlock + i;
    float const expect = n + 1 >= kRampFrames ? 0.5f : 0.5f * (n + 1) / kRampFrames;
    ASSERT_NEAR(l[i], expect, 1e-6f) << n;
    ASSERT_EQ(l[i], r[i]);
  }
  EXPECT_EQ(l[kRampFrames - kBlock - 1], 0.5f);  // exactly the target on the ramp's last sample
}

TEST(RenderChannels, InputMatrixTrimAndPolarity) {
  Engine e(testConfig());
  OneChannel k(0.25f);
  PlanChannel& ch = k.channel();
  ch.inChannels = 2;
  ch.inRows = 2;
  ch.inCols = 1;
  ch.inMatrix = {1.0f, 0.5f};
  ch.trim = 2.0f;
  ch.polarity = {1.0f, -1.0f};
  ch.cols = 2;
  ch.matrix = identity(2, 2);
  k.addSink();
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[10], 0.5f);
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 1)[10], -0.25f);
}

TEST(RenderChannels, ChangedPanGlidesAcrossExactlyOneBlock) {
  Engine e(testConfig());
  OneChannel k(1.0f);
  PlanChannel& ch = k.channel();
  ch.matrix = {0.0f, 1.0f};
  ch.oldRows = 2;
  ch.oldCols = 1;
  ch.oldMatrix = {1.0f, 0.0f};
  ch.matrixChanged = true;
  k.addSink();
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  float const* l = sinkChannel(e, 0, 0);
  float const* r = sinkChannel(e, 0, 1);
  for (int i = 0; i < kBlock; ++i) {
    ASSERT_NEAR(r[i], static_cast<float>(i + 1) / kBlock, 1e-6f) << i;
    ASSERT_NEAR(l[i], 1.0f - static_cast<float>(i + 1) / kBlock, 1e-6f) << i;
  }
  EXPECT_EQ(r[kBlock - 1], 1.0f);
  EXPECT_EQ(l[kBlock - 1], 0.0f);
  EXPECT_FALSE(e.currentPlan()->mixes[0].channelList[0].matrixChanged);
  renderBlock(e, 1);
  EXPECT_EQ(sinkChannel(e, 0, 0)[0], 0.0f);
  EXPECT_EQ(sinkChannel(e, 0, 1)[0], 1.0f);
}

// A mix with one scene; the channel is in it. The program view's gate opens with the plan.
struct SceneMix : OneChannel {
  explicit SceneMix(std::optional<double> atMs) : OneChannel(1.0f) {
    auto doc = std::make_shared<ParseResult>();
    doc->state.at = atMs;
    plan->document = doc;
    PlanMix& m = mix();
    PlanScene scene;
    scene.ramp = keep(*plan, sceneGain);
    scene.gain = 1.0f;
    scene.frames = 100;
    scene.buffer.reset(2, kBlock);
    m.scenes.push_back(std::move(scene));
    m.views[0].gates = {&keep(*plan, gate)->ramp};
    m.views[0].gateTargets = {1.0f};
    m.sceneRows.assign(kBlock, 0.0f);
    layOutGateRows(m, kBlock);
    channel().scene = 0;
    addSink();
  }
  std::shared_ptr<RampState> sceneGain = ramp(1.0f);
  std::shared_ptr<RampState> gate = ramp(0.0f);
};

TEST(RenderChannels, ProgramGatesWaitForTheDocumentsTakeTime) {
  // hostTimeMs of block n is n x 256 / 48 ms; the take 10 ms after block 0 is sample 480.
  struct Case {
    std::optional<double> atMs;
    int firstOpenSample;
  };
  // Deliberate deviation: a take too far ahead to convert (1e300) never starts.
  // -1: the take lies beyond any sample time and the gates stay shut.
  for (Case c : {Case{10.0, 480}, Case{-50.0, 0}, Case{std::nullopt, 0}, Case{1e300, -1}}) {
    SCOPED_TRACE(c.firstOpenSample);
    Engine e(testConfig());
    SceneMix k(c.atMs);
    e.handOver(std::move(k.plan));
    std::vector<float> const out = renderSink0(e, 0, 3);
    if (c.firstOpenSample < 0) {
      EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
      continue;
    }
    if (c.firstOpenSample > 0) {
      EXPECT_EQ(out[c.firstOpenSample - 1], 0.0f);
    }
    EXPECT_NEAR(out[c.firstOpenSample], 0.01f, 1e-6f);  // first of 100 gate steps
    EXPECT_EQ(out[c.firstOpenSample + 99], 1.0f);
  }
}

TEST(RenderChannels, UnknownSceneIsSilentInViewsAndSendsButHeardInTheCue) {
  Engine e(testConfig());
  SceneMix k(std::nullopt);
  k.gate->ramp.value = k.gate->ramp.target = 1.0f;
  PlanMix& m = k.mix();
  PlanBus aux;
  aux.ramp = keep(*k.plan, ramp(1.0f));
  aux.target = 1.0f;
  aux.rows = aux.cols = 2;
  aux.matrix = identity(2, 2);
  aux.buffer.reset(2, kBlock);
  m.buses.push_back(std::move(aux));
  PlanChannel& ch = k.channel();
  ch.sceneFound = false;
  ch.sends.push_back(PlanSend{keep(*k.plan, ramp(1.0f)), 1.0f, 0, true});
  ch.minusSet = {false};
  ch.cueRamp = keep(*k.plan, ramp(1.0f));
  ch.cueTarget = 1.0f;
  ch.cueRows = ch.cueCols = 2;
  ch.cueMatrix = identity(2, 2);
  Plan& p = *k.plan;
  p.sinks.push_back(sinkOf(p, "aux", &m.buses[0].buffer, 2, ramp(1.0f)));
  p.sinks.push_back(sinkOf(p, "cue", &p.cue, 2, ramp(1.0f)));
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  EXPECT_EQ(sinkChannel(e, 0, 0)[5], 0.0f);  // program view
  EXPECT_EQ(sinkChannel(e, 1, 0)[5], 0.0f);  // pre send
  EXPECT_EQ(sinkChannel(e, 2, 0)[5], 1.0f);  // cue
}

TEST(RenderChannels, SendsMixMinusAndMinusList) {
  Engine e(testConfig());
  OneChannel k(1.0f);
  PlanMix& m = k.mix();
  for (bool minus : {false, true, true}) {
    PlanBus b;
    b.ramp = keep(*k.plan, ramp(1.0f));
    b.target = 1.0f;
    b.mixMinus = minus;
    b.rows = b.cols = 2;
    b.matrix = identity(2, 2);
    b.buffer.reset(2, kBlock);
    m.buses.push_back(std::move(b));
  }
  k.chFader->ramp.value = k.chFader->ramp.target = 0.5f;
  k.channel().target = 0.5f;
  auto toMinus = ramp(0.0f);
  PlanChannel& ch = k.channel();
  ch.sends.push_back(PlanSend{keep(*k.plan, ramp(1.0f)), 1.0f, 0, true});   // pre: 1.0
  ch.sends.push_back(PlanSend{keep(*k.plan, ramp(0.5f)), 0.5f, 0, false});  // post: 0.25
  ch.sends.push_back(PlanSend{keep(*k.plan, toMinus), 1.0f, 1, false});     // ignored
  ch.minusSet = {false, false, true};
  Plan& p = *k.plan;
  for (std::size_t b = 0; b < 3; ++b) {
    p.sinks.push_back(sinkOf(p, "bus", &m.buses[b].buffer, 2, ramp(1.0f)));
  }
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  EXPECT_FLOAT_EQ(sinkChannel(e, 0, 0)[9], 1.25f);
  EXPECT_FLOAT_EQ(sinkChannel(e, 1, 1)[9], 0.5f);  // the program-view channel, nothing else
  EXPECT_EQ(sinkChannel(e, 2, 0)[9], 0.0f);        // in that bus's minus list
  // The send to the mix-minus bus moved no audio but its ramp still ran.
  EXPECT_EQ(toMinus->ramp.remaining, kRampFrames - kBlock);
}

TEST(RenderChannels, LeavingChannelSetsDoneAtZeroWhenItsFadeEnds) {
  Engine e(testConfig());
  OneChannel k(0.5f, 1.0f, 0.0f);
  k.channel().leaving = true;
  auto f = k.chFader;
  e.handOver(std::move(k.plan));
  renderBlock(e, 0);
  EXPECT_FALSE(f->fadeDone());
  renderBlock(e, 1);  // the 480-sample fade ends inside this block
  EXPECT_TRUE(f->fadeDone());
}

// Channels whose strips run in groups of vector lanes render what one channel after another
// renders, to within float rounding: mono channels in groups of two and three lanes, a stereo
// channel beside a mono one, a channel without a strip between groups, a channel keyed by the
// channel just before it (its key is that block's output of the other channel, so the two are
// not grouped) and one keyed by a later channel (the block before's key).
// Strips render what one channel after another renders, whether a mix without strip jobs runs
// them one at a time, the mix pass runs the jobs' groups, or finds the early jobs rendered
// before the mixes: a key from a later channel is the block before's, a key from an earlier one
// this block's (so that channel waits for the mix pass), and a delay follows the strip.
enum class Jobs { none, inTheMixPass, first };
class StripGroups : public ::testing::TestWithParam<Jobs> {};

TEST_P(StripGroups, RenderLikeOneChannelAfterAnother) {
  Jobs const jobMode = GetParam();
  struct Row {
    int inChannels;
    bool strip;
    int keyFrom;  // channel whose output keys this one's compressor, -1 none
    int delay;    // samples
  };
  std::vector<Row> const rows = {{1, true, 5, 0},    {1, true, -1, 0},  {1, true, 1, 0},
                                 {2, true, -1, 0},   {1, false, -1, 0}, {1, true, -1, 0},
                                 {1, true, -1, 300}, {1, true, -1, 0}};
  int const n = int(rows.size());
  int const mixChannels = n + 1;  // the stereo channel takes two
  Strip strip;
  strip.gate = GateSettings{-40.0, -50.0, 1.0, 5.0, 40.0};
  strip.highpassHz = 90.0;
  strip.eq = {EqBand{EqBand::peak, 1200, 4, 1.0}};
  strip.compressor = CompressorSettings{-30.0, 8.0, 3.0, 0.5, 40.0, 2.0, {}};
  strip.deesser = DeesserSettings{4000.0, -40.0};
  Strip plain;  // no filters and no de-esser: a strip with fewer stages than its group
  plain.compressor = CompressorSettings{-40.0, 3.0, 6.0, 2.0, 100.0, 0.0, {}};

  Engine e(testConfig());
  auto plan = newPlan(1, {}, mixChannels + 1);
  std::vector<std::shared_ptr<KeyState>> keys;
  std::vector<ChannelProcConfig> configs;
  std::vector<ChannelProcessor> twins;
  PlanMix mix = programMix(*plan, mixChannels, ramp(1.0f));
  int out = 0;
  for (int c = 0; c < n; ++c) {
    auto gen = std::make_shared<GeneratorState>();
    PlanSource src = dcSource(keep(*plan, gen), float(0.02 + 0.05 * c));
    gen->phase = 0.0;
    src.frequency = 180.0 + 410.0 * c;
    plan->sources.push_back(std::move(src));
    keys.push_back(std::make_shared<KeyState>());
    keys.back()->buffer.assign(kBlock, 0.0f);

    PlanChannel ch = monoChannel(*plan, c, fader(1.0f), 1.0f);
    int const in = rows[std::size_t(c)].inChannels;
    ch.inChannels = in;
    ch.inRows = in;
    ch.inMatrix = in == 2 ? std::vector<float>{1.0f, 0.5f} : std::vector<float>{1.0f};
    ch.polarity.assign(std::size_t(in), 1.0f);
    ch.rows = mixChannels;
    ch.cols = in;
    ch.matrix.assign(std::size_t(mixChannels * in), 0.0f);
    for (int j = 0; j < in; ++j) ch.matrix[std::size_t((out + j) * in + j)] = 1.0f;
    out += in;
    configs.push_back(ChannelProcConfig::make(c % 3 == 2 ? plain : strip, kRate));
    twins.emplace_back(in);
    if (rows[std::size_t(c)].strip) {
      ch.proc = configs.back();
      ch.processor = &keep(*plan, std::make_shared<ChannelProcState>())->processor;
      ch.processor->prepare(in);
    }
    if (int const d = rows[std::size_t(c)].delay; d > 0) {
      auto line = std::make_shared<SinkDelayState>();
      line->line.prepare(in, 4800);
      ch.delay = &keep(*plan, line)->line;
      ch.delaySamples = d;
    }
    mix.channelList.push_back(std::move(ch));
  }
  for (int c = 0; c < n; ++c) {
    int const from = rows[std::size_t(c)].keyFrom;
    if (from < 0) continue;
    mix.channelList[std::size_t(from)].keyOut = keep(*plan, keys[std::size_t(from)]);
    mix.channelList[std::size_t(c)].keyIn = keep(*plan, keys[std::size_t(from)]);
  }
  plan->mixes.push_back(std::move(mix));
  plan->sinks.push_back(
      sinkOf(*plan, "out", &plan->mixes[0].views[0].buffer, mixChannels, ramp(1.0f)));
  if (jobMode != Jobs::none) {
    prepareStripJobs(*plan);
    // Channel 2 waits for channel 1's key and channel 4 has no strip; the rest are early jobs.
    std::vector<int> stagedRows;
    for (PlanChannel const& ch : plan->mixes[0].channelList) stagedRows.push_back(ch.stagedRow);
    EXPECT_EQ(stagedRows, (std::vector<int>{0, 1, -1, 2, -1, 4, 5, 6}));
    std::vector<std::tuple<int, int, bool>> jobs;
    for (StripJob const& job : plan->stripJobs) jobs.emplace_back(job.first, job.count, job.early);
    EXPECT_EQ(jobs, (std::vector<std::tuple<int, int, bool>>{
                        {0, 2, true}, {2, 1, false}, {3, 1, true}, {5, 3, true}}));
    EXPECT_EQ(plan->earlyJobs, (std::vector<std::int32_t>{0, 2, 3}));
    EXPECT_FALSE(plan->stripsFirst);  // one lane, one mix
    plan->stripsFirst = jobMode == Jobs::first;
  }
  e.handOver(std::move(plan));

  // The twin: each channel alone through its own processor, in channel order.
  std::vector<std::vector<float>> history(static_cast<std::size_t>(n));  // delayed inputs so far
  std::vector<std::vector<float>> twinKeys(std::size_t(n), std::vector<float>(kBlock, 0.0f));
  std::vector<float> a(kBlock), b(kBlock), scratch(2 * kBlock);
  std::vector<bool> shaped(std::size_t(n), false);  // the strip changed the channel's audio
  for (int block = 0; block < 40; ++block) {
    renderBlock(e, block);
    Plan const& p = *e.currentPlan();
    int row = 0;
    for (int c = 0; c < n; ++c) {
      Row const& r = rows[std::size_t(c)];
      float const* src = p.sources[std::size_t(c)].output.ptrs[0];
      for (int k = 0; k < kBlock; ++k) {
        a[std::size_t(k)] = src[k];
        b[std::size_t(k)] = src[k] * 0.5f;
      }
      float* x[] = {a.data(), b.data()};
      if (r.strip) {
        float const* key = r.keyFrom >= 0 ? twinKeys[std::size_t(r.keyFrom)].data() : nullptr;
        twins[std::size_t(c)].process(configs[std::size_t(c)], x, r.inChannels, kBlock, key,
                                      scratch.data());
      }
      for (int k = 0; k < kBlock; ++k) {
        if (std::fabs(a[std::size_t(k)] - src[k]) > 1e-3f * std::fabs(src[k]) + 1e-6f) {
          shaped[std::size_t(c)] = true;
        }
      }
      if (r.delay > 0) {  // mono: row a only
        auto& h = history[std::size_t(c)];
        if (h.empty()) h.assign(std::size_t(r.delay), 0.0f);
        h.insert(h.end(), a.begin(), a.end());
        std::copy(h.end() - kBlock - r.delay, h.end() - r.delay, a.begin());
      }
      for (int k = 0; k < kBlock; ++k) {
        twinKeys[std::size_t(c)][std::size_t(k)] = std::fabs(a[std::size_t(k)]);
      }
      for (int j = 0; j < r.inChannels; ++j, ++row) {
        float const* got = sinkChannel(e, 0, std::size_t(row));
        float peak = 0.0f;
        for (int k = 0; k < kBlock; ++k) peak = std::max(peak, std::fabs(x[j][k]));
        for (int k = 0; k < kBlock; ++k) {
          double const err = std::fabs(double(got[k]) - x[j][k]) / std::max(peak, 1e-4f);
          ASSERT_LE(err, 1e-5) << "block " << block << " channel " << c << " row " << j << " frame "
                               << k << ": " << got[k] << " vs " << x[j][k];
        }
      }
    }
  }
  for (int c = 0; c < n; ++c) EXPECT_EQ(shaped[std::size_t(c)], rows[std::size_t(c)].strip) << c;
}

INSTANTIATE_TEST_SUITE_P(RenderChannels, StripGroups,
                         ::testing::Values(Jobs::none, Jobs::inTheMixPass, Jobs::first),
                         [](auto const& info) {
                           return info.param == Jobs::none           ? "OneAtATimeWithoutJobs"
                                  : info.param == Jobs::inTheMixPass ? "JobsInTheMixPass"
                                                                     : "EarlyJobsFirst";
                         });

// Buses whose strips run as a group render what one bus after another renders: four stereo
// buses fed by one post send each, the third keyed by the second (so not grouped with it) and
// the first by the fourth (the block before's key).
TEST(RenderChannels, BusStripGroupsRenderLikeOneBusAfterAnother) {
  Engine e(testConfig());
  OneChannel k(0.0f);
  k.gen->phase = 0.0;
  k.plan->sources[0].frequency = 330.0;
  k.plan->sources[0].level = 0.3f;
  PlanMix& m = k.mix();
  PlanChannel& ch = k.channel();
  ch.matrix = {1.0f, 0.5f};
  Strip strip;
  strip.highpassHz = 120.0;
  strip.eq = {EqBand{EqBand::peak, 900, 3, 1.0}};
  strip.compressor = CompressorSettings{-30.0, 6.0, 3.0, 0.5, 40.0, 1.0, {}};
  strip.deesser = DeesserSettings{5000.0, -40.0};
  std::vector<int> const keyFrom = {3, -1, 1, -1};
  std::vector<ChannelProcConfig> configs;
  std::vector<ChannelProcessor> twins;
  std::vector<std::shared_ptr<KeyState>> keys;
  for (std::size_t b = 0; b < keyFrom.size(); ++b) {
    strip.compressor->thresholdDb = -24.0 - 6.0 * double(b);
    configs.push_back(ChannelProcConfig::make(strip, kRate));
    twins.emplace_back(2);
    keys.push_back(std::make_shared<KeyState>());
    keys.back()->buffer.assign(kBlock, 0.0f);
    PlanBus bus;
    bus.ramp = keep(*k.plan, ramp(1.0f));
    bus.target = 1.0f;
    bus.rows = bus.cols = 2;
    bus.matrix = identity(2, 2);
    bus.buffer.reset(2, kBlock);
    bus.proc = configs.back();
    bus.processor = &keep(*k.plan, std::make_shared<ChannelProcState>())->processor;
    bus.processor->prepare(2);
    m.buses.push_back(std::move(bus));
    ch.sends.push_back(PlanSend{keep(*k.plan, ramp(1.0f)), 1.0f, std::int32_t(b), false});
  }
  for (std::size_t b = 0; b < keyFrom.size(); ++b) {
    if (keyFrom[b] < 0) continue;
    auto const from = std::size_t(keyFrom[b]);
    m.buses[from].keyOut = keep(*k.plan, keys[from]);
    m.buses[b].keyIn = keep(*k.plan, keys[from]);
  }
  Plan& p = *k.plan;
  for (PlanBus& bus : m.buses) p.sinks.push_back(sinkOf(p, "bus", &bus.buffer, 2, ramp(1.0f)));
  e.handOver(std::move(k.plan));

  std::vector<std::vector<float>> twinKeys(keyFrom.size(), std::vector<float>(kBlock, 0.0f));
  std::vector<float> l(kBlock), r(kBlock), scratch(2 * kBlock);
  std::vector<bool> shaped(keyFrom.size(), false);
  for (int block = 0; block < 40; ++block) {
    renderBlock(e, block);
    float const* src = e.currentPlan()->sources[0].output.ptrs[0];
    for (std::size_t b = 0; b < keyFrom.size(); ++b) {
      for (int i = 0; i < kBlock; ++i) {
        l[std::size_t(i)] = src[i];
        r[std::size_t(i)] = src[i] * 0.5f;
      }
      float* x[] = {l.data(), r.data()};
      float const* key = keyFrom[b] >= 0 ? twinKeys[std::size_t(keyFrom[b])].data() : nullptr;
      twins[b].process(configs[b], x, 2, kBlock, key, scratch.data());
      for (int i = 0; i < kBlock; ++i) {
        twinKeys[b][std::size_t(i)] =
            std::max(std::fabs(l[std::size_t(i)]), std::fabs(r[std::size_t(i)]));
        shaped[b] = shaped[b] || std::fabs(l[std::size_t(i)] - src[i]) > 1e-3f * std::fabs(src[i]);
      }
      for (std::size_t c = 0; c < 2; ++c) {
        float const* got = sinkChannel(e, b, c);
        float peak = 1e-4f;
        for (int i = 0; i < kBlock; ++i) peak = std::max(peak, std::fabs(x[c][i]));
        for (int i = 0; i < kBlock; ++i) {
          ASSERT_LE(std::fabs(double(got[i]) - x[c][i]) / peak, 1e-5)
              << "block " << block << " bus " << b << " channel " << c << " frame " << i << ": "
              << got[i] << " vs " << x[c][i];
        }
      }
    }
  }
  for (std::size_t b = 0; b < keyFrom.size(); ++b) EXPECT_TRUE(shaped[b]) << b;
}

}  // namespace
}  // namespace tarnel::audio
