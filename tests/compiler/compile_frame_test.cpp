// The compiler frame: key builders, conversions, the plan header, find-or-create by key with
// reuse across compiles, and pruning of keys a compile no longer names.

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/compiler/compile_context.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

// A part is joined as it is, so a part that itself holds the separator is the same as two parts:
// k2(k2("a","b"),"c") and k3("a","b","c") give one key. Callers may build longer keys by nesting,
// as the gate ramps do, but an id containing 0x1f could collide with another key.
TEST(StateKeys, JoinWithTheUnitSeparatorWithoutEscaping) {
  // The literal is split because a hex escape takes every hex digit that follows; "\x1fb" would
  // read the b as part of the escape.
  EXPECT_EQ(k2("a", "b"), std::string("a\x1f"
                                      "b"));
  // An empty part keeps both its separators, so x, empty, z can't be confused with the two-part
  // key of x and z.
  EXPECT_EQ(k3("x", "", "z"), std::string("x\x1f\x1fz"));
  EXPECT_EQ(k2(k2("a", "b"), "c"), k3("a", "b", "c"));
  EXPECT_EQ(k2("", ""), std::string(1, '\x1f'));
  EXPECT_EQ(busSourceName("fx"), "bus:fx");
  EXPECT_EQ(busLoudnessKey("m1", "b1"), "m1/program/bus:b1");
  EXPECT_EQ(programLoudnessKey("m1"), "m1/program/bus:program");
}

// At -120 dB and below the gain is exactly zero rather than a tiny number, which lets zero stand
// for silence. Just above the floor, -119.99 dB still gives about 0.000001.
TEST(Conversions, DecibelsToGain) {
  EXPECT_EQ(dbToGain(-120.0), 0.0f);
  EXPECT_EQ(dbToGain(-300.0), 0.0f);
  // NaN compares false with every number, so a plain "at or below -120" test would let it through
  // into the gain.
  EXPECT_EQ(dbToGain(std::nan("")), 0.0f);
  EXPECT_GT(dbToGain(-119.99), 0.0f);
  EXPECT_EQ(dbToGain(0.0), 1.0f);
  EXPECT_FLOAT_EQ(dbToGain(-6.0), static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
  EXPECT_FLOAT_EQ(dbToGain(24.0), 15.848932f);
  // The flag wins over the level: 24 dB alone would be a gain of about 15.85.
  EXPECT_EQ(targetGain(24.0, true), 0.0f);
}

// Frames are ms x rate / 1000, rounded to the nearest: 2 ms at 48000 is 96. The negative case
// separates this rounding from floor(x + 0.5), which would turn -0.5 into 0 instead of -1.
TEST(Conversions, MillisecondsToFramesRoundHalvesAwayFromZero) {
  EXPECT_EQ(framesForMs(2.0, 48000), 96);
  EXPECT_EQ(framesForMs(500.0, 48000), 24000);
  EXPECT_EQ(framesForMs(1.5, 44100), 66);  // 66.15
  EXPECT_EQ(framesForMs(0.5, 1000), 1);    // 0.5 goes up
  EXPECT_EQ(framesForMs(-0.5, 1000), -1);
}

TEST(CompileFrame, EmptyDocumentGivesHeaderAndStereoCue) {
  Compiler c;
  Plan& plan = c.compile(R"("rev":7)");
  EXPECT_EQ(plan.revision, 7u);
  EXPECT_EQ(plan.blockFrames, 256);
  EXPECT_TRUE(plan.sources.empty());
  EXPECT_TRUE(plan.mixes.empty());
  EXPECT_TRUE(plan.sinks.empty());
  EXPECT_EQ(plan.cueMeter, 0);  // the "cue" point always exists
  ASSERT_EQ(plan.cue.channels, 2);
  ASSERT_EQ(plan.cue.storage.size(), 512u);
  for (float s : plan.cue.storage) EXPECT_EQ(s, 0.0f);
  ASSERT_EQ(plan.cue.ptrs.size(), 2u);
  // Storage is planar: one allocation of 2 channels x 256 frames, with the second channel's
  // pointer starting 256 floats in.
  EXPECT_EQ(plan.cue.ptrs[0], plan.cue.storage.data());
  EXPECT_EQ(plan.cue.ptrs[1], plan.cue.storage.data() + 256);
  EXPECT_EQ(plan.snapshots.size(), 6u);
  EXPECT_TRUE(c.problems.empty());
  EXPECT_EQ(plan.document, nullptr);  // the engine keeps no document: compile was called bare
}

TEST(CompileFrame, AppliedDocumentIsKeptByThePlanAndProblemsFollowTheParser) {
  Engine engine(test::compilerConfig());
  ParseResult parsed = test::parseMembers(
      R"("rev":3,"mixes":[{"id":"m","buses":[{"id":"b","strip":{"plugins":[{"id":"p"}]}}]}])");
  // A problem added by hand after parsing stands for one the parser found. Applying must put it
  // ahead of the compiler's own problem about the plugin, so the order of the outcome's list can
  // be checked.
  parsed.problems.push_back(Problem{"x", ProblemCode::invalid, "Parser first."});
  ApplyOutcome const out = engine.apply(parsed);
  ASSERT_TRUE(out.applied);
  ASSERT_EQ(out.problems.size(), 2u);
  EXPECT_EQ(out.problems[0].message, "Parser first.");
  EXPECT_EQ(out.problems[1].path, "mixes[m].buses[b].strip.plugins");
  ASSERT_FALSE(engine.plans().empty());
  EXPECT_EQ(engine.plans().back()->document, engine.document());
  EXPECT_EQ(engine.plans().back()->revision, 3u);
}

// s1 starts at -6 dB and s2 at the default gain of 1, so their ramps hold different values. Only
// s1 is open in the Program view, which gives exactly one gate to look for.
constexpr std::string_view kTwoScenes =
    R"("mixes":[{"id":"m","scenes":[{"id":"s1","gainDb":-6},{"id":"s2"}],
        "buses":[{"id":"b"}],"views":[{"id":"program","open":["s1"]}]}])";

TEST(CompileFrame, RecompileReusesEveryStateByKeyAndKeepsItAlive) {
  Compiler c;
  Plan& a = c.compile(kTwoScenes);
  Plan& b = c.compile(kTwoScenes);
  // Two distinct plans are needed for the comparisons below to mean anything: equal pointers then
  // show that the states come from the store and not from one shared plan.
  ASSERT_NE(&a, &b);
  PlanMix const& ma = test::mixOf(a, "m");
  PlanMix const& mb = test::mixOf(b, "m");
  ASSERT_EQ(ma.scenes.size(), 2u);
  ASSERT_EQ(mb.scenes.size(), 2u);
  EXPECT_EQ(ma.scenes[0].ramp, mb.scenes[0].ramp);
  EXPECT_EQ(ma.scenes[1].ramp, mb.scenes[1].ramp);
  EXPECT_NE(ma.scenes[0].ramp, ma.scenes[1].ramp);
  ASSERT_EQ(mb.buses.size(), 1u);
  EXPECT_EQ(ma.buses[0].ramp, mb.buses[0].ramp);
  EXPECT_EQ(ma.buses[0].limiter, mb.buses[0].limiter);
  EXPECT_EQ(ma.buses[0].processor, mb.buses[0].processor);
  EXPECT_EQ(ma.buses[0].loudness, mb.buses[0].loudness);
  EXPECT_EQ(ma.views[0].gates, mb.views[0].gates);
  EXPECT_EQ(ma.views[0].loudness, mb.views[0].loudness);

  // Every raw pointer of the plan is backed by its keep-alive list.
  auto kept = [&](void const* p) {
    // The list is searched by address only, so one helper serves every type of state.
    for (auto const& ref : b.keepAlive) {
      if (ref.get() == p) return true;
    }
    return false;
  };
  EXPECT_TRUE(kept(mb.scenes[0].ramp));
  EXPECT_TRUE(kept(mb.buses[0].ramp));
  EXPECT_TRUE(kept(c.store().busLimiters.at(k2("m", "b")).get()));
  EXPECT_TRUE(kept(c.store().procStates.at(k2("m", "bus:b")).get()));
  EXPECT_TRUE(kept(mb.buses[0].loudness));
  EXPECT_TRUE(kept(mb.views[0].loudness));
  // The third part already joins view and scene with the separator, so the key has four parts:
  // gate, m, program, s1.
  EXPECT_TRUE(kept(c.store().ramps.at(k3("gate", "m", "program\x1fs1")).get()));
}

// The initial value counts only when a ramp is created. If a recompile wrote it again, a level in
// mid-fade would jump to the new value.
TEST(CompileFrame, ExistingRampIgnoresItsNewInitialValue) {
  Compiler c;
  Plan& a = c.compile(kTwoScenes);
  RampState* ramp = test::mixOf(a, "m").scenes[0].ramp;
  ASSERT_NE(ramp, nullptr);
  EXPECT_FLOAT_EQ(ramp->ramp.value, dbToGain(-6.0));
  ramp->ramp.value = 0.25f;  // as if the block thread had moved it
  Plan& b = c.compile(R"("mixes":[{"id":"m","scenes":[{"id":"s1","gainDb":-20},{"id":"s2"}]}])");
  PlanMix const& mb = test::mixOf(b, "m");
  EXPECT_EQ(mb.scenes[0].ramp, ramp);
  EXPECT_EQ(ramp->ramp.value, 0.25f);
  // The new level travels in the plan: the gain is now 0.1 while the ramp still stands at 0.25,
  // and the two stay separate.
  EXPECT_FLOAT_EQ(mb.scenes[0].gain, dbToGain(-20.0));
}

TEST(CompileFrame, KeysNoLongerNamedArePrunedAndComeBackFresh) {
  Compiler c;
  Plan& a = c.compile(kTwoScenes);
  std::string const s2 = k3("scene", "m", "s2");
  std::string const bus = k3("bus", "m", "b");
  ASSERT_TRUE(c.store().ramps.contains(s2));
  RampState* oldS2 = test::mixOf(a, "m").scenes[1].ramp;
  RampState* oldBus = test::mixOf(a, "m").buses[0].ramp;
  // A value that no compile would set marks the old state, so it can be told from the fresh one,
  // which starts at 1.
  oldS2->ramp.value = 0.5f;

  // The mix and s1 stay while s2 and the bus go, so pruning is checked key by key inside a mix
  // that lives on. No view is listed either, yet the Program loudness key survives, because a mix
  // has a Program view without naming one.
  c.compile(R"("mixes":[{"id":"m","scenes":[{"id":"s1","gainDb":-6}]}])");
  EXPECT_FALSE(c.store().ramps.contains(s2));
  EXPECT_FALSE(c.store().ramps.contains(bus));
  EXPECT_FALSE(c.store().busLimiters.contains(k2("m", "b")));
  EXPECT_FALSE(c.store().procStates.contains(k2("m", "bus:b")));
  EXPECT_FALSE(c.store().loudnessStates.contains("m/program/bus:b"));
  EXPECT_TRUE(c.store().loudnessStates.contains("m/program/bus:program"));
  // The first plan still holds them.
  EXPECT_EQ(oldS2->ramp.value, 0.5f);
  EXPECT_EQ(oldBus->ramp.value, 1.0f);

  Plan& b = c.compile(kTwoScenes);
  RampState* fresh = test::mixOf(b, "m").scenes[1].ramp;
  EXPECT_EQ(fresh->ramp.value, 1.0f);  // a fresh state at its initial value
  EXPECT_EQ(c.store().ramps.at(s2).get(), fresh);
}

// Each kind of state has its own map, so the plain id "x" can be a key in both without a prefix.
// In the plan's list the player follows the document's sources.
TEST(CompileFrame, SameStringInTwoKindsNamesTwoStates) {
  Compiler c;
  Plan& plan = c.compile(R"(
    "sources":[{"id":"x","enabled":true,"kind":{"type":"generator"}}],
    "players":[{"id":"x","file":{"path":"/a.wav"}}])");
  ASSERT_EQ(plan.sources.size(), 2u);
  EXPECT_EQ(plan.sources[0].kind, PlanSource::kindGenerator);
  EXPECT_EQ(plan.sources[1].kind, PlanSource::kindPlayer);
  EXPECT_NE(static_cast<void*>(plan.sources[0].generator),
            static_cast<void*>(plan.sources[1].player));
  EXPECT_EQ(c.store().generators.size(), 1u);
  EXPECT_EQ(c.store().playerSlots.size(), 1u);
}

}  // namespace
}  // namespace tarnel::audio

namespace tarnel::audio {
namespace {

// One set of work buffers serves the whole plan, so it must fit the widest thing rendered. The
// width never drops below stereo, even for a lone mono mix, and a cached mix counts because it is
// still rendered while it leaves.
TEST(CompileFrame, WorkAreasHoldTheWidestLayoutOfDocumentAndCache) {
  struct Case {
    char const* name;
    char const* document;
    char const* cached;  // a mix "old" put into the mix cache first, or empty
    int feedChannels;    // a feed attached to source "dev", or 0
    int width;
  };
  Case const cases[] = {
      {"stereo mix, no sources", R"("mixes":[{"id":"m"}])", "", 0, 2},
      {"mono only", R"("mixes":[{"id":"m","layout":"mono"}])", "", 0, 2},
      {"discrete bus", R"("mixes":[{"id":"m","buses":[{"id":"b","layout":{"discrete":12}}]}])", "",
       0, 12},
      {"discrete channel",
       R"("mixes":[{"id":"m","channels":[{"key":"k","layout":{"discrete":10}}]}])", "", 0, 10},
      {"cached mix", R"("mixes":[{"id":"m"}])",
       R"("mixes":[{"id":"old","buses":[{"id":"b","layout":{"discrete":12}}]}])", 0, 12},
      {"wide feed",
       R"("sources":[{"id":"dev","enabled":true,"kind":{"type":"device","device":"d"}}])", "", 20,
       20},
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(cs.name);
    Compiler c;
    if (*cs.cached != '\0') test::cacheMix(c.store(), cs.cached, "old");
    // The feed must be attached before the compile: the document gives the device source no
    // channel count, so the 20 channels come from the feed.
    if (cs.feedChannels > 0) c.engine().attachFeed("dev", cs.feedChannels, 48000.0, 20.0);
    Plan& plan = c.compile(cs.document);
    ASSERT_FALSE(plan.work.empty());
    WorkArea const& w = plan.work.front();
    // The braced list needs a single pointer type. The work area is const here, so the plan's
    // silence buffer has to be made const as well.
    for (Buffer const* b :
         {&std::as_const(plan.silence), &w.chanIn, &w.chanPre, &w.chanPost, &w.chanView}) {
      EXPECT_EQ(b->channels, cs.width);
      EXPECT_EQ(b->storage.size(), static_cast<std::size_t>(cs.width) * 256u);
    }
    // The scratch also holds the de-esser bands of a group of strips.
    EXPECT_EQ(w.dspScratch.size(),
              static_cast<std::size_t>(std::max(cs.width, kGroupChannels)) * 256u);
    // The group buffers are sized by the number of strips handled together and don't grow with the
    // layout.
    EXPECT_EQ(w.groupIn.channels, kGroupChannels);
    EXPECT_EQ(w.groupIn.storage.size(), static_cast<std::size_t>(kGroupChannels) * 256u);
    EXPECT_EQ(w.gainA.size(), 256u);
  }
}

}  // namespace
}  // namespace tarnel::audio
