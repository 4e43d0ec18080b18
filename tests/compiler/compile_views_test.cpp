// Views: the program flag, one gate per scene with its target and key, the view buffer and the
// program loudness meter.

#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

constexpr std::string_view kViews = R"("mixes":[{"id":"m","scenes":[{"id":"s1"},{"id":"s2"}],
    "views":[{"id":"program","open":["s1"]},{"id":"preview","open":["s1","s2"]},
             {"id":"scene:s1","open":["s1"]},{"id":"design:op","open":["s2"]}]}])";

TEST(CompileViews, GatesTargetsKeysAndProgramFlag) {
  Compiler c;
  Plan& plan = c.compile(kViews);
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.views.size(), 4u);
  struct Want {
    char const* id;
    bool program;
    std::vector<float> targets;
  };
  Want const want[] = {{"program", true, {1.0f, 0.0f}},
                       {"preview", false, {1.0f, 1.0f}},
                       {"scene:s1", false, {1.0f, 0.0f}},
                       {"design:op", false, {0.0f, 1.0f}}};
  for (std::size_t v = 0; v < 4; ++v) {
    SCOPED_TRACE(want[v].id);
    PlanView const& view = mix.views[v];
    EXPECT_EQ(view.program, want[v].program);
    EXPECT_EQ(view.gateTargets, want[v].targets);
    ASSERT_EQ(view.gates.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
      std::string const key =
          std::string("gate\x1fm\x1f") + want[v].id + "\x1f" + "s" + std::to_string(s + 1);
      if (want[v].targets[s] == 0.0f) {
        // A scene that was never open in the view needs no gate: it would rest at 0.
        EXPECT_EQ(view.gates[s], nullptr);
        EXPECT_FALSE(c.store().ramps.contains(key)) << key;
        continue;
      }
      ASSERT_TRUE(c.store().ramps.contains(key)) << key;
      EXPECT_EQ(view.gates[s], &c.store().ramps.at(key)->ramp);
      // A new gate starts closed.
      EXPECT_EQ(view.gates[s]->value, 0.0f);
      EXPECT_EQ(view.gates[s]->target, 0.0f);
    }
    EXPECT_EQ(view.buffer.channels, 2);
    EXPECT_EQ(view.meter, static_cast<std::int32_t>(v));
    EXPECT_EQ(view.loudness != nullptr, want[v].program);
  }
  // The same scene in two views has two gates.
  EXPECT_NE(mix.views[0].gates[0], mix.views[1].gates[0]);
  EXPECT_EQ(mix.views[0].loudness, c.store().loudnessStates.at("m/program/bus:program").get());
}

TEST(CompileViews, OnlyTheExactIdProgramIsTheProgramView) {
  // The parser admits no such ids; the compiler's rule still holds on its own.
  ParseResult parsed = test::parseMembers(kViews);
  std::vector<View>& views = parsed.state.mixes[0].views;
  views[2].id = "Program";
  views[3].id = "programme";
  Compiler c;
  PlanMix const& mix = test::mixOf(c.compileParsed(parsed), "m");
  ASSERT_EQ(mix.views.size(), 4u);
  EXPECT_FALSE(mix.views[2].program);
  EXPECT_FALSE(mix.views[3].program);
  EXPECT_EQ(mix.views[2].loudness, nullptr);
  EXPECT_EQ(mix.views[3].loudness, nullptr);
}

TEST(CompileViews, ChangingAnOpenListKeepsTheGatesAndChangesOnlyTheirTargets) {
  Compiler c;
  PlanView const& before = test::mixOf(c.compile(kViews), "m").views[1];
  GainRamp* gate = before.gates[1];
  ASSERT_NE(gate, nullptr);
  gate->value = 0.3f;
  // Preview closes s2 (its gate stays, to fade out); program opens it (a new gate, closed).
  Plan& plan = c.compile(R"("mixes":[{"id":"m","scenes":[{"id":"s1"},{"id":"s2"}],
      "views":[{"id":"program","open":["s1","s2"]},{"id":"preview","open":["s1"]}]}])");
  PlanMix const& mix = test::mixOf(plan, "m");
  PlanView const& after = mix.views[1];
  EXPECT_EQ(after.gates[1], gate);
  EXPECT_EQ(gate->value, 0.3f);
  EXPECT_EQ(after.gateTargets, (std::vector<float>{1.0f, 0.0f}));
  ASSERT_NE(mix.views[0].gates[1], nullptr);
  EXPECT_EQ(mix.views[0].gates[1]->value, 0.0f);
  EXPECT_EQ(mix.views[0].gateTargets, (std::vector<float>{1.0f, 1.0f}));
  // The views that left are pruned with their gates.
  EXPECT_FALSE(c.store().ramps.contains(std::string("gate\x1fm\x1fscene:s1\x1fs1")));
}

TEST(CompileViews, ProgramLoudnessFollowsTheMixChannelCount) {
  Compiler c;
  LoudnessState* stereo = test::mixOf(c.compile(R"("mixes":[{"id":"m"}])"), "m").views[0].loudness;
  Plan& plan = c.compile(R"("mixes":[{"id":"m","layout":"7.1"}])");
  PlanView const& view = test::mixOf(plan, "m").views[0];
  EXPECT_NE(view.loudness, stereo);
  EXPECT_EQ(view.loudness->channels, 8);
  EXPECT_EQ(view.buffer.channels, 8);
}

TEST(CompileViews, LeavingMixClosesEveryGateAndDropsItsLoudnessMeter) {
  Compiler c;
  Plan& first = c.compile(kViews);
  test::cacheMix(c.store(), kViews, "m");
  Plan& leaving = c.compile("");
  PlanMix const& mix = test::mixOf(leaving, "m");
  ASSERT_TRUE(mix.leaving);
  ASSERT_EQ(mix.views.size(), 4u);
  for (std::size_t v = 0; v < 4; ++v) {
    EXPECT_EQ(mix.views[v].gateTargets, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(mix.views[v].loudness, nullptr);
    EXPECT_EQ(mix.views[v].gates, test::mixOf(first, "m").views[v].gates);
  }
  EXPECT_TRUE(mix.views[0].program);
  EXPECT_FALSE(c.store().loudnessStates.contains("m/program/bus:program"));
}

TEST(CompileViews, MixWithoutScenesHasEmptyGateLists) {
  Compiler c;
  Plan& plan = c.compile(R"("mixes":[{"id":"m","views":[{"id":"preview"}]}])");
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.views.size(), 2u);  // the parser puts the program view first
  EXPECT_TRUE(mix.views[0].program);
  for (PlanView const& view : mix.views) {
    EXPECT_TRUE(view.gates.empty());
    EXPECT_TRUE(view.gateTargets.empty());
  }
  EXPECT_TRUE(mix.gateRows.empty());
}

}  // namespace
}  // namespace tarnel::audio
