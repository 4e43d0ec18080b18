// The control side of the Engine: the revision rule of apply, the plan rings with their
// pending slot and retired plans, feeds, transport and loudness resets.

#include "audio/engine/engine.h"

#include <gtest/gtest.h>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/media/media_player.h"
#include "plan_kit.h"

namespace tarnel::audio {
namespace {

using test::newPlan;
using test::renderBlock;
using test::testConfig;

// The one problem is added whatever `ok` says, so tests can see that it comes back from refused
// documents as well.
ParseResult parsed(std::uint64_t rev, bool ok = true) {
  ParseResult p;
  p.state.rev = rev;
  p.ok = ok;
  p.problems.push_back(Problem{"mixes[m1]", ProblemCode::invalid, "Parse problem."});
  return p;
}

TEST(EngineApply, RevisionRule) {
  Engine e(testConfig());
  struct Step {
    std::uint64_t rev;
    bool ok;
    bool applied;
    std::size_t plans;
    std::uint64_t lastRevision;
  };
  // The plan count only grows, because no block is rendered and nothing is freed between steps.
  // The last row repeats revision 3 after the broken 9: its refusal shows that 9 was not
  // remembered as the last revision.
  Step const steps[] = {
      {5, true, true, 1, 5},    // first document, whatever its revision
      {5, true, false, 1, 5},   // repeats the last revision
      {3, true, true, 2, 3},    // only inequality counts: lower revisions apply
      {9, false, false, 2, 3},  // not a JSON object: never compiled
      {3, true, false, 2, 3},
  };
  for (Step const& s : steps) {
    SCOPED_TRACE(s.rev);
    ApplyOutcome const out = e.apply(parsed(s.rev, s.ok));
    EXPECT_EQ(out.rev, s.rev);
    EXPECT_EQ(out.applied, s.applied);
    // Stops here on a wrong count, because the next line indexes the list.
    ASSERT_EQ(out.problems.size(), 1u);  // the parse problems come back either way
    EXPECT_EQ(out.problems[0].message, "Parse problem.");
    EXPECT_EQ(e.plans().size(), s.plans);
    EXPECT_EQ(e.lastRevision(), s.lastRevision);
  }
}

TEST(EngineApply, FreshEngineAppliesRevisionZeroAndTheLargestRevision) {
  // Both ends of the range: neither may be mistaken for a mark that says nothing was applied yet.
  for (std::uint64_t rev : {std::uint64_t{0}, DesiredState::maxRev}) {
    Engine e(testConfig());
    EXPECT_TRUE(e.apply(parsed(rev)).applied);
  }
}

TEST(EngineApply, KeepsADeepCopySharedWithThePlan) {
  Engine e(testConfig());
  ParseResult p = parsed(7);
  p.state.mixes.push_back(Mix{});
  p.state.mixes[0].id = "m1";
  // Passed as an lvalue, so the caller keeps its own object and can change it below without
  // reaching the engine's document.
  e.apply(p);
  p.state.mixes[0].id = "changed";
  p.problems.clear();
  ASSERT_NE(e.document(), nullptr);
  EXPECT_EQ(e.document()->state.mixes[0].id, "m1");
  EXPECT_EQ(e.document()->problems.size(), 1u);
  // Compares pointers: the plan shares the engine's document and does not hold another copy.
  EXPECT_EQ(e.plans().back()->document, e.document());
  EXPECT_EQ(e.plans().back()->revision, 7u);
}

TEST(EngineHandOver, TwoPlansBeforeABlockRetireTheFirstWithoutRendering) {
  Engine e(testConfig());
  auto a = newPlan(1);
  auto b = newPlan(2);
  // The raw pointers outlive the moves because the engine owns both plans. `first` may be read
  // only until housekeeping, which frees it.
  Plan* first = a.get();
  Plan* second = b.get();
  e.handOver(std::move(a));
  e.handOver(std::move(b));
  EXPECT_EQ(e.plans().size(), 2u);
  // The block thread takes everything waiting in the ring and renders only the newest, so plan 1
  // is retired without having started.
  renderBlock(e, 0);
  EXPECT_EQ(e.currentPlan(), second);
  EXPECT_FALSE(first->started);
  EXPECT_TRUE(second->started);
  e.housekeeping();
  ASSERT_EQ(e.plans().size(), 1u);
  EXPECT_EQ(e.plans()[0].get(), second);
}

TEST(EngineHandOver, ThirtySecondPlanWaitsPendingAndANewerOneReplacesIt) {
  Engine e(testConfig());
  // Fills the ring with revisions 0 to 30. No block runs, so none of them is taken out.
  for (int i = 0; i < 31; ++i) e.handOver(newPlan(static_cast<std::uint64_t>(i)));
  EXPECT_EQ(e.pendingPlan(), nullptr);
  EXPECT_EQ(e.plans().size(), 31u);

  auto p32 = newPlan(32);
  // Tied to the plan's lifetime: once the local pointer is reset, the plan holds the only strong
  // reference, and the weak one expires when the plan is destroyed.
  auto marker = std::make_shared<int>(0);
  p32->keepAlive.push_back(marker);
  std::weak_ptr<int> watch = marker;
  marker.reset();
  e.handOver(std::move(p32));
  ASSERT_NE(e.pendingPlan(), nullptr);
  EXPECT_EQ(e.pendingPlan()->revision, 32u);

  // The block thread has not seen the pending plan, so it can be destroyed on the spot and need
  // not pass through the retired ring.
  e.handOver(newPlan(33));  // never handed over, so simply replaced
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(e.pendingPlan()->revision, 33u);

  e.housekeeping();  // the ring is still full
  EXPECT_NE(e.pendingPlan(), nullptr);

  renderBlock(e, 0);  // drains all 31, renders the last
  EXPECT_EQ(e.currentPlan()->revision, 30u);
  // Frees the 30 retired plans and moves the pending one into the ring, which now has room.
  e.housekeeping();
  EXPECT_EQ(e.pendingPlan(), nullptr);
  ASSERT_EQ(e.plans().size(), 2u);  // the current plan and the one just handed over
  EXPECT_EQ(e.plans()[0]->revision, 30u);
  EXPECT_EQ(e.plans()[1]->revision, 33u);
  renderBlock(e, 1);
  EXPECT_EQ(e.currentPlan()->revision, 33u);
}

TEST(EngineHandOver, FullRetiredRingLetsThePlanGoAndKeepsItUntilDestruction) {
  Engine e(testConfig());
  // A block after each hand-over makes the new plan current and retires the one before it, so 129
  // plans give 128 retirements.
  for (int i = 0; i <= 128; ++i) {
    e.handOver(newPlan(static_cast<std::uint64_t>(i)));
    renderBlock(e, i);
  }
  // 128 plans left the block thread; the ring took 127 and let plan 127 go.
  EXPECT_EQ(e.plans().size(), 129u);
  // Frees the 127 plans in the retired ring, revisions 0 to 126. Plan 127 did not fit, so the
  // control side is not told that it is free, and it stays in the list.
  e.housekeeping();
  ASSERT_EQ(e.plans().size(), 2u);
  EXPECT_EQ(e.plans()[0]->revision, 127u);
  EXPECT_EQ(e.plans()[1]->revision, 128u);
  EXPECT_EQ(e.currentPlan()->revision, 128u);
}

TEST(EngineHandOver, NoPlanRendersNothing) {
  Engine e(testConfig());
  renderBlock(e, 0);
  EXPECT_EQ(e.currentPlan(), nullptr);
  // A null plan is ignored and does not take a place in the list.
  e.handOver(nullptr);
  EXPECT_TRUE(e.plans().empty());
}

TEST(EngineFeeds, SameShapeKeepsTheBufferNewRateMakesOneAndRecompiles) {
  Engine e(testConfig());
  auto first = e.attachFeed("mic", 2, 48000.0, 60.0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(e.plans().empty());  // no document yet: nothing to recompile
  // The last argument differs (20 instead of 60), yet the same buffer comes back: channels and
  // source rate decide whether a feed is kept.
  EXPECT_EQ(e.attachFeed("mic", 2, 48000.0, 20.0), first);

  e.apply(parsed(1));
  ASSERT_EQ(e.plans().size(), 1u);
  EXPECT_EQ(e.attachFeed("mic", 2, 48000.0, 60.0), first);
  EXPECT_EQ(e.plans().size(), 1u);

  // A new source rate needs a new buffer, and the running plan refers to the old one, so a second
  // plan is compiled.
  auto other = e.attachFeed("mic", 2, 44100.0, 60.0);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->config().sourceRate, 44100.0);
  EXPECT_EQ(other->config().engineRate, 48000.0);
  EXPECT_EQ(other->config().maxBlock, test::kBlock);
  EXPECT_EQ(e.plans().size(), 2u);
  // The store must already hold the new buffer, since later compiles look feeds up there.
  EXPECT_EQ(e.store().feeds.at("mic"), other);

  // The channel count alone is enough to replace the buffer as well.
  auto wider = e.attachFeed("mic", 4, 44100.0, 60.0);
  EXPECT_NE(wider, other);
  EXPECT_EQ(wider->config().channels, 4);
  EXPECT_EQ(e.plans().size(), 3u);
}

class EngineTransport : public ::testing::Test {
 protected:
  // Puts the players straight into the store, so no document is applied and no plan exists.
  void SetUp() override {
    Player engineMode;
    engineMode.id = "clip";
    engineMode.mode = Player::engine;
    engineMode.inMs = 1500.0;
    // 72000 frames at 48 kHz are 1500 ms, which matches inMs.
    e.store().playerSlots["clip"] = {std::make_shared<MediaPlayer>("clip", test::kRate, 72000),
                                     engineMode};
    Player follow;
    follow.id = "video";
    follow.mode = Player::follow;
    e.store().playerSlots["video"] = {std::make_shared<MediaPlayer>("video", test::kRate, 0),
                                      follow};
  }

  Engine e{testConfig()};
  // A value no command returns here, so a refused call that wrote to it would show.
  double position = -5.0;
  std::string error;
};

TEST_F(EngineTransport, RefusesUnknownAndPicturePlayers) {
  EXPECT_FALSE(e.transport("nope", PlayerCommand::kPlay, -1, -1, position, error));
  EXPECT_EQ(error, "No player has this id.");
  EXPECT_FALSE(e.transport("video", PlayerCommand::kPlay, -1, -1, position, error));
  EXPECT_EQ(error, "This player follows its picture; the window that draws it moves it.");
  EXPECT_EQ(position, -5.0);
}

TEST_F(EngineTransport, PositionsAndBusyRing) {
  // Stop reports the in point, seek the position asked for, and play without a position wherever
  // the player stands.
  ASSERT_TRUE(e.transport("clip", PlayerCommand::kStop, -1, -1, position, error));
  EXPECT_EQ(position, 1500.0);
  ASSERT_TRUE(e.transport("clip", PlayerCommand::kSeek, 2500.0, -1, position, error));
  EXPECT_EQ(position, 2500.0);
  ASSERT_TRUE(e.transport("clip", PlayerCommand::kPlay, -1, 900.0, position, error));
  EXPECT_EQ(position, e.store().playerSlots.at("clip").mediaPlayer->positionMs());
  // Starts at 3 for the commands above. No block is rendered, so the ring is not drained and the
  // loop ends when it is full.
  int accepted = 3;
  while (e.transport("clip", PlayerCommand::kPause, -1, -1, position, error)) ++accepted;
  EXPECT_EQ(accepted, 127);  // 128 slots, one kept empty
  EXPECT_EQ(error, "The player is busy; try again.");
}

TEST(EngineLoudness, ResetMatchesKeysExactlyAndEmptyMeansAll) {
  Engine e(testConfig());
  EXPECT_TRUE(e.resetLoudness(""));  // true even with no meter at all
  // An unknown key is refused, in contrast to the empty one.
  EXPECT_FALSE(e.resetLoudness("m1/program/bus:program"));
  auto program = std::make_shared<LoudnessState>();
  auto aux = std::make_shared<LoudnessState>();
  e.store().loudnessStates["m1/program/bus:program"] = program;
  e.store().loudnessStates["m1/program/bus:a"] = aux;
  EXPECT_TRUE(e.resetLoudness("m1/program/bus:a"));
  // A prefix of both stored keys, which must match neither: the counts below stay at 0 and 1.
  EXPECT_FALSE(e.resetLoudness("m1/program/bus:"));
  EXPECT_EQ(program->resetRequests.load(), 0);
  EXPECT_EQ(aux->resetRequests.load(), 1);
  EXPECT_TRUE(e.resetLoudness(""));
  EXPECT_EQ(program->resetRequests.load(), 1);
  // One reset by its own key and one from the reset of all.
  EXPECT_EQ(aux->resetRequests.load(), 2);
}

}  // namespace
}  // namespace tarnel::audio
