// Host construction, engine rebuild, start and stop, and the block thread run by the Host,
// stepped block by block on a manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

namespace tarnel::audio {
namespace {

// Drives a real Host over scripted ports and a manual clock, so the tests decide when time passes.
// The rig's start() builds the engine and waits for the block thread's first sleep; step() moves
// the clock to that thread's deadline and waits until it sleeps again. The tests read plain Host
// fields between steps, while the block thread sleeps. playOnes() needs the engine and output
// table, so it comes after start(); its constant 1.0 then shows up in the tap and device block,
// where gain changes and gaps are easy to see.
class HostLifecycle : public ::testing::Test, public test::HostRig {};

TEST_F(HostLifecycle, ConstructionStartsNothingAndRegistersFlagOnlyListeners) {
  EXPECT_EQ(host->engine, nullptr);
  EXPECT_EQ(host->outTable, nullptr);
  EXPECT_FALSE(host->running.load());
  EXPECT_EQ(host->settings, EngineSettings{});
  EXPECT_EQ(host->microphoneState, AccessState::unknown);
  EXPECT_EQ(host->permissionsReadAt, -1e15);
  EXPECT_EQ(clock.sleepCalls(), 0u);
  ASSERT_TRUE(devices.hasListener());
  ASSERT_TRUE(captures.hasListener());
  EXPECT_TRUE(devices.fireChange());
  // The exchange also clears the flag, so the check after the capture notice can only pass if that
  // listener raised it again.
  EXPECT_TRUE(host->devicesChanged.exchange(false));
  EXPECT_TRUE(captures.fireChange());
  EXPECT_TRUE(host->devicesChanged.load());
}

TEST_F(HostLifecycle, DestructionRemovesBothListeners) {
  destroyHost();
  EXPECT_FALSE(devices.hasListener());
  EXPECT_FALSE(captures.hasListener());
  EXPECT_FALSE(devices.fireChange());
}

TEST(HostWithoutCapturePort, BuildsAndStopsWithoutOne) {
  test::ManualClock clock;
  test::ScriptedDevices devices;
  {
    // The inner scope destroys the Host while the scripted devices are still alive, so the removal
    // of its listener can be checked afterwards.
    Host host(devices, clock, nullptr, nullptr, nullptr);
    EXPECT_EQ(host.capturePort, nullptr);
    EXPECT_TRUE(devices.hasListener());
  }
  EXPECT_FALSE(devices.hasListener());
}

TEST_F(HostLifecycle, StopOnANeverStartedHostReturnsAtOnceAndEmptiesTheMaps) {
  host->inputs["in"] = std::make_unique<Host::DeviceIn>("in");
  host->captures["system"] = std::make_unique<Host::DeviceIn>("system");
  host->outputs["out"] = std::make_unique<Host::DeviceOut>("out");
  // Runs on the test thread, the one that moves the clock, so a fade wait here would never end.
  host->stop();
  EXPECT_EQ(clock.sleepCalls(), 0u);
  EXPECT_TRUE(host->inputs.empty());
  EXPECT_TRUE(host->captures.empty());
  EXPECT_TRUE(host->outputs.empty());
}

TEST_F(HostLifecycle, StartThreadDoesNothingUnlessEnabled) {
  host->rebuildEngine(EngineSettings{});
  ASSERT_NE(host->engine, nullptr);
  EXPECT_FALSE(host->running.load());
  // An engine exists by now, so only the unset threadEnabled flag, which the rig's start() would
  // set, holds the thread back.
  host->startThread();
  EXPECT_FALSE(host->running.load());
  EXPECT_FALSE(host->blockThread.joinable());
  EXPECT_EQ(clock.realtimeCalls(), 0);
  EXPECT_EQ(host->engineGeneration, 1u);
}

TEST_F(HostLifecycle, RebuildEngineClosesStreamsRemakesTapsAndCountsGenerations) {
  EngineSettings settings;
  settings.sampleRate = 44100;
  settings.blockFrames = 128;
  settings.profile = EngineSettings::safe;
  settings.clockDevice = "coreaudio:clock";
  host->rebuildEngine(EngineSettings{});
  EXPECT_EQ(host->engineGeneration, 1u);

  // Open streams of every kind, a stream source, and taps of odd widths.
  devices.setInput("mic", {OpenCode::opened, "", test::deviceFormat(1)});
  devices.setOutput("spk", {OpenCode::opened, "", test::deviceFormat(2)});
  captures.set("system", {});
  auto& in = host->inputs["mic"] = std::make_unique<Host::DeviceIn>("mic");
  in->stream = devices.openInput("mic", false, 256, *in).stream;
  auto& cap = host->captures["system"] = std::make_unique<Host::DeviceIn>("system");
  CaptureResult opened = captures.openSystem(host->ownProcesses, *cap);
  // The raw pointer has to be taken before the next line moves the ownership into cap->stream;
  // both then refer to the same capture stream.
  cap->capture = opened.stream.get();
  cap->stream = std::move(opened.stream);
  auto& out = host->outputs["spk"] = std::make_unique<Host::DeviceOut>("spk");
  out->stream = devices.openOutput("spk", false, 256, *out).stream;
  ASSERT_EQ(devices.liveStreams(), 2);
  ASSERT_EQ(captures.liveStreams(), 1);
  host->streamSources["feed"] = host->engine->attachFeed("feed", 2, 48000.0, 60.0);
  auto zero = std::make_shared<StreamTap>("zero", 1, 256);
  // The width is overwritten after construction so that the rebuild meets values out of range: 0
  // must come back as 1, and the 100 below as 64.
  zero->channels = 0;
  host->taps["zero"] = zero;
  host->taps["wide"] = std::make_shared<StreamTap>("wide", 64, 256);
  host->taps["wide"]->channels = 100;
  // Holding the old tap keeps it alive past the rebuild, so its unchanged 256-frame chunks can be
  // compared with the new 128-frame ones.
  auto const oldWide = host->taps["wide"];
  // A gain left below unity, as after a fade, must not carry over to the new engine.
  host->gain = 0.25f;
  Engine const* oldEngine = host->engine.get();

  host->rebuildEngine(settings);
  EXPECT_EQ(host->engineGeneration, 2u);
  EXPECT_NE(host->engine.get(), oldEngine);
  EXPECT_EQ(host->settings, settings);
  EXPECT_EQ(host->engine->config().sampleRate, 44100);
  EXPECT_EQ(host->engine->config().blockFrames, 128);
  EXPECT_EQ(host->engine->config().meterRateHz, 30.0);
  EXPECT_FALSE(host->engine->config().threadedMedia);
  EXPECT_EQ(devices.liveStreams(), 0);
  EXPECT_EQ(captures.liveStreams(), 0);
  EXPECT_TRUE(host->inputs.empty());
  EXPECT_TRUE(host->captures.empty());
  EXPECT_TRUE(host->outputs.empty());
  EXPECT_TRUE(host->streamSources.empty());
  ASSERT_EQ(host->taps.size(), 2u);
  EXPECT_EQ(host->taps["zero"]->channels, 1);
  EXPECT_EQ(host->taps["wide"]->channels, 64);
  EXPECT_EQ(host->taps["wide"]->chunks[0].capacity, 128);
  EXPECT_NE(host->taps["wide"], oldWide);  // the old holder keeps a tap nobody fills
  EXPECT_EQ(oldWide->chunks[0].capacity, 256);
  EXPECT_EQ(host->gain, 1.0f);
  ASSERT_NE(host->outTable, nullptr);
  EXPECT_FALSE(host->running.load());  // not enabled
}

TEST_F(HostLifecycle, BlockThreadAsksForRealtimeOnceAndSleepsOnePeriodAfterItsStart) {
  // The manual clock stands still during start(), so this reading is also the time from which the
  // thread counts its first deadline.
  double const t0 = clock.nowMs();
  start();
  EXPECT_EQ(clock.realtimeCalls(), 1);
  EXPECT_DOUBLE_EQ(clock.realtimePeriod(), periodMs());
  EXPECT_DOUBLE_EQ(clock.nextDeadline(), t0 + periodMs());
  EXPECT_TRUE(host->running.load());
  EXPECT_EQ(host->fadeTarget.load(), 1.0f);
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(clock.realtimeCalls(), 1);
  EXPECT_EQ(host->blocks.load(), 5u);
  EXPECT_EQ(host->lateBlocks.load(), 0u);
  // The first deadline was t0 plus one period, and each of the five on-time blocks added one more.
  EXPECT_DOUBLE_EQ(clock.nextDeadline(), t0 + 6 * periodMs());
}

TEST_F(HostLifecycle, OnTimeBlocksFillTheTapWithDiscontinuityOnlyFirst) {
  start();
  playOnes();
  std::vector<double> deadlines;
  for (int i = 0; i < 4; ++i) deadlines.push_back(step());
  std::vector<StreamTap::Chunk> const chunks = drainTap();
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].flags, i == 0 ? StreamTap::discontinuity : 0) << i;
    EXPECT_EQ(chunks[i].timeMs, deadlines[i]) << i;
    EXPECT_EQ(chunks[i].frames, 256);
    // samples[i] pairs with chunks[i] only because this is the first drain; later drains append to
    // the same vector.
    for (float v : samples[i]) ASSERT_EQ(v, 1.0f);
  }
  for (float v : deviceState->block) ASSERT_EQ(v, 1.0f);  // unity: untouched samples
  EXPECT_EQ(deviceState->sequence, 4u);
}

TEST_F(HostLifecycle, WakingLateCountsLateBlocksSkipsAndReanchors) {
  start();
  playOnes();
  step();
  // Discards the first chunk with its discontinuity flag, so flags seen from here on come from the
  // lateness alone.
  drainTap();
  // 150 ms late: one late block, one skip, rendered at the wake time, next deadline one period on.
  double const d = clock.nextDeadline();
  step(150.0);
  EXPECT_EQ(host->lateBlocks.load(), 1u);
  EXPECT_EQ(host->skips.load(), 1u);
  EXPECT_DOUBLE_EQ(clock.nextDeadline(), d + 150.0 + periodMs());
  std::vector<StreamTap::Chunk> chunks = drainTap();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].timeMs, d + 150.0);
  EXPECT_EQ(chunks[0].flags, StreamTap::discontinuity);
  step();
  chunks = drainTap();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].flags, 0);

  // 50 ms late: one late block, no skip, and the blocks it delayed rendered back to back.
  std::uint64_t const before = host->blocks.load();
  double const d2 = clock.nextDeadline();
  step(50.0);
  // Lateness is counted per wake, not per block: the total rises by one although several blocks
  // were rendered.
  EXPECT_EQ(host->lateBlocks.load(), 2u);
  EXPECT_EQ(host->skips.load(), 1u);
  // With 256 frames at 48 kHz a period is 5.33 ms, so floor(50 / 5.33) + 1 = 10 blocks: those due
  // at 0, 5.33 and so on up to 48 ms after d2.
  int const caughtUp = static_cast<int>(std::floor(50.0 / periodMs())) + 1;
  EXPECT_EQ(host->blocks.load() - before, static_cast<std::uint64_t>(caughtUp));
  // Without a skip the deadlines keep their old grid: ten periods give d2 + 53.33 ms, not the wake
  // time plus a period, d2 + 55.33 ms.
  EXPECT_DOUBLE_EQ(clock.nextDeadline(), d2 + caughtUp * periodMs());
  chunks = drainTap();
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(caughtUp));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_DOUBLE_EQ(chunks[i].timeMs, d2 + static_cast<double>(i) * periodMs());
    EXPECT_EQ(chunks[i].flags, 0);
  }
}

TEST_F(HostLifecycle, BlocksCountAndLoadRisesWithoutAnOutputTable) {
  start();
  // The block thread sleeps; the clock's lock orders this before its next look at the table.
  host->outTable.reset();
  // Time has to pass while a block is rendered, or the measured load would stay at zero; each
  // clock read now adds a quarter period.
  clock.setAdvancePerRead(periodMs() / 4.0);
  double const d = clock.nextDeadline();
  clock.setNow(d);
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.setAdvancePerRead(0.0);
  // A lower bound, because the moving clock can make further blocks due before the thread sleeps
  // again.
  EXPECT_GE(host->blocks.load(), 1u);
  EXPECT_GT(host->loadPeak.load(), 0.0);
}

TEST_F(HostLifecycle, StopFadesToSilenceAndWaitsForTheOutputsToDrain) {
  start();
  playOnes();
  // An open output with 44.33 ms of buffer latency, and a closed one that does not count.
  devices.setOutput("spk", {OpenCode::opened, "", test::deviceFormat(2, 512, 3.0)});
  auto& out = host->outputs["spk"] = std::make_unique<Host::DeviceOut>("spk");
  out->stream = devices.openOutput("spk", false, 256, *out).stream;
  out->latencyMs = 44.33;
  auto& closed = host->outputs["gone"] = std::make_unique<Host::DeviceOut>("gone");
  closed->latencyMs = 500.0;
  step();
  step();
  // Empties the tap so that the drain after the stop returns only chunks rendered since the stop
  // began.
  drainTap();

  std::atomic<bool> stopped{false};
  double const stopAt = clock.nowMs();
  // stop() sleeps on the manual clock, so it needs its own thread while this one moves the time.
  std::thread stopper([&] {
    host->stop();
    stopped.store(true);
  });
  ASSERT_TRUE(clock.awaitSleepers(2));  // the block thread and the fade wait
  // The block thread was already asleep, so the newest sleep call, at index count minus one, is
  // the fade wait.
  std::uint64_t const stopSleep = clock.sleepCalls() - 1;
  // Two periods, a fixed 10 ms and the open output's latency: at 48 kHz and 256 frames, 10.67 + 10
  // + 44.33 = 65 ms. Counting the closed output's 500 ms would move this far out.
  double const until = stopAt + 2 * periodMs() + 10.0 + 44.33;
  EXPECT_DOUBLE_EQ(clock.sleepDeadline(stopSleep), until);
  EXPECT_EQ(host->fadeTarget.load(), 0.0f);
  // Blocks due before the fade wait ends play the ramp, then silence.
  while (clock.nextDeadline() < until) {
    // The earliest deadline is still the block thread's here; waiting for two sleepers lets its
    // block finish before time moves on.
    clock.advanceToNextDeadline();
    ASSERT_TRUE(clock.awaitSleepers(2));
  }
  clock.setNow(until);
  while (!stopped.load()) {
    // After the fade wait the block thread may still be asleep, and stop() cannot finish until it
    // wakes and ends, so time keeps moving.
    if (clock.sleepers() > 0) clock.advanceToNextDeadline();
    std::this_thread::yield();
  }
  stopper.join();
  EXPECT_FALSE(host->running.load());
  EXPECT_TRUE(host->outputs.empty());
  EXPECT_EQ(devices.liveStreams(), 0);

  std::vector<StreamTap::Chunk> const chunks = drainTap();
  ASSERT_GE(chunks.size(), 2u);
  // samples also holds the chunks drained before the stop, so the ramp is found by counting back
  // from the end.
  std::vector<float> const& ramp = samples[samples.size() - chunks.size()];
  ASSERT_EQ(ramp.size(), 512u);
  EXPECT_EQ(ramp[0], 1.0f);
  // The left sample of the last frame: the gain falls by 1/256 per frame, from 1 at frame 0 to 1 -
  // 255/256 at frame 255, so the next block starts silent.
  EXPECT_FLOAT_EQ(ramp[2 * 255], 1.0f / 256.0f);
  for (std::size_t i = samples.size() - chunks.size() + 1; i < samples.size(); ++i) {
    for (float v : samples[i]) ASSERT_EQ(v, 0.0f) << i;
  }
  for (float v : deviceState->block) ASSERT_EQ(v, 0.0f);

  // A second stop has nothing to fade and does not sleep.
  std::uint64_t const calls = clock.sleepCalls();
  host->stop();
  EXPECT_EQ(clock.sleepCalls(), calls);
}

TEST_F(HostLifecycle, RebuildWhileRunningRestartsWithoutAFadeAtFullGain) {
  start();
  playOnes();
  step();
  step();
  EXPECT_EQ(host->engineGeneration, 1u);
  // The rebuild waits for the old block thread to end, which needs the clock stepped meanwhile.
  whileStepping([&] { host->rebuildEngine(host->settings); });
  EXPECT_EQ(host->engineGeneration, 2u);
  EXPECT_TRUE(host->running.load());
  EXPECT_EQ(host->fadeTarget.load(), 1.0f);
  ASSERT_TRUE(clock.awaitSleepers(1));  // the new thread asked for real time, then slept
  EXPECT_EQ(clock.realtimeCalls(), 2);
  EXPECT_EQ(host->gain, 1.0f);
  // The old engine's blocks never faded.
  for (auto const& block : (drainTap(), samples)) {
    // The comma expression drains first, then yields samples. The rig's tap is not in host->taps,
    // so the rebuild leaves it alone and it still holds the old engine's blocks.
    for (float v : block) ASSERT_EQ(v, 1.0f);
  }
}

TEST_F(HostLifecycle, StartThreadAfterStopRunsAgainAtFullGain) {
  start();
  step();
  whileStepping([&] { host->stop(); });
  EXPECT_EQ(host->fadeTarget.load(), 0.0f);
  // The engine and threadEnabled outlast stop(), so no rebuild is needed, but the fade target of 0
  // must be raised again or the new thread would play silence.
  host->startThread();
  EXPECT_TRUE(host->running.load());
  EXPECT_EQ(host->fadeTarget.load(), 1.0f);
  ASSERT_TRUE(clock.awaitSleepers(1));
  step();
  // One request per thread: the first from start(), the second from the restarted one.
  EXPECT_EQ(clock.realtimeCalls(), 2);
}

}  // namespace
}  // namespace tarnel::audio
