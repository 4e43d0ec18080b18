// Sources and players in the plan: kinds and channel counts, feeds, generator state survival,
// player parameters and the rules for reusing a media player, and the player slots.

#include <limits>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/media/media_player.h"
#include "audio/engine/media/media_worker.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

// An entry's place in plan.sources is its place in the document, disabled entries included. Only
// an enabled generator gets generator state. A disabled source, or a device or system source
// without a feed, still has an entry, so later indexes don't shift.
TEST(CompileSources, KindsChannelsAndIndexInDocumentOrder) {
  Compiler c;
  Plan& plan = c.compile(R"("sources":[
      {"id":"off","kind":{"type":"generator"}},
      {"id":"tone","enabled":true,"kind":{"type":"generator","frequency":440,"levelDb":-6}},
      {"id":"hiss","enabled":true,"kind":{"type":"generator","wave":"pink","levelDb":-120}},
      {"id":"mic","enabled":true,"kind":{"type":"device","device":"usb"}},
      {"id":"sys","enabled":true,"kind":{"type":"system"}}])");
  ASSERT_EQ(plan.sources.size(), 5u);
  struct Want {
    std::int32_t kind;
    bool pink;
    double frequency;
    float level;
    bool generator;
  };
  // Rows follow the document. A silent source shows the defaults, 1000 Hz and level 0, whatever
  // its kind. "tone" gets dbToGain(-6), about 0.501.
  Want const want[] = {
      {PlanSource::kindSilent, false, 1000.0, 0.0f, false},
      {PlanSource::kindGenerator, false, 440.0, dbToGain(-6.0), true},
      {PlanSource::kindGenerator, true, 1000.0, 0.0f, true},  // -120 dB is silence
      {PlanSource::kindSilent, false, 1000.0, 0.0f, false},   // no feed yet
      {PlanSource::kindSilent, false, 1000.0, 0.0f, false},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    PlanSource const& s = plan.sources[i];
    EXPECT_EQ(s.kind, want[i].kind);
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.pink, want[i].pink);
    EXPECT_EQ(s.frequency, want[i].frequency);
    EXPECT_FLOAT_EQ(s.level, want[i].level);
    EXPECT_EQ(s.generator != nullptr, want[i].generator);
    EXPECT_EQ(s.feed, nullptr);
    // One channel of the 256-frame block from compilerConfig gives 256 samples; silent sources get
    // a buffer of the same size.
    EXPECT_EQ(s.output.channels, 1);
    EXPECT_EQ(s.output.storage.size(), 256u);
  }
  // Disabled sources make no generator state.
  EXPECT_FALSE(c.store().generators.contains("off"));
  // The plan points into the store rather than at a copy, which is what lets the state outlive a
  // single plan.
  EXPECT_EQ(plan.sources[1].generator, c.store().generators.at("tone").get());
  EXPECT_NE(plan.sources[1].generator, plan.sources[2].generator);
  EXPECT_EQ(plan.sources[1].generator->noise, 0x9e3779b9u);
}

// The same document is compiled twice and only the attachFeed calls in between differ, so the new
// kind and channel count can come only from the engine's feeds, looked up by source id.
TEST(CompileSources, FeedGivesItsChannelCountOnceAttached) {
  Compiler c;
  std::string const doc =
      R"("sources":[{"id":"mic","enabled":true,"kind":{"type":"device","device":"usb"}},
                    {"id":"cam","kind":{"type":"embedded","stream":"s"}}])";
  Plan& before = c.compile(doc);
  EXPECT_EQ(before.sources[0].kind, PlanSource::kindSilent);

  std::shared_ptr<SyncBuffer> feed = c.engine().attachFeed("mic", 6, 48000.0, 60.0);
  c.engine().attachFeed("cam", 2, 48000.0, 60.0);
  Plan& after = c.compile(doc);
  EXPECT_EQ(after.sources[0].kind, PlanSource::kindFeed);
  EXPECT_EQ(after.sources[0].channels, 6);
  EXPECT_EQ(after.sources[0].output.channels, 6);
  EXPECT_EQ(after.sources[0].feed, feed.get());
  // A disabled source ignores its feed.
  EXPECT_EQ(after.sources[1].kind, PlanSource::kindSilent);
  EXPECT_EQ(after.sources[1].feed, nullptr);
  // The source holds the feed as a bare pointer, so the plan must also own a reference in
  // keepAlive. Without it the buffer could be freed while this plan still reads from it.
  bool kept = false;
  for (auto const& ref : after.keepAlive) kept = kept || ref.get() == feed.get();
  EXPECT_TRUE(kept);
}

TEST(CompileSources, GeneratorStateSurvivesRemovalAndReturn) {
  Compiler c;
  std::string const doc = R"("sources":[{"id":"tone","enabled":true,"kind":{"type":"generator"}}])";
  Plan& a = c.compile(doc);
  GeneratorState* state = a.sources[0].generator;
  // Marker values that a freshly made state would not hold, so a state rebuilt under the same id
  // is noticed even if it landed at the same address.
  state->phase = 1.25;
  state->noise = 42;
  // This plan has no sources, yet the generator stays in the store. Player slots behave
  // differently: they go with the first document that omits them.
  c.compile("");
  EXPECT_TRUE(c.store().generators.contains("tone"));
  Plan& b = c.compile(doc);
  EXPECT_EQ(b.sources[0].generator, state);
  EXPECT_EQ(state->phase, 1.25);
  EXPECT_EQ(state->noise, 42u);
}

// Players become sources too and come after the document's own: "s" is index 0, the three players
// are 1 to 3.
TEST(CompilePlayers, FollowSourcesWithTheirParameters) {
  Compiler c;
  Plan& plan = c.compile(R"(
    "sources":[{"id":"s","kind":{"type":"system"}}],
    "players":[
      {"id":"clip","file":{"path":"/a.wav"},"mode":"engine","inMs":1000,"outMs":2500,"loop":true,
       "rate":1.5,"automation":[{"atMs":0,"gain":0.5}]},
      {"id":"same","file":{"path":"/b.wav"},"inMs":1000,"outMs":1000},
      {"id":"web","file":{"url":"https://example.com/c.mp3"}}])");
  ASSERT_EQ(plan.sources.size(), 4u);
  PlanSource const& clip = plan.sources[1];
  EXPECT_EQ(clip.kind, PlanSource::kindPlayer);
  EXPECT_EQ(clip.channels, 2);  // no decode window yet
  EXPECT_EQ(clip.output.channels, 2);
  EXPECT_EQ(clip.params.mode, PlayerParams::kEngine);
  // Milliseconds become frames at the engine's 48 kHz: 1000 x 48 = 48000 and 2500 x 48 = 120000.
  EXPECT_EQ(clip.params.inFrame, 48000);
  EXPECT_EQ(clip.params.outFrame, 120000);
  EXPECT_TRUE(clip.params.loop);
  EXPECT_EQ(clip.params.rate, 1.5);
  ASSERT_EQ(clip.params.automation.size(), 1u);
  EXPECT_EQ(clip.params.automation[0].gain, 0.5);
  ASSERT_NE(clip.player, nullptr);
  EXPECT_EQ(clip.player->id(), "clip");
  EXPECT_EQ(clip.player->startFrame(), 48000);  // an engine player starts at its in point
  EXPECT_EQ(clip.player->sampleRate(), 48000);

  // With no mode given the player follows. Its out point equals its in point, which leaves nothing
  // to play, so it counts as absent and becomes the largest frame number. The 1000 ms in point
  // doesn't move its start frame.
  PlanSource const& same = plan.sources[2];
  EXPECT_EQ(same.params.mode, PlayerParams::kFollow);
  EXPECT_EQ(same.params.outFrame, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(same.player->startFrame(), 0);  // a picture player starts at 0

  // Slots are keyed by player id and own the media player; the plan's source only points to it. A
  // file given by url marks the slot's player as remote.
  ASSERT_EQ(c.store().playerSlots.size(), 3u);
  EXPECT_EQ(c.store().playerSlots.at("web").mediaPlayer.get(), plan.sources[3].player);
  EXPECT_TRUE(c.store().playerSlots.at("web").player.remote);
}

TEST(CompilePlayers, ReuseRules) {
  std::string const base = R"({"id":"p","file":{"path":"/a.wav"},"rate":1})";
  struct Case {
    char const* name;
    std::string second;  // the player list of the second document
    bool reused;
  };
  // A change of file, remote flag or mode needs a new media player; rate, loop and in point don't.
  // The remote case repeats the text "/a.wav" as a url, so only the flag differs from the base.
  Case const cases[] = {
      {"unchanged", base, true},
      {"rate", R"({"id":"p","file":{"path":"/a.wav"},"rate":2})", true},
      {"loop and in point", R"({"id":"p","file":{"path":"/a.wav"},"loop":true,"inMs":5})", true},
      {"file", R"({"id":"p","file":{"path":"/b.wav"}})", false},
      {"remote", R"({"id":"p","file":{"url":"/a.wav"}})", false},
      {"mode", R"({"id":"p","file":{"path":"/a.wav"},"mode":"engine"})", false},
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(cs.name);
    Compiler c;
    // Compiler keeps the first plan and its state objects alive, so a new player can't be given
    // the old one's address and pass for a reused one.
    MediaPlayer* first = c.compile(R"("players":[)" + base + "]").sources[0].player;
    Plan& second = c.compile(R"("players":[)" + cs.second + "]");
    ASSERT_EQ(second.sources.size(), 1u);
    EXPECT_EQ(second.sources[0].player == first, cs.reused);
    EXPECT_EQ(c.store().playerSlots.at("p").mediaPlayer.get(), second.sources[0].player);
    // The slot takes over the latest description even when the player is reused: after the rate
    // case it holds rate 2, not 1.
    EXPECT_EQ(c.store().playerSlots.at("p").player, c.lastDocument().state.players[0]);
  }
}

// Rates are held within 0.0625 and 16, so 0.01 and 100 land on the limits, while a rate exactly on
// a limit passes unchanged.
TEST(CompilePlayers, RateIsClampedAndOutPointNeedsToFollowTheInPoint) {
  struct Case {
    char const* player;
    double rate;
    std::int64_t outFrame;
  };
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  // An out point of 20 ms is 20 x 48 = 960 frames. The last case shows that in and out are
  // compared before rounding: 0.01 ms is 0.48 frames, and comparing the rounded 0 with 0 would
  // drop the out point.
  Case const cases[] = {
      {R"("rate":0.01)", 0.0625, kNone},
      {R"("rate":100)", 16.0, kNone},
      {R"("rate":0.0625,"inMs":10,"outMs":20)", 0.0625, 960},
      {R"("inMs":20,"outMs":10)", 1.0, kNone},
      {R"("outMs":0.01)", 1.0, 0},  // given and after the in point, though it rounds to 0
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(cs.player);
    Compiler c;
    // Each fragment is spliced in after a comma, so it must hold at least one member and no
    // leading comma.
    Plan& plan = c.compile(std::string(R"("players":[{"id":"p","file":{"path":"/a.wav"},)") +
                           cs.player + "}]");
    ASSERT_EQ(plan.sources.size(), 1u);
    EXPECT_EQ(plan.sources[0].params.rate, cs.rate);
    EXPECT_EQ(plan.sources[0].params.outFrame, cs.outFrame);
  }
}

TEST(CompilePlayers, RemovedPlayerLosesItsSlotAtOnce) {
  Compiler c;
  std::string const doc = R"("players":[{"id":"p","file":{"path":"/a.wav"}}])";
  MediaPlayer* first = c.compile(doc).sources[0].player;
  c.compile("");
  EXPECT_TRUE(c.store().playerSlots.empty());
  Plan& again = c.compile(doc);
  // The first player is still held by the first plan, so a different address proves that a new one
  // was made.
  EXPECT_NE(again.sources[0].player, first);
}

}  // namespace
}  // namespace tarnel::audio

namespace tarnel::audio {
namespace {

TEST(CompilePlayers, ChannelsFollowTheDecodeWindowOnceAttached) {
  test::Compiler c;
  std::string const doc = R"("players":[{"id":"p","file":{"path":"/a.wav"}}])";
  MediaPlayer* player = c.compile(doc).sources[0].player;
  // The player takes ownership of the six-channel window. The channel count is read when
  // compiling, so the source shows 6 only in the next plan, and only because the unchanged player
  // is reused with its window.
  ASSERT_TRUE(player->attachWindow(std::make_unique<DecodeWindow>(6, 1024, 0), 1000.0));
  Plan& plan = c.compile(doc);
  EXPECT_EQ(plan.sources[0].player, player);
  EXPECT_EQ(plan.sources[0].channels, 6);
  EXPECT_EQ(plan.sources[0].output.channels, 6);
}

TEST(CompilePlayers, TheWorkerGetsThePlayerListOnEveryCompile) {
  test::Compiler c;
  MediaWorker& worker = c.engine().mediaWorker();
  c.compile(R"("players":[{"id":"p","file":{"path":"/missing/a.wav"}}])");
  // The test configuration turns threaded media off, so passes run here, on the test's thread, and
  // their problems can be read right afterwards.
  worker.runPass();
  // Taking the problems must also empty the worker's list, or the final check would find these
  // again.
  std::vector<Problem> const first = worker.takeProblems();
  ASSERT_FALSE(first.empty());  // the worker tried the player: it has no decoders
  EXPECT_NE(first[0].path.find("players[p]"), std::string::npos) << first[0].path;
  c.compile("");
  // Several passes give a player wrongly left in the list more than one chance to report again.
  for (int i = 0; i < 3; ++i) worker.runPass();
  EXPECT_TRUE(worker.takeProblems().empty());  // the player left the worker's list
}

}  // namespace
}  // namespace tarnel::audio
