// A real block thread renders while the control thread hands plans over, frees retired ones,
// reads meters, resets loudness, presses a talkback and starts crossfades: run under
// ThreadSanitizer, it shows that the two sides share only what the rings and atomics carry.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/engine/media/media_player.h"
#include "rich_plan.h"
#include "silent_files.h"

namespace tarnel::audio {
namespace {

using namespace test;

TEST(EngineConcurrency, BlockThreadAgainstHandOverAndHousekeeping) {
  Engine e(testConfig());
  RichState st;
  RichShape const shape{2, 3, 2};
  e.handOver(richPlan(st, 0, 1.0f, shape));

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> blocks{0};
  std::thread blockThread([&] {
    std::int64_t n = 0;
    while (!stop.load(std::memory_order_acquire)) {
      renderBlock(e, n++);
      blocks.store(n, std::memory_order_release);
    }
  });

  MeterFrame frame;
  int frames = 0;
  for (std::uint64_t rev = 1; rev <= 200; ++rev) {
    auto plan = richPlan(st, rev, rev % 2 == 0 ? 1.0f : 0.5f, shape);
    // What a compile and a talkback request do to state the running plan shares.
    XfadeState* x = plan->sinks[2].xfade;
    x->done.store(false, std::memory_order_release);
    x->generation.fetch_add(1, std::memory_order_acq_rel);
    plan->mixes[0].talkbacks[0].state->on.store(rev % 4 < 2, std::memory_order_relaxed);
    e.handOver(std::move(plan));
    if (rev % 3 == 0) e.resetLoudness("");
    e.housekeeping();
    while (e.popMeters(frame)) ++frames;
    std::int64_t const seen = blocks.load(std::memory_order_acquire);
    while (blocks.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
  }
  // Let the last plan become current and a few snapshots close.
  std::int64_t const seen = blocks.load(std::memory_order_acquire);
  while (blocks.load(std::memory_order_acquire) < seen + 20) std::this_thread::yield();
  stop.store(true, std::memory_order_release);
  blockThread.join();

  e.housekeeping();
  while (e.popMeters(frame)) ++frames;
  EXPECT_GT(frames, 0);
  ASSERT_FALSE(e.plans().empty());
  EXPECT_EQ(e.currentPlan(), e.plans().back().get());
  EXPECT_EQ(e.currentPlan()->revision, 200u);
  EXPECT_LE(e.plans().size(), 2u);  // everything retired was freed
}

TEST(EngineConcurrency, DecodeThreadGivesThePlayerItsWindowAndHousekeepingRecompiles) {
  SilentFiles files;
  EngineConfig config = testConfig();
  config.decoders = &files;
  config.threadedMedia = true;
  auto e = std::make_unique<Engine>(config);
  ASSERT_TRUE(e->apply(playerDocument()).applied);
  auto player = e->store().playerSlots.at("clip").mediaPlayer;
  ASSERT_NE(player, nullptr);
  std::int64_t n = 0;
  // Bounded wait for the decode thread; the test does not depend on how long it takes.
  for (int i = 0; i < 20000 && e->plans().size() < 2; ++i) {
    renderBlock(*e, n++);
    e->housekeeping();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_NE(player->window(), nullptr);
  EXPECT_GE(e->plans().size(), 2u);
  e.reset();  // the decode thread is joined before plans and states go
  EXPECT_EQ(player.use_count(), 1);
}

}  // namespace
}  // namespace tarnel::audio
