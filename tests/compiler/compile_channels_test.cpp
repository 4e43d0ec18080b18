// The per-channel pass: layouts from sources, input matrices, delays, pan glides, scenes,
// sends, mix-minus flags, cue feeds, channel meter points, strips and their problems.

#include <limits>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/matrix_floats.h"
#include "audio/engine/dsp/layout_matrix.h"
#include "audio/engine/media/media_worker.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

PlanChannel const& channelOf(Plan const& plan, std::string_view mix, std::size_t i) {
  PlanMix const& m = test::mixOf(plan, mix);
  static PlanChannel const none;
  if (i >= m.channelList.size()) {
    ADD_FAILURE() << "no channel " << i;
    return none;
  }
  return m.channelList[i];
}

std::string withChannels(std::string_view sources, std::string_view mix,
                         std::string_view channels) {
  return std::string(sources) + R"(,"mixes":[{"id":"m",)" + std::string(mix) + R"("channels":[)" +
         std::string(channels) + "]}]";
}

// Feeds of 1, 3 and 6 channels, and a generator (1 channel).
constexpr std::string_view kSources = R"("sources":[
    {"id":"one","enabled":true,"kind":{"type":"device","device":"a"}},
    {"id":"three","enabled":true,"kind":{"type":"device","device":"b"}},
    {"id":"six","enabled":true,"kind":{"type":"device","device":"c"}},
    {"id":"two","enabled":true,"kind":{"type":"device","device":"d"}}])";

class ChannelPass : public ::testing::Test {
 protected:
  void SetUp() override {
    c.store().feeds.clear();
    c.engine().attachFeed("one", 1, 48000.0, 60.0);
    c.engine().attachFeed("three", 3, 48000.0, 60.0);
    c.engine().attachFeed("six", 6, 48000.0, 60.0);
    c.engine().attachFeed("two", 2, 48000.0, 60.0);
  }
  Compiler c;
};

TEST_F(ChannelPass, LayoutSourceFollowsTheSourceAndInputMatricesPassByIndex) {
  Plan& plan = c.compile(withChannels(kSources, "", R"(
      {"key":"a","source":{"ref":"three"},"layout":"source"},
      {"key":"b","source":{"ref":"six"},"layout":"source"},
      {"key":"c","source":{"ref":"one"},"layout":"source"},
      {"key":"d","source":{"ref":"nothing"},"layout":"source"},
      {"key":"e","source":{"ref":"two"},"layout":"mono"},
      {"key":"f","source":{"ref":"one"},"layout":"5.1"},
      {"key":"g","source":{"ref":"one"},"routing":[[1,2,3],[4,5,6],[7,8,0]]})"));
  struct Want {
    int inChannels;
    int inCols;
    std::vector<float> inMatrix;
  };
  std::vector<Want> const want = {
      {3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {6, 6, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
              0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
      {1, 1, {1}},
      {1, 1, {1}},                 // no source: mono, one column
      {1, 2, {1, 0}},              // a stereo feed into mono takes its left channel
      {6, 1, {1, 1, 1, 1, 1, 1}},  // a mono source feeds every channel
      {2, 1, {1, 4}},              // routing rows and columns beyond the shape are dropped
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    PlanChannel const& ch = channelOf(plan, "m", i);
    EXPECT_EQ(ch.inChannels, want[i].inChannels);
    EXPECT_EQ(ch.inRows, want[i].inChannels);
    EXPECT_EQ(ch.inCols, want[i].inCols);
    EXPECT_EQ(ch.inMatrix, want[i].inMatrix);
    EXPECT_EQ(ch.polarity, std::vector<float>(static_cast<std::size_t>(want[i].inChannels), 1.0f));
  }
  EXPECT_EQ(channelOf(plan, "m", 3).source, -1);
  EXPECT_EQ(channelOf(plan, "m", 0).source, 1);
}

TEST_F(ChannelPass, InvertFlagsBecomeThePolarityOfEachChannel) {
  struct Case {
    char const* layout;
    char const* invert;
    std::vector<float> polarity;
  };
  Case const cases[] = {
      {"mono", "[true]", {-1.0f}},
      {"stereo", "[false,true]", {1.0f, -1.0f}},
      {"stereo", "[true]", {-1.0f, 1.0f}},    // a short list leaves the rest
      {"mono", "[false,true,true]", {1.0f}},  // flags past the channels are ignored
      {"5.1", "[1,true,\"x\",true]", {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f}},
      {"stereo", "[]", {1.0f, 1.0f}},
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(std::string(cs.layout) + " " + cs.invert);
    Plan& plan = c.compile(withChannels(kSources, "",
                                        R"({"key":"a","layout":")" + std::string(cs.layout) +
                                            R"(","strip":{"invert":)" + cs.invert + "}}"));
    EXPECT_EQ(channelOf(plan, "m", 0).polarity, cs.polarity);
  }
}

TEST_F(ChannelPass, ProblemsOfPresentChannelsOnly) {
  std::string const mix = R"("buses":[{"id":"b1"}],)";
  std::string const channels = R"(
      {"key":"p","source":{"player":"ghost"}},
      {"key":"q","source":{"profile":"pp"}},
      {"key":"r","strip":{"compressor":{"sidechain":"bus:x"}}},
      {"key":"s","strip":{"compressor":{"sidechain":"bus:b1"}}},
      {"key":"t","strip":{"compressor":{"sidechain":"t"},"limiter":{}}},
      {"key":"u","strip":{"plugins":[{"id":"x"}]}})";
  Plan& plan = c.compile(withChannels(kSources, mix, channels));
  std::string const at = "mixes[m].channels";
  EXPECT_EQ(c.problems,
            (std::vector<Problem>{
                {at + "[p].source", ProblemCode::invalid,
                 "No player has this id; the channel is silent."},
                {at + "[q].source", ProblemCode::feature_unavailable,
                 "Playout profiles move to the engine in phase 13; the channel is silent."},
                {at + "[r].strip.compressor.sidechain", ProblemCode::invalid,
                 "No channel or bus bus:x in this mix; the compressor listens to its own channel."},
                {at + "[t].strip.limiter", ProblemCode::invalid,
                 "A channel has no limiter: Program and every bus end in one. Use the compressor."},
                {at + "[u].strip.plugins", ProblemCode::feature_unavailable,
                 "Plug-ins arrive in phase 12; the channel plays without them."}}));
  PlanMix const& m = test::mixOf(plan, "m");
  // The bus key input is the bus's key output; a channel keyed by itself has none.
  PlanChannel const& s = m.channelList[3];
  ASSERT_NE(s.keyIn, nullptr);
  EXPECT_EQ(s.keyIn, m.buses[0].keyOut);
  EXPECT_EQ(m.channelList[4].keyIn, nullptr);
  EXPECT_NE(m.channelList[4].processor, nullptr);
  // A strip with no active stage has no processor.
  EXPECT_EQ(m.channelList[0].processor, nullptr);

  // The same channels leaving (the mix keeps only a new channel): no problems at all.
  c.compile(withChannels(kSources, mix, R"({"key":"new"})"));
  EXPECT_TRUE(c.problems.empty());
}

TEST_F(ChannelPass, LeavingChannelsKeepStatesWithTargetsAtZeroAndNoMeters) {
  std::string const mix = R"("views":[{"id":"program"},{"id":"preview"}],"buses":[{"id":"b1"}],
      "cue":{"keys":["a"]},)";
  c.compile(withChannels(kSources, mix, R"({"key":"a","muted":false,"delayMs":5,
      "sends":[{"bus":"b1","on":true}],"strip":{"trimDb":-6,"gate":{}}})"));
  ChannelState* ramp = c.store().channelStates.at(k2("m", "a")).get();
  Plan& plan = c.compile(withChannels(kSources, mix, ""));
  PlanMix const& m = test::mixOf(plan, "m");
  ASSERT_EQ(m.channelList.size(), 1u);
  PlanChannel const& ch = m.channelList[0];
  EXPECT_TRUE(ch.leaving);
  EXPECT_EQ(ch.ramp, ramp);
  EXPECT_EQ(ch.target, 0.0f);
  EXPECT_EQ(ch.cueTarget, 0.0f);
  ASSERT_EQ(ch.sends.size(), 1u);
  EXPECT_EQ(ch.sends[0].target, 0.0f);
  EXPECT_EQ(ch.viewMeters, (std::vector<std::int32_t>{-1, -1}));
  EXPECT_NE(ch.delay, nullptr);
  EXPECT_FLOAT_EQ(ch.trim, dbToGain(-6.0));
  for (auto const& [key, index] : c.meterIds) EXPECT_EQ(key.find("/a"), std::string::npos) << key;
  // The fade-finished mark stays for a leaving channel; a return starts a new life without it.
  ramp->doneAtZero.store(ch.life);
  ASSERT_TRUE(ramp->fadeDone());
  c.compile(withChannels(kSources, mix, R"({"key":"a","muted":false})"));
  EXPECT_FALSE(ramp->fadeDone());
}

TEST_F(ChannelPass, DelayStatesKeepTheirLineWithinCapacity) {
  auto doc = [](double ms) {
    return withChannels(kSources, "", R"({"key":"a","delayMs":)" + std::to_string(ms) + "}");
  };
  std::string const key = k2("m", "a");
  PlanChannel const& big = channelOf(c.compile(doc(10000)), "m", 0);
  EXPECT_EQ(big.delaySamples, 480000);
  SinkDelayState* state = c.store().channelDelays.at(key).get();
  EXPECT_EQ(state->capacity, 480001);
  EXPECT_EQ(big.delay, &state->line);
  c.compile(doc(5000));
  EXPECT_EQ(c.store().channelDelays.at(key).get(), state);
  c.compile(doc(0));
  EXPECT_FALSE(c.store().channelDelays.contains(key));
  PlanChannel const& small = channelOf(c.compile(doc(1)), "m", 0);
  EXPECT_EQ(small.delaySamples, 48);
  EXPECT_EQ(c.store().channelDelays.at(key)->capacity, 24000);
}

// A channel's delay is rate x (ms / 1000), an output's rate x ms / 1000; rounded, the two differ
// where the exact product is a half.
TEST(ChannelDelay, ChannelsAndOutputsRoundTheirOwnProducts) {
  struct Case {
    int rate;
    char const* ms;
    std::int32_t channel;
    std::int32_t output;
  };
  Case const cases[] = {
      {44100, "175", 7717, 7718},
      {88200, "87.5", 7717, 7718},
      {48000, "1", 48, 48},
      {48000, "10000", 480000, 480000},
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.rate) + " " + cs.ms);
    Compiler c(test::compilerConfig(cs.rate));
    std::string const ms = cs.ms;
    Plan& plan = c.compile(R"("mixes":[{"id":"m","channels":[{"key":"a","delayMs":)" + ms +
                           R"(}]}],"streamOutputs":[{"id":"s","layout":"stereo","delayMs":)" + ms +
                           R"(,"from":{"mix":"m","view":"program","bus":"program"}}])");
    EXPECT_EQ(channelOf(plan, "m", 0).delaySamples, cs.channel);
    ASSERT_EQ(plan.sinks.size(), 1u);
    EXPECT_EQ(plan.sinks[0].delaySamples, cs.output);
  }
}

// Deliberate deviation: a pan state per channel key in place of the previous plan's matrix.
TEST_F(ChannelPass, PanMatrixGlidesOnlyBetweenEqualShapes) {
  auto doc = [](std::string_view layout, std::string_view pan) {
    return withChannels(
        kSources, "",
        R"({"key":"a","layout":")" + std::string(layout) + R"(","pan":)" + std::string(pan) + "}");
  };
  // A new pan state holds the first matrix; the block thread alone moves it on, so a later
  // compile of the same shape reuses it untouched, and a new shape starts a new one.
  PlanChannel const& first = channelOf(c.compile(doc("mono", "0")), "m", 0);
  ASSERT_NE(first.pan, nullptr);
  EXPECT_EQ(first.pan, c.store().panStates.at(k2("m", "a")).get());
  EXPECT_EQ(first.pan->coefficients, first.matrix);
  PanState const* state = first.pan;
  std::vector<float> const centre = first.matrix;
  PlanChannel const& moved = channelOf(c.compile(doc("mono", "1")), "m", 0);
  EXPECT_EQ(moved.pan, state);
  EXPECT_EQ(state->coefficients, centre);
  EXPECT_NE(moved.matrix, centre);
  EXPECT_FALSE(moved.matrixChanged);
  PlanChannel const& reshaped = channelOf(c.compile(doc("stereo", "0")), "m", 0);
  EXPECT_EQ(reshaped.cols, 2);
  ASSERT_NE(reshaped.pan, nullptr);
  EXPECT_NE(reshaped.pan, state);
  EXPECT_EQ(reshaped.pan->rows, reshaped.rows);
  EXPECT_EQ(reshaped.pan->cols, 2);
  EXPECT_EQ(reshaped.pan->coefficients, reshaped.matrix);
  // A mono channel with an object pan is placed by the surround panner.
  PlanChannel const& placed = channelOf(c.compile(doc("mono", R"({"x":-1,"y":1})")), "m", 0);
  Surround s;
  s.x = -1.0;
  s.y = 1.0;
  Matrix const m = surroundPanMatrix(1, Layout{Layout::stereo, 0}, s);
  std::vector<float> const want{static_cast<float>(m[0][0]), static_cast<float>(m[1][0])};
  EXPECT_EQ(placed.matrix, want);
  // A 5.1 channel ignores an object pan and is folded as if centred.
  PlanChannel const& wide = channelOf(c.compile(doc("5.1", R"({"x":-1,"y":1})")), "m", 0);
  Layout const stereo{Layout::stereo, 0};
  EXPECT_EQ(wide.matrix, toFloats(channelToMixMatrix(Layout{Layout::surround51, 0}, stereo, 0.0),
                                  wide.rows, wide.cols));
  EXPECT_EQ(wide.cols, 6);
}

TEST_F(ChannelPass, SendsMinusFlagsCueAndScene) {
  std::string const mix = R"("layout":"5.1","scenes":[{"id":"s1"}],
      "buses":[{"id":"b1"},{"id":"mm","mode":"mixMinus","minus":["x"]}],
      "cue":{"keys":["x"]},)";
  Plan& plan = c.compile(withChannels(kSources, mix, R"(
      {"key":"x","scene":"s1","sends":[{"bus":"b1","on":false,"gainDb":0},{"bus":"mm","on":true,"gainDb":-6,"pre":true}]},
      {"key":"y","scene":"nope","sends":[{"bus":"b1","on":true}]})"));
  PlanMix const& m = test::mixOf(plan, "m");
  PlanChannel const& x = m.channelList[0];
  PlanChannel const& y = m.channelList[1];
  ASSERT_EQ(x.sends.size(), 2u);
  EXPECT_EQ(x.sends[0].target, 0.0f);
  EXPECT_NE(x.sends[0].ramp, nullptr);
  EXPECT_FLOAT_EQ(x.sends[1].target, dbToGain(-6.0));
  EXPECT_EQ(x.sends[1].bus, 1);
  EXPECT_TRUE(x.sends[1].pre);
  ASSERT_EQ(y.sends.size(), 1u);
  EXPECT_NE(y.sends[0].ramp, x.sends[0].ramp);
  EXPECT_EQ(c.store().ramps.at(k3("send", "m", k2("x", "b1"))).get(), x.sends[0].ramp);
  EXPECT_EQ(x.minusSet, (std::vector<bool>{false, true}));
  EXPECT_EQ(y.minusSet, (std::vector<bool>{false, false}));
  EXPECT_EQ(x.cueTarget, 1.0f);
  EXPECT_EQ(y.cueTarget, 0.0f);
  EXPECT_FALSE(x.cuePost);
  EXPECT_NE(x.cueRamp, y.cueRamp);
  EXPECT_EQ(x.cueRows, 2);
  EXPECT_EQ(x.cueCols, 6);
  std::vector<float> downmix;
  for (auto const& row : layoutMatrix(Layout{Layout::surround51, 0}, Layout{Layout::stereo, 0})) {
    for (double w : row) downmix.push_back(static_cast<float>(w));
  }
  EXPECT_EQ(x.cueMatrix, downmix);
  EXPECT_EQ(x.scene, 0);
  EXPECT_TRUE(x.sceneFound);
  EXPECT_EQ(y.scene, -1);
  EXPECT_FALSE(y.sceneFound);
  EXPECT_EQ(x.rows, 6);
}

TEST(ChannelMeters, NumberedPerChannelThenViewsBusesScenesThenCue) {
  Compiler c;
  c.compile(R"("mixes":[{"id":"m1","views":[{"id":"program"},{"id":"preview"}],
      "buses":[{"id":"b1","layout":"mono"}],"scenes":[{"id":"s1"}],
      "channels":[{"key":"a"},{"key":"b"}]},
      {"id":"m2","layout":"5.1","channels":[{"key":"a"}]}])");
  std::map<std::string, std::uint16_t> const want = {{"m1/program/a", 0},
                                                     {"m1/preview/a", 1},
                                                     {"m1/program/b", 2},
                                                     {"m1/preview/b", 3},
                                                     {"m1/program/bus:program", 4},
                                                     {"m1/preview/bus:program", 5},
                                                     {"m1/program/bus:b1", 6},
                                                     {"m1/scene:s1", 7},
                                                     {"m2/program/a", 8},
                                                     {"m2/program/bus:program", 9},
                                                     {"cue", 10}};
  EXPECT_EQ(c.meterIds, want);
}

// Deliberate deviation: points past index 65534 get -1, so a meter frame's count holds them.
TEST(ChannelMeters, PointsStopAt65535) {
  Engine engine(test::compilerConfig());
  DesiredState doc;
  Plan plan;
  std::vector<Problem> problems;
  std::map<std::string, std::uint16_t> ids;
  CompileContext ctx(engine.config(), engine.store(), engine.mediaWorker(), doc, plan, problems,
                     ids);
  for (int i = 0; i < 65534; ++i) ctx.meterPoints.push_back(1);
  EXPECT_EQ(ctx.numberMeter("last", 2), 65534);
  EXPECT_EQ(ctx.numberMeter("over", 2), -1);
  EXPECT_EQ(ctx.meterPoints.size(), 65535u);
  EXPECT_EQ(ids.at("last"), 65534);
  EXPECT_FALSE(ids.contains("over"));
  // The cue point, numbered last, finds the list full as well.
  preparePlanHeader(plan, 0, 256);
  compileOutputs(ctx);
  EXPECT_EQ(plan.cueMeter, -1);
  EXPECT_FALSE(ids.contains("cue"));
  // A repeated key keeps the later index.
  Plan other;
  std::map<std::string, std::uint16_t> twice;
  CompileContext fresh(engine.config(), engine.store(), engine.mediaWorker(), doc, other, problems,
                       twice);
  fresh.numberMeter("k", 1);
  fresh.numberMeter("k", 1);
  EXPECT_EQ(twice.at("k"), 1);
}

}  // namespace
}  // namespace tarnel::audio
