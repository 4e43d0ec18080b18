// Aux buses: gain ramps, fold-down matrices, limiter constants, strip processors and loudness
// meters with their shape tests, and the plug-in problem.

#include <cmath>

#include "audio/engine/dsp/layout_matrix.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

TEST(CompileBuses, StereoBusInA51MixFoldsDownThroughTheLayoutMatrix) {
  Compiler c;
  Plan& plan = c.compile(R"("mixes":[{"id":"m","layout":"5.1",
      "buses":[{"id":"st","layout":"stereo"},{"id":"same"},{"id":"mono","layout":"mono"}]}])");
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.buses.size(), 3u);
  Layout const l51{Layout::surround51, 0};
  struct Want {
    Layout layout;
    int rows;
  };
  Want const want[] = {{Layout{Layout::stereo, 0}, 2}, {l51, 6}, {Layout{Layout::mono, 0}, 1}};
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    PlanBus const& bus = mix.buses[b];
    EXPECT_EQ(bus.rows, want[b].rows);
    EXPECT_EQ(bus.cols, 6);
    EXPECT_EQ(bus.buffer.channels, want[b].rows);
    EXPECT_EQ(bus.buffer.storage.size(), static_cast<std::size_t>(want[b].rows) * 256u);
    Matrix const m = layoutMatrix(l51, want[b].layout);
    ASSERT_EQ(bus.matrix.size(), static_cast<std::size_t>(want[b].rows) * 6u);
    for (int o = 0; o < want[b].rows; ++o) {
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bus.matrix[static_cast<std::size_t>(o * 6 + i)],
                  static_cast<float>(m[static_cast<std::size_t>(o)][static_cast<std::size_t>(i)]))
            << o << "," << i;
      }
    }
    // The Program view is point 0; the buses follow in order.
    EXPECT_EQ(bus.meter, 1 + static_cast<int>(b));
    EXPECT_EQ(bus.keyIn, nullptr);
    EXPECT_EQ(bus.keyOut, nullptr);
  }
}

TEST(CompileBuses, GainModeAndLimiterConstants) {
  Compiler c;
  Plan& plan = c.compile(R"("mixes":[{"id":"m","buses":[
      {"id":"plain"},
      {"id":"low","gainDb":-6,"mode":"mixMinus","strip":{"limiter":{"ceilingDb":-60}}},
      {"id":"top","muted":true,"gainDb":6,"strip":{"limiter":{"ceilingDb":0}}},
      {"id":"mid","strip":{"limiter":{"ceilingDb":-3}}}]}])");
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.buses.size(), 4u);
  EXPECT_EQ(mix.buses[0].target, 1.0f);
  EXPECT_FLOAT_EQ(mix.buses[1].target, dbToGain(-6.0));
  EXPECT_EQ(mix.buses[2].target, 0.0f);
  EXPECT_FALSE(mix.buses[0].mixMinus);
  EXPECT_TRUE(mix.buses[1].mixMinus);
  EXPECT_NEAR(mix.buses[0].limitCeiling, 0.988553f, 1e-6);  // no limiter block: -0.1 dB
  EXPECT_NEAR(mix.buses[1].limitCeiling, 0.001f, 1e-7);     // raised to -60 dB
  EXPECT_NEAR(mix.buses[2].limitCeiling, 0.988553f, 1e-6);  // lowered to -0.1 dB
  EXPECT_FLOAT_EQ(mix.buses[3].limitCeiling, static_cast<float>(std::pow(10.0, -3.0 / 20.0)));
  for (PlanBus const& bus : mix.buses) {
    EXPECT_DOUBLE_EQ(bus.limitRelease, std::exp(-1.0 / 3840.0));
    ASSERT_NE(bus.limiter, nullptr);
    EXPECT_EQ(bus.limiter->lookahead, 72);
    // A new ramp starts at its target: no fade in, even when muted.
    EXPECT_EQ(bus.ramp->ramp.value, bus.target);
  }
  // Muting keeps the states in use.
  EXPECT_NE(mix.buses[2].processor, nullptr);
  EXPECT_NE(mix.buses[2].loudness, nullptr);
}

TEST(CompileBuses, LookAheadAndReleaseFollowTheSampleRate) {
  Compiler c(test::compilerConfig(44100));
  Plan& plan = c.compile(R"("mixes":[{"id":"m","buses":[{"id":"b","layout":{"discrete":3}}]}])");
  PlanBus const& bus = test::mixOf(plan, "m").buses[0];
  EXPECT_EQ(bus.limiter->lookahead, 66);
  EXPECT_EQ(bus.limiter->channels, 3);
  EXPECT_DOUBLE_EQ(bus.limitRelease, std::exp(-1.0 / (44100.0 * 0.08)));
  EXPECT_EQ(bus.loudness->channels, 3);
  EXPECT_EQ(bus.loudness->meter.sampleRate, 44100);
  EXPECT_EQ(bus.loudness->meter.momentary.load(), -120.0f);
}

TEST(CompileBuses, ChannelCountChangeMakesNewShapedStatesButKeepsTheRamp) {
  Compiler c;
  std::string const stereo = R"("mixes":[{"id":"m","layout":"5.1","buses":[{"id":"b"}]}])";
  std::string const wide =
      R"("mixes":[{"id":"m","layout":"5.1","buses":[{"id":"b","layout":"5.1"}]}])";
  std::string const narrow =
      R"("mixes":[{"id":"m","layout":"5.1","buses":[{"id":"b","layout":"stereo"}]}])";
  PlanBus const& a = test::mixOf(c.compile(wide), "m").buses[0];
  PlanBus const& same = test::mixOf(c.compile(stereo), "m").buses[0];  // the mix's layout: 6
  EXPECT_EQ(same.limiter, a.limiter);
  EXPECT_EQ(same.processor, a.processor);
  EXPECT_EQ(same.loudness, a.loudness);
  Limiter const* oldLimiter = a.limiter;
  int const oldChannels = a.limiter->channels;
  PlanBus const& b = test::mixOf(c.compile(narrow), "m").buses[0];
  EXPECT_EQ(b.ramp, a.ramp);
  EXPECT_NE(b.limiter, a.limiter);
  EXPECT_NE(b.processor, a.processor);
  EXPECT_NE(b.loudness, a.loudness);
  EXPECT_EQ(b.limiter->channels, 2);
  EXPECT_EQ(b.loudness->channels, 2);
  EXPECT_EQ(c.store().busLimiters.at(k2("m", "b"))->channels, 2);
  EXPECT_EQ(c.store().procStates.at(k2("m", "bus:b"))->channels, 2);
  // The earlier plan's limiter is still alive and unchanged.
  EXPECT_EQ(oldLimiter->channels, oldChannels);
}

TEST(CompileBuses, PluginProblemsInBusOrderOnlyForMixesInTheDocument) {
  Compiler c;
  std::string const doc = R"("mixes":[{"id":"m","buses":[
      {"id":"b2","strip":{"plugins":[{"id":"x"},{"id":"y"}]}},
      {"id":"b0"},
      {"id":"b1","strip":{"plugins":[{"id":"z"}]}}]}])";
  c.compile(doc);
  ASSERT_EQ(c.problems.size(), 2u);
  EXPECT_EQ(c.problems[0],
            (Problem{"mixes[m].buses[b2].strip.plugins", ProblemCode::feature_unavailable,
                     "Plug-ins arrive in phase 12; the bus plays without them."}));
  EXPECT_EQ(c.problems[1].path, "mixes[m].buses[b1].strip.plugins");

  test::cacheMix(c.store(), doc, "m");
  Plan& leaving = c.compile("");
  EXPECT_TRUE(c.problems.empty());
  PlanMix const& mix = test::mixOf(leaving, "m");
  ASSERT_TRUE(mix.leaving);
  ASSERT_EQ(mix.buses.size(), 3u);
  for (PlanBus const& bus : mix.buses) {
    EXPECT_EQ(bus.processor, nullptr);
    EXPECT_EQ(bus.loudness, nullptr);
    EXPECT_NE(bus.limiter, nullptr);  // still audible through its limiter
  }
  EXPECT_FALSE(c.store().procStates.contains(k2("m", "bus:b0")));
  EXPECT_FALSE(c.store().loudnessStates.contains("m/program/bus:b0"));
  EXPECT_TRUE(c.store().busLimiters.contains(k2("m", "b0")));
}

}  // namespace
}  // namespace tarnel::audio

namespace tarnel::audio {
namespace {

TEST(CompileProblems, BusProblemsThenSidechainProblemsPerMixInMixOrder) {
  test::Compiler c;
  c.compile(R"("mixes":[
    {"id":"m2","buses":[{"id":"x","strip":{"compressor":{"sidechain":"no"}}},
                        {"id":"y","strip":{"plugins":[{"id":"p"}]}}]},
    {"id":"m1","buses":[{"id":"z","strip":{"plugins":[{"id":"p"}],
                                           "compressor":{"sidechain":"bus:q"}}}]}])");
  std::vector<std::string> paths;
  for (Problem const& p : c.problems) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"mixes[m2].buses[y].strip.plugins",
                                             "mixes[m2].buses[x].strip.compressor.sidechain",
                                             "mixes[m1].buses[z].strip.plugins",
                                             "mixes[m1].buses[z].strip.compressor.sidechain"}));
}

}  // namespace
}  // namespace tarnel::audio

namespace tarnel::audio {
namespace {

// The parser never gives a bus the layout "source"; the compiler still copes with one.
TEST(CompileBuses, SourceLayoutBusHasNoChannelsAndStillRenders) {
  Engine engine(test::compilerConfig());
  ParseResult parsed = test::parseMembers(R"("mixes":[{"id":"m","layout":"5.1",
      "buses":[{"id":"src","strip":{"compressor":{"sidechain":"bus:src"}}},
               {"id":"st","layout":"stereo"}]}])");
  ASSERT_EQ(parsed.state.mixes.size(), 1u);
  parsed.state.mixes[0].buses[0].layout = Layout{Layout::source, 0};
  ASSERT_TRUE(engine.apply(parsed).applied);
  PlanMix const& mix = test::mixOf(*engine.plans().back(), "m");
  ASSERT_EQ(mix.buses.size(), 2u);
  PlanBus const& bus = mix.buses[0];
  EXPECT_EQ(bus.rows, 0);
  EXPECT_EQ(bus.cols, 6);
  EXPECT_TRUE(bus.matrix.empty());
  EXPECT_EQ(bus.buffer.channels, 0);
  EXPECT_TRUE(bus.buffer.storage.empty());
  // Its states are still made, for at least one channel, and the stereo bus is untouched.
  ASSERT_NE(bus.limiter, nullptr);
  EXPECT_EQ(bus.limiter->channels, 1);
  EXPECT_EQ(engine.store().busLimiters.at(k2("m", "src"))->channels, 0);
  EXPECT_EQ(mix.buses[1].rows, 2);
  for (int b = 0; b < 4; ++b) engine.process(256, b * 256, b * 256 / 48.0);
}

}  // namespace
}  // namespace tarnel::audio
