// The mix list with leaving mixes from the mix cache, the start of each mix and its scenes.

#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

std::vector<std::pair<std::string, bool>> mixList(Plan const& plan) {
  std::vector<std::pair<std::string, bool>> out;
  for (PlanMix const& mix : plan.mixes) out.emplace_back(mix.id, mix.leaving);
  return out;
}

constexpr std::string_view kCached =
    R"("mixes":[{"id":"a","layout":"mono"},{"id":"c","layout":"5.1"},{"id":"d"}])";

TEST(CompileMixList, DocumentMixesThenLeavingCachedMixesWithoutRetiredOnes) {
  Compiler c;
  for (char const* id : {"a", "c", "d"}) test::cacheMix(c.store(), kCached, id);
  c.store().retiredMixes.insert("d");
  Plan& plan = c.compile(R"("mixes":[{"id":"b"},{"id":"a"}])");
  using L = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(mixList(plan), (L{{"b", false}, {"a", false}, {"c", true}}));
  EXPECT_FALSE(c.store().mixCache.contains("d"));
  EXPECT_FALSE(c.store().retiredMixes.contains("d"));
  EXPECT_TRUE(c.store().mixCache.contains("c"));
  // The leaving mix compiles from its cached copy; the document's "a" from the document.
  EXPECT_EQ(test::mixOf(plan, "c").channels, 6);
  EXPECT_EQ(test::mixOf(plan, "a").channels, 2);
}

// Deliberate deviation: a retired id that is back in the document leaves the retired set, so
// that when the mix leaves again it fades rather than cuts.
TEST(CompileMixList, RetiredIdBackInTheDocumentLeavesTheRetiredSetAndFadesOnItsNextRemoval) {
  Compiler c;
  test::cacheMix(c.store(), kCached, "a");
  c.store().retiredMixes.insert("a");
  Plan& plan = c.compile(R"("mixes":[{"id":"a"}])");
  using L = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(mixList(plan), (L{{"a", false}}));
  EXPECT_TRUE(c.store().mixCache.contains("a"));
  EXPECT_FALSE(c.store().retiredMixes.contains("a"));
  EXPECT_EQ(mixList(c.compile(R"("mixes":[])")), (L{{"a", true}}));
}

TEST(CompileMixList, LeavingMixesFollowInByteOrderOfTheirIds) {
  Compiler c;
  std::string const doc = R"("mixes":[{"id":"z"},{"id":"B"},{"id":"a"},{"id":"\u00e9"}])";
  for (char const* id : {"z", "B", "a", "\xc3\xa9"}) test::cacheMix(c.store(), doc, id);
  Plan& plan = c.compile("");
  using L = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(mixList(plan), (L{{"B", true}, {"a", true}, {"z", true}, {"\xc3\xa9", true}}));
}

TEST(CompileMixList, MixChannelCountFromItsLayout) {
  Compiler c;
  Plan& plan = c.compile(R"("mixes":[{"id":"m1","layout":"mono"},{"id":"m2"},
      {"id":"m3","layout":"5.1"},{"id":"m4","layout":"7.1"},{"id":"m5","layout":{"discrete":12}}])");
  std::vector<int> channels;
  for (PlanMix const& mix : plan.mixes) channels.push_back(mix.channels);
  EXPECT_EQ(channels, (std::vector<int>{1, 2, 6, 8, 12}));
}

TEST(CompileScenes, TargetsFramesBuffersAndIndex) {
  Compiler c;
  Plan& plan = c.compile(R"("mixes":[{"id":"m","layout":"5.1","scenes":[
      {"id":"loud","gainDb":24,"muted":true},
      {"id":"quick","fadeMs":0},
      {"id":"slow","fadeMs":500,"gainDb":-6},
      {"id":"tiny","fadeMs":1}]}])");
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.scenes.size(), 4u);
  EXPECT_EQ(mix.scenes[0].gain, 0.0f);  // muted whatever its level
  EXPECT_EQ(mix.scenes[1].gain, 1.0f);
  EXPECT_FLOAT_EQ(mix.scenes[2].gain, dbToGain(-6.0));
  std::vector<int> frames;
  for (PlanScene const& s : mix.scenes) frames.push_back(s.frames);
  EXPECT_EQ(frames, (std::vector<int>{96, 96, 24000, 96}));
  // Scene points follow the Program view's point 0, in scene order.
  std::vector<int> meters;
  for (PlanScene const& s : mix.scenes) meters.push_back(s.meter);
  EXPECT_EQ(meters, (std::vector<int>{1, 2, 3, 4}));
  for (PlanScene const& s : mix.scenes) {
    EXPECT_EQ(s.buffer.channels, 6);
    EXPECT_EQ(s.buffer.storage.size(), 6u * 256u);
    // A new scene starts at its target: no fade in.
    EXPECT_EQ(s.ramp->ramp.value, s.gain);
    EXPECT_EQ(s.ramp->ramp.target, s.gain);
  }
  EXPECT_EQ(mix.scenes[2].ramp, c.store().ramps.at(k3("scene", "m", "slow")).get());
  // Rows for the block thread: no scene is open in the one view, so no gate and only the zero
  // row; scenes x block.
  EXPECT_EQ(mix.gateRows.size(), 256u);
  EXPECT_EQ(mix.sceneRows.size(), 4u * 256u);
}

TEST(CompileScenes, MinimumFadeFollowsTheSampleRate) {
  Compiler c(test::compilerConfig(44100, 128));
  Plan& plan = c.compile(R"("mixes":[{"id":"m","scenes":[{"id":"s","fadeMs":10}]}])");
  PlanMix const& mix = test::mixOf(plan, "m");
  EXPECT_EQ(mix.scenes[0].frames, 441);
  EXPECT_EQ(mix.scenes[0].buffer.storage.size(), 2u * 128u);
}

TEST(CompileScenes, LeavingMixKeepsItsSceneRamps) {
  Compiler c;
  std::string const doc = R"("mixes":[{"id":"m","scenes":[{"id":"s","gainDb":-3}]}])";
  RampState* ramp = test::mixOf(c.compile(doc), "m").scenes[0].ramp;
  test::cacheMix(c.store(), doc, "m");
  Plan& leaving = c.compile("");
  PlanMix const& mix = test::mixOf(leaving, "m");
  EXPECT_TRUE(mix.leaving);
  EXPECT_EQ(mix.scenes[0].ramp, ramp);
  EXPECT_TRUE(c.store().ramps.contains(k3("scene", "m", "s")));
}

}  // namespace
}  // namespace tarnel::audio
