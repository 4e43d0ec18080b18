/*
 * Checks the sound and the reported status of a MediaPlayer, block by block, in its engine mode
 * (transport commands) and its follow mode (picture clock reports). Most tests call make, queue
 * commands, render with block and compare samples with rampValue, so that a wrong file position
 * shows up as a wrong value. Commands take effect at the next render, and the status read
 * afterwards describes the end of that block. A few tests build a bare MediaPlayer to look at it
 * without a worker.
 */
#include "audio/engine/media/media_player.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "audio/engine/media/media_worker.h"
#include "tests/engine/media/media_fakes.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using test::RampScript;
using test::rampValue;

constexpr int kFrames = 256;
// One block lasts 256 / 48 = 5.33 ms at 48 kHz.
constexpr double kBlockMs = 256.0 / 48.0;

// Positions are in media ms and playAt is in host ms. With playAt left at -1 a play starts in the
// next block.
PlayerCommand transport(PlayerCommand::Kind kind, double positionMs = -1, double playAt = -1) {
  PlayerCommand c;
  c.kind = kind;
  c.positionMs = positionMs;
  c.playAt = playAt;
  return c;
}

// Says that the picture showed mediaTimeMs at host time at. While it plays, the tests expect the
// player at mediaTimeMs + (host time - at).
PlayerCommand clock(std::int32_t generation, double mediaTimeMs, double at, bool playing = true,
                    double gain = 1.0, bool stalled = false) {
  PlayerCommand c;
  c.kind = PlayerCommand::kClock;
  c.generation = generation;
  c.mediaTimeMs = mediaTimeMs;
  c.at = at;
  c.playing = playing;
  c.stalled = stalled;
  c.gain = gain;
  return c;
}

// A player fed by a worker without a thread: every block is followed by one decode pass, so the
// tests step the two sides by hand.
struct PlayerFixture : ::testing::Test {
  test::ScriptedDecoders decoders;
  std::unique_ptr<MediaWorker> worker;
  std::shared_ptr<MediaPlayer> player;
  PlayerParams params;
  std::array<std::vector<float>, 2> buffers{std::vector<float>(kFrames),
                                            std::vector<float>(kFrames)};
  double hostMs = 1000.0;

  // Set params.rate, loop, outFrame and automation before this call: they carry over, while mode
  // and inFrame are overwritten. A second call replaces worker and player, but hostMs and the
  // decoder log run on.
  void make(std::int32_t mode, std::int64_t startFrame = 0, RampScript script = {}) {
    decoders.set("/m/a", {true, script, 0, ""});
    worker = std::make_unique<MediaWorker>(&decoders, nullptr,
                                           MediaWorker::Config{48000, 3000.0, 5000.0, false});
    params.mode = mode;
    params.inFrame = startFrame;
    player = std::make_shared<MediaPlayer>("p", 48000, startFrame);
    Player settings;
    settings.id = "p";
    settings.file = "/m/a";
    worker->setPlayers({{player, settings}});
    // Without this pass the first block would have no decoded audio to play.
    worker->runPass();
  }
  // Returns a reference to the left buffer, not a copy, so a result must be checked before the
  // next block() overwrites it.
  std::vector<float> const& block() {
    float* out[2] = {buffers[0].data(), buffers[1].data()};
    player->render(params, out, 2, kFrames, 0, hostMs);
    // From here hostMs is the start of the next block, which is why tests can use it directly as
    // the time of a new clock report.
    hostMs += kBlockMs;
    worker->runPass();
    return buffers[0];
  }
  void blocks(int n) {
    for (int i = 0; i < n; ++i) block();
  }
  // Media ms to frames at 48 frames per ms; the result is the frame after the last one played.
  double positionFrames() const { return player->status().positionMs * 48.0; }
  std::int32_t state() const { return player->status().state; }
};

TEST_F(PlayerFixture, TransportPlayFadesInAndPlaysTheFileFrameByFrame) {
  make(PlayerParams::kEngine);
  block();
  EXPECT_EQ(state(), MediaPlayer::kReady);
  EXPECT_FALSE(player->status().playing);
  ASSERT_TRUE(player->pushCommand(transport(PlayerCommand::kPlay)));
  auto const& out = block();
  // 2 ms fade-in (96 frames), reading frame i at output frame i.
  EXPECT_NEAR(out[0], rampValue(0, 0) / 96.0f, 1e-6);
  // The gain at output frame i is (i + 1) / 96, so frame 47 is at exactly half.
  EXPECT_NEAR(out[47], rampValue(47, 0) * 48.0f / 96.0f, 1e-5);
  for (int i = 100; i < kFrames; ++i) ASSERT_FLOAT_EQ(out[i], rampValue(i, 0)) << i;
  EXPECT_FLOAT_EQ(buffers[1][200], rampValue(200, 1));
  EXPECT_EQ(state(), MediaPlayer::kPlaying);
  EXPECT_TRUE(player->status().playing);
  EXPECT_EQ(player->status().channels, 2);
  blocks(3);
  // Four blocks have played since the command; the block rendered before it did not move the
  // position.
  EXPECT_DOUBLE_EQ(positionFrames(), 4.0 * kFrames);
}

TEST_F(PlayerFixture, PauseFadesOutAndStopReturnsToTheInPoint) {
  make(PlayerParams::kEngine, 4800);
  player->pushCommand(transport(PlayerCommand::kPlay));
  blocks(4);
  player->pushCommand(transport(PlayerCommand::kPause));
  auto const& out = block();
  EXPECT_GT(out[10], 0.0f);
  // The fade is over after 96 frames, so from 100 on the output must be exactly 0.
  for (int i = 100; i < kFrames; ++i) ASSERT_EQ(out[i], 0.0f);
  EXPECT_EQ(state(), MediaPlayer::kPaused);
  double const paused = positionFrames();
  blocks(3);
  EXPECT_DOUBLE_EQ(positionFrames(), paused);

  player->pushCommand(transport(PlayerCommand::kStop));
  blocks(2);
  // 4800 is the in point given to make, not the start of the file.
  EXPECT_DOUBLE_EQ(positionFrames(), 4800.0);
  EXPECT_EQ(state(), MediaPlayer::kPaused);
  EXPECT_FALSE(player->status().playing);
}

TEST_F(PlayerFixture, SeekFadesOutMovesAndFadesBackIn) {
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  blocks(2);
  // Within the decoded window: the old audio fades out in 2 ms, then the new position plays.
  player->pushCommand(transport(PlayerCommand::kSeek, 2000.0));
  auto const& out = block();
  // Two blocks have played, so the old audio goes on at frame 512 with the first step of the
  // fade-out, 95/96.
  EXPECT_NEAR(out[0], rampValue(512, 0) * 95.0f / 96.0f, 1e-5);
  EXPECT_LT(out[100], rampValue(96000, 0));  // fading back in
  EXPECT_FLOAT_EQ(out[255], rampValue(std::int64_t(positionFrames()) - 1, 0));
  // The pending target moved on with the clock while the old audio faded.
  EXPECT_DOUBLE_EQ(positionFrames(), 96000.0 + kFrames);

  // Far outside the window: a new request; silence until the worker has answered.
  player->pushCommand(transport(PlayerCommand::kSeek, 8000.0));
  // 8000 ms is frame 384000, inside the 480000 frames of the file. This block finds no data there,
  // and the decode pass after its render fetches it.
  block();
  EXPECT_EQ(state(), MediaPlayer::kStalled);  // playing, waiting for data
  blocks(2);
  EXPECT_EQ(state(), MediaPlayer::kPlaying);
  EXPECT_FLOAT_EQ(buffers[0][255], rampValue(std::int64_t(positionFrames()) - 1, 0));
  EXPECT_GE(positionFrames(), 384000.0);
}

TEST_F(PlayerFixture, IgnoredSeeks) {
  make(PlayerParams::kEngine, 480);
  player->pushCommand(transport(PlayerCommand::kSeek, -1.0));
  blocks(2);
  EXPECT_DOUBLE_EQ(positionFrames(), 480.0);
  EXPECT_EQ(state(), MediaPlayer::kReady);  // not positioned by the ignored seek

  // A follow player takes its position from clock reports alone, so both transport commands leave
  // it where it was.
  make(PlayerParams::kFollow);
  player->pushCommand(transport(PlayerCommand::kSeek, 2000.0));
  player->pushCommand(transport(PlayerCommand::kPlay));
  blocks(2);
  EXPECT_EQ(state(), MediaPlayer::kReady);
  EXPECT_DOUBLE_EQ(positionFrames(), 0.0);
}

// Deliberate deviation: numbers are bounded before any conversion to an integer.
TEST_F(PlayerFixture, OutOfRangeNumbersStayBounded) {
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  player->pushCommand(transport(PlayerCommand::kSeek, 1e300));
  blocks(3);
  // The bound is 2^62 frames, plus the three blocks that may play on from there.
  EXPECT_LE(positionFrames(), 4611686018427387904.0 + 3 * kFrames);
  EXPECT_TRUE(std::isfinite(positionFrames()));

  make(PlayerParams::kFollow);
  PlayerCommand c = clock(1, std::nan(""), hostMs);
  c.rate = INFINITY;
  player->pushCommand(c);
  blocks(3);
  EXPECT_TRUE(std::isfinite(positionFrames()));
  // The media time counts as 0 and the rate as 1: three blocks into the file.
  EXPECT_NEAR(positionFrames(), 3.0 * kFrames, 1e-6);
}

TEST_F(PlayerFixture, PlayAtAFutureTimeStartsExactlyThen) {
  make(PlayerParams::kEngine);
  // 500 ms are 24000 frames, which falls in block 93 at frame 192 (93 * 256 + 192). The 100 blocks
  // below reach 25600 frames, enough to pass it.
  player->pushCommand(transport(PlayerCommand::kPlay, -1, hostMs + 500.0));
  std::int64_t firstSound = -1;
  for (int b = 0; b < 100 && firstSound < 0; ++b) {
    auto const& out = block();
    for (int i = 0; i < kFrames; ++i)
      if (out[i] != 0.0f) {
        firstSound = std::int64_t(b) * kFrames + i;
        break;
      }
  }
  EXPECT_EQ(firstSound, 24000);
}

TEST_F(PlayerFixture, OutPointEndsPlaybackAndLoopReturnsToTheInPoint) {
  params.outFrame = 1000;
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  // The out point at 1000 falls in the fourth block, which covers 768 to 1023.
  blocks(5);
  EXPECT_EQ(state(), MediaPlayer::kEnded);
  EXPECT_FALSE(player->status().playing);
  auto const& out = block();
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out[i], 0.0f);
  // Play after the end starts again at the in point.
  player->pushCommand(transport(PlayerCommand::kPlay));
  block();
  EXPECT_EQ(state(), MediaPlayer::kPlaying);
  // Resuming at the out point instead would report 1000 or more.
  EXPECT_LE(positionFrames(), 257.0);

  params.outFrame = 1000;
  params.loop = true;
  params.inFrame = 200;
  make(PlayerParams::kEngine, 200);
  params.inFrame = 200;
  player->pushCommand(transport(PlayerCommand::kPlay));
  double highest = 0.0;
  // The loop is 800 frames long and 40 blocks are 10240 frames, so it has to turn many times.
  for (int b = 0; b < 40; ++b) {
    block();
    highest = std::max(highest, positionFrames());
    ASSERT_NE(state(), MediaPlayer::kEnded);
  }
  EXPECT_LT(highest, 1000.0 + 2 * kFrames);
  EXPECT_GE(positionFrames(), 200.0);
  EXPECT_LT(positionFrames(), 1000.0 + kFrames);
}

TEST_F(PlayerFixture, LoopAtTheEndOfTheFileAsksForTheInPointAgain) {
  RampScript s;
  s.frames = 48000;
  params.loop = true;
  make(PlayerParams::kEngine, 0, s);
  player->pushCommand(transport(PlayerCommand::kPlay));
  blocks(190);  // 1.01 s: past the end, which is far behind the kept history
  // Kept to show below that one turn of the loop costs one request, not a new one per block.
  std::size_t const seeks = decoders.log->seeks.size();
  EXPECT_EQ(decoders.log->seeks.back(), 0);  // the worker went back to the in point
  EXPECT_GE(seeks, 2u);
  // The file ends in block 188, so at most a few blocks can have played since the return.
  EXPECT_LT(positionFrames(), 4.0 * kFrames);
  blocks(20);
  EXPECT_EQ(state(), MediaPlayer::kPlaying);
  double const p = positionFrames();
  EXPECT_GT(p, 10.0 * kFrames);
  EXPECT_FLOAT_EQ(buffers[0][255], rampValue(std::int64_t(p) - 1, 0));
  EXPECT_EQ(decoders.log->seeks.size(), seeks);
}

TEST_F(PlayerFixture, RatePlaysFasterAndSlower) {
  params.rate = 2.0;
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  auto const& fast = block();
  for (int i = 100; i < kFrames; ++i) ASSERT_FLOAT_EQ(fast[i], rampValue(2 * i, 0)) << i;
  // At rate 2 a block of 256 output frames uses up 512 file frames.
  EXPECT_DOUBLE_EQ(positionFrames(), 512.0);

  // Half speed from the first frame: fractional positions interpolate (exactly, on a ramp).
  params.rate = 0.5;
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  auto const& slow = block();
  // Neighbouring outputs differ by 0.5e-6, so the 2e-7 tolerance catches a position rounded to a
  // whole frame, which would be off by that much at odd i.
  for (int i = 100; i < kFrames; ++i) ASSERT_NEAR(slow[i], 0.25f + float(i) * 0.5e-6f, 2e-7) << i;
  EXPECT_DOUBLE_EQ(positionFrames(), 128.0);
}

// Deliberate deviation: at the file's edges the missing interpolation neighbours repeat the edge
// frame, so a fractional position there stays readable.
TEST_F(PlayerFixture, FractionalRateReachesTheEndOfTheFile) {
  RampScript s;
  s.frames = 3000;
  params.rate = 0.75;
  make(PlayerParams::kEngine, 0, s);
  player->pushCommand(transport(PlayerCommand::kPlay));
  // Each block advances 256 * 0.75 = 192 frames, so the end at 3000 comes in the sixteenth block.
  blocks(20);
  EXPECT_EQ(state(), MediaPlayer::kEnded);
  EXPECT_GE(positionFrames(), 3000.0);
}

TEST_F(PlayerFixture, GainAutomationFollowsMediaTime) {
  params.automation = {{0.0, 0.0}, {1000.0, 1.0}};
  // Frame 48000 is 1000 ms, the time of the last automation point.
  make(PlayerParams::kEngine, 48000);
  block();  // the first block asks for two frames of history before the in point
  player->pushCommand(transport(PlayerCommand::kPlay));
  auto const& out = block();
  // At 1000 ms the gain is 1, rising by 1/1000 per ms of media time.
  double const gEnd = 1.0 + 256.0 / 48.0 / 1000.0;
  for (int i : {100, 200, 255}) {
    double const g = 1.0 + (gEnd - 1.0) * i / 256.0;
    // g lies just above 1 here (1.0021 at i = 100), and the minimum brings it to 1: the gain holds
    // its last point's value.
    EXPECT_NEAR(out[i], std::min(1.0, g) * rampValue(48000 + i, 0), 1e-5) << i;
  }
  // A single point applies everywhere, here well after its own time. The change needs no new make,
  // since params goes into each render.
  params.automation = {{500.0, 0.5}};
  blocks(2);
  // Sample 200 lies 56 frames before the end of the block, hence position - 56.
  EXPECT_NEAR(buffers[0][200], 0.5 * rampValue(std::int64_t(positionFrames()) - 56, 0), 1e-5);
}

TEST_F(PlayerFixture, FollowPlayerWithoutReportWaitsReadyAndSilent) {
  make(PlayerParams::kFollow);
  auto const& out = block();
  EXPECT_EQ(state(), MediaPlayer::kReady);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// A picture clock already runs while the media is still opening: the player follows it in
// silence and says it is stalled (paused when the picture is paused).
TEST(MediaPlayer, FollowPlayerWithoutWindowIsStalledAtItsClockAndSilent) {
  MediaPlayer player("p", 48000, 0);
  PlayerParams params;
  ASSERT_EQ(params.mode, PlayerParams::kFollow);
  // Filled with 1 so that silence has to be written by render and cannot be left over.
  std::vector<float> a(kFrames, 1.0f), b(kFrames, 1.0f);
  float* out[2] = {a.data(), b.data()};
  player.render(params, out, 2, kFrames, 0, 0.0);
  EXPECT_EQ(player.status().state, MediaPlayer::kPreparing);  // nothing to follow yet
  ASSERT_TRUE(player.pushCommand(clock(1, 1000.0, 0.0)));
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    std::fill(a.begin(), a.end(), 1.0f);
    std::fill(b.begin(), b.end(), 1.0f);
    player.render(params, out, 2, kFrames, 0, block * kBlockMs);
    EXPECT_EQ(player.status().state, MediaPlayer::kStalled);
    // The position is that of the block's end: after the first block it is 1005.33 ms.
    EXPECT_NEAR(player.status().positionMs, 1000.0 + (block + 1) * kBlockMs, 1e-9);
    EXPECT_EQ(player.status().channels, 0);
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(a[i] == 0.0f && b[i] == 0.0f);
  }
  ASSERT_TRUE(player.pushCommand(clock(2, 4000.0, 0.0, false)));
  player.render(params, out, 2, kFrames, 0, 10 * kBlockMs);
  EXPECT_EQ(player.status().state, MediaPlayer::kPaused);
  // A paused clock does not advance: ten blocks of host time after its report it still says 4000
  // ms.
  EXPECT_DOUBLE_EQ(player.status().positionMs, 4000.0);
}

TEST_F(PlayerFixture, FollowPlayerPlaysAtItsPictureClock) {
  make(PlayerParams::kFollow);
  player->pushCommand(clock(1, 1000.0, hostMs));
  auto const& out = block();
  EXPECT_FLOAT_EQ(out[255], rampValue(48000 + 255, 0));
  EXPECT_EQ(state(), MediaPlayer::kPlaying);
  blocks(9);
  EXPECT_DOUBLE_EQ(positionFrames(), 48000.0 + 10 * kFrames);
  EXPECT_NEAR(player->status().offsetMs, 0.0, 1e-9);

  // An older generation is ignored entirely.
  player->pushCommand(clock(0, 9000.0, hostMs));
  block();
  EXPECT_NEAR(positionFrames(), 48000.0 + 11 * kFrames, 1e-6);
}

TEST_F(PlayerFixture, FollowPlayerTrimsSmallDriftAndJumpsOnLargeDrift) {
  make(PlayerParams::kFollow);
  double const anchor = hostMs;
  player->pushCommand(clock(1, 0.0, anchor));
  // 200 blocks are 1067 ms.
  blocks(200);  // past the tight second after a new generation
  // 30 ms ahead, same generation: the rate is trimmed by at most 0.5 %.
  player->pushCommand(clock(1, 30.0, anchor));
  double before = positionFrames();
  block();
  double const advanced = positionFrames() - before;
  EXPECT_NEAR(player->status().offsetMs, 30.0, 0.01);
  // 256 * 1.005 = 257.28 frames, the full trim.
  EXPECT_NEAR(advanced, kFrames * 1.005, 1e-6);

  // 50 ms ahead: a jump (fade out, move, fade in) onto the clock.
  player->pushCommand(clock(1, 80.0, anchor));
  blocks(3);
  // hostMs is now the end of the last block, the moment the reported position belongs to.
  double const clockFrames = (80.0 + (hostMs - anchor)) * 48.0;
  EXPECT_NEAR(positionFrames(), clockFrames, 2.0);
}

TEST_F(PlayerFixture, FollowPlayerJumpsOnTenMillisecondsRightAfterANewGeneration) {
  make(PlayerParams::kFollow);
  double const anchor = hostMs;
  player->pushCommand(clock(1, 0.0, anchor));
  blocks(2);
  player->pushCommand(clock(2, 2000.0, hostMs));  // new generation: a jump
  blocks(3);
  EXPECT_NEAR(positionFrames(), 96000.0 + 3 * kFrames, 2.0);
  // The host time at which generation 2 was reported, so that the next report differs from it by
  // 15 ms and nothing else.
  double const anchor2 = hostMs - 3 * kBlockMs;
  // Same generation, 15 ms off, within 1 s: jumps rather than trims.
  player->pushCommand(clock(2, 2015.0, anchor2));
  blocks(3);
  double const clockFrames = (2015.0 + (hostMs - anchor2)) * 48.0;
  EXPECT_NEAR(positionFrames(), clockFrames, 2.0);
}

TEST_F(PlayerFixture, ReportedVolumeIsHeldAtEightAndSlidesIn20Ms) {
  make(PlayerParams::kFollow);
  player->pushCommand(clock(1, 1000.0, hostMs, true, 10.0));
  blocks(4);  // 1024 frames > 960 frames of slide
  double const p = positionFrames();
  // The requested gain of 10 comes out as 8, and the last frame of the fourth block is past the
  // slide.
  EXPECT_FLOAT_EQ(buffers[0][255], 8.0f * rampValue(std::int64_t(p) - 1, 0));
}

TEST_F(PlayerFixture, StalledPictureFadesOutOver100Ms) {
  make(PlayerParams::kFollow);
  player->pushCommand(clock(1, 1000.0, hostMs));
  blocks(4);
  // The media time lies on the line of the first report, so only the stalled flag changes and no
  // jump mixes with the fade.
  player->pushCommand(clock(1, 1000.0 + 4 * kBlockMs, hostMs, true, 1.0, true));
  blocks(9);  // 48 ms
  // A steady fade leaves about half of the ramp's 0.3 after 48 ms, clearly above 0.1.
  EXPECT_GT(buffers[0][255], 0.1f);
  EXPECT_EQ(state(), MediaPlayer::kStalled);
  // 21 blocks in all, 112 ms.
  blocks(12);  // past 100 ms
  EXPECT_EQ(buffers[0][255], 0.0f);
}

TEST_F(PlayerFixture, FailedPlayerIsErrorAndSilentOneIsReady) {
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  blocks(2);
  player->markFailed();
  auto const& out = block();
  // Even the first sample is 0: a failure cuts the sound without the 2 ms fade-out that a pause
  // gets.
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(state(), MediaPlayer::kError);
  EXPECT_FALSE(player->status().playing);

  MediaPlayer silent("s", 48000, 0);
  // Neither a window nor a render is needed for this state to show in the status.
  silent.markSilent();
  EXPECT_EQ(silent.status().state, MediaPlayer::kReady);
  EXPECT_TRUE(silent.status().silent);
}

TEST(MediaPlayer, WindowIsAttachedOnceAndNeverReplaced) {
  MediaPlayer player("p", 48000, 960);
  auto first = std::make_unique<DecodeWindow>(3, 5000, 960);
  // Taken before the move below, which empties first.
  DecodeWindow* kept = first.get();
  // The 5000 frames asked for become the next power of two.
  EXPECT_EQ(kept->capacity(), 8192);
  EXPECT_EQ(kept->requestStart.load(), 960);
  // Request 1 is open from construction, and readyGeneration 0 means that it has not been answered
  // yet.
  EXPECT_EQ(kept->requestGeneration.load(), 1);
  EXPECT_EQ(kept->readyGeneration.load(), 0);
  EXPECT_TRUE(player.attachWindow(std::move(first), 1500.0));
  EXPECT_FALSE(player.attachWindow(std::make_unique<DecodeWindow>(2, 1024, 0), 10.0));
  EXPECT_EQ(player.window(), kept);
  // Channels and duration still come from the first window, not from the refused one with 2
  // channels and 10 ms.
  EXPECT_EQ(player.status().channels, 3);
  EXPECT_DOUBLE_EQ(player.status().durationMs, 1500.0);
}

TEST(MediaPlayer, CommandRingHolds127AndRefusesWhenFull) {
  MediaPlayer player("p", 48000, 0);
  int queued = 0;
  while (player.pushCommand(transport(PlayerCommand::kPause))) ++queued;
  EXPECT_EQ(queued, 127);
  PlayerParams params;
  std::vector<float> a(16);
  float* out[1] = {a.data()};
  player.render(params, out, 1, 16, 0, 0.0);  // drains the ring
  EXPECT_TRUE(player.pushCommand(transport(PlayerCommand::kPause)));
}

TEST_F(PlayerFixture, RenderNeverAllocates) {
  params.automation = {{0.0, 0.5}, {10000.0, 1.0}};
  make(PlayerParams::kEngine);
  player->pushCommand(transport(PlayerCommand::kPlay));
  block();
  float* out[2] = {buffers[0].data(), buffers[1].data()};
  // A seek and an automation curve are in play so that their paths through render are measured
  // too.
  player->pushCommand(transport(PlayerCommand::kSeek, 1000.0));
  // Opened after the setup and the command, so that only the renders below are counted.
  test::AllocationScope scope;
  for (int i = 0; i < 50; ++i) {
    // Calls render directly, because block() would also run a decode pass, whose allocations are
    // not the subject here.
    player->render(params, out, 2, kFrames, 0, hostMs);
    hostMs += kBlockMs;
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
