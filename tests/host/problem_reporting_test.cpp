// Problem reporting: a lasting condition is queued once until its key is cleared; problems
// found while applying always go into the reply; media-worker problems follow the Host's.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine/media/media_worker.h"
#include "host_support.h"

namespace tarnel::audio {
namespace {

class ProblemReporting : public ::testing::Test, public test::HostRig {
 protected:
  // Taking the problems empties the queue, so a second call returns only what was queued in
  // between. The code is left out of the text, so two problems that differ only in code look alike
  // here.
  std::vector<std::string> queuedPaths() {
    std::vector<std::string> out;
    for (Problem const& p : host->takeProblems()) out.push_back(p.path + "/" + p.message);
    return out;
  }
};

// The message is not part of the key: five reports with different texts leave one problem, and it
// keeps the text of the first.
TEST_F(ProblemReporting, RepeatedConditionIsQueuedOnceWhateverItsMessage) {
  for (int retry = 0; retry < 5; ++retry) {
    host->report("sources[mic].kind", ProblemCode::no_device, "Try " + std::to_string(retry) + ".");
  }
  std::vector<Problem> const queued = host->takeProblems();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (Problem{"sources[mic].kind", ProblemCode::no_device, "Try 0."}));
  // Taking the problem empties the queue but leaves the mark, which is what stops the next retry
  // from being queued.
  EXPECT_TRUE(host->takeProblems().empty());
  // The mark is one string, the path and the code's name joined by the separator \x1f. The path
  // comes first, so marks can be forgotten by a prefix of it.
  EXPECT_EQ(host->reported.count(std::string("sources[mic].kind\x1f") + "no_device"), 1u);
}

TEST_F(ProblemReporting, KeyIsPathAndCodeSoAnotherCodeIsANewProblem) {
  host->report("deviceOutputs[a]", ProblemCode::busy, "Held.");
  host->report("deviceOutputs[a]", ProblemCode::no_device, "Held.");
  host->report("deviceOutputs[b]", ProblemCode::busy, "Held.");
  // The first two entries read the same because they differ only in code; both being present is
  // the point.
  EXPECT_EQ(queuedPaths(),
            (std::vector<std::string>{"deviceOutputs[a]/Held.", "deviceOutputs[a]/Held.",
                                      "deviceOutputs[b]/Held."}));
}

TEST_F(ProblemReporting, ReplyListAlwaysGetsTheProblemAndMarksItsKey) {
  std::vector<Problem> reply;
  // With a reply list the problem goes there even when its key is already marked. It still sets
  // the mark, but does not enter the queue.
  host->report("engine.clock", ProblemCode::feature_unavailable, "First.", &reply);
  host->report("engine.clock", ProblemCode::feature_unavailable, "Again.", &reply);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[1].message, "Again.");
  // The next tick sees the same failure: not queued again.
  host->report("engine.clock", ProblemCode::feature_unavailable, "Tick.");
  EXPECT_TRUE(host->takeProblems().empty());
}

TEST_F(ProblemReporting, ForgettingAPrefixLetsThatThingReportAgain) {
  host->report("sources[mic].kind", ProblemCode::no_device, "Gone.");
  host->report("sources[mic].kind", ProblemCode::busy, "Held.");
  host->report("sources[mic2].kind", ProblemCode::no_device, "Gone.");
  host->report("sources[mi].kind", ProblemCode::no_device, "Gone.");
  // This empties the queue only. The four marks stay, so what is queued later shows which of them
  // were forgotten.
  host->takeProblems();
  // The closing bracket belongs to the prefix. Without it, sources[mic would also match
  // sources[mic2] and let that source report again. The prefix covers both codes of mic, so
  // no_device and busy can each be queued once more.
  host->forgetReported("sources[mic]");
  for (std::string const id : {"mic", "mic2", "mi"}) {
    host->report("sources[" + id + "].kind", ProblemCode::no_device, "Gone " + id + ".");
  }
  host->report("sources[mic].kind", ProblemCode::busy, "Held again.");
  EXPECT_EQ(queuedPaths(), (std::vector<std::string>{"sources[mic].kind/Gone mic.",
                                                     "sources[mic].kind/Held again."}));
}

TEST_F(ProblemReporting, StoppingAndRebuildingKeepTheMarks) {
  host->report("monitor", ProblemCode::no_device, "Gone.");
  host->takeProblems();
  // Neither a new engine nor a stop means that the device came back, so the old mark must still
  // suppress the report that follows.
  host->rebuildEngine(EngineSettings{});
  host->stop();
  host->report("monitor", ProblemCode::no_device, "Gone.");
  EXPECT_TRUE(host->takeProblems().empty());
}

TEST_F(ProblemReporting, WithoutEngineOnlyHostProblemsWithEngineMediaProblemsFollow) {
  host->report("cue", ProblemCode::busy, "Held.");
  // No engine has been built yet, so taking problems has to work from the Host's own queue alone.
  ASSERT_EQ(host->takeProblems().size(), 1u);

  host->rebuildEngine(EngineSettings{});
  Player settings;
  settings.id = "clip";
  settings.file = "/clip.wav";
  host->engine->mediaWorker().setPlayers(
      {MediaWorker::Entry{std::make_shared<MediaPlayer>("clip", 48000, 0), settings}});
  // The pass is run directly on the test's thread, so the player's failure is already recorded
  // when the problems are taken.
  host->engine->mediaWorker().runPass();  // no decoders: the player fails at once
  host->report("cue", ProblemCode::no_device, "Gone.");
  std::vector<Problem> const all = host->takeProblems();
  ASSERT_EQ(all.size(), 2u);
  // The Host's problem comes first although it was reported after the media pass: the order goes
  // by where a problem comes from, not by time.
  EXPECT_EQ(all[0].path, "cue");
  EXPECT_EQ(all[1].code, ProblemCode::feature_unavailable);
  EXPECT_TRUE(host->takeProblems().empty());
}

}  // namespace
}  // namespace tarnel::audio
