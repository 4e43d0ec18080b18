// The decode thread against a player rendered on a second thread, with the control thread
// seeking and replacing the player list meanwhile; run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/engine/media/media_worker.h"
#include "tests/engine/media/media_fakes.h"

namespace tarnel::audio {
namespace {

using test::rampValue;

constexpr int kFrames = 256;
constexpr int kBlocks = 2000;
constexpr long kSpinLimit = 200000000;

PlayerCommand command(PlayerCommand::Kind kind, double positionMs = -1.0) {
  PlayerCommand c;
  c.kind = kind;
  c.positionMs = positionMs;
  return c;
}

Player settings(std::string const& id, std::string const& file) {
  Player p;
  p.id = id;
  p.file = file;
  return p;
}

TEST(MediaConcurrency, DecodeThreadFeedsAPlayerRenderedOnAnotherThread) {
  test::ScriptedDecoders decoders;
  decoders.set("/m/a", {true, {}, 0, ""});
  decoders.set("/m/b", {true, {}, 0, ""});
  MediaWorker worker(&decoders, nullptr, {48000, 3000.0, 5000.0, true});
  auto player = std::make_shared<MediaPlayer>("a", 48000, 0);
  worker.setPlayers({{player, settings("a", "/m/a")}});
  ASSERT_TRUE(player->pushCommand(command(PlayerCommand::kPlay)));

  std::atomic<int> rendered{0};
  std::atomic<int> commandsIssued{0};
  std::atomic<bool> readerFailed{false};
  // The block thread holds at these block counts until the control thread has issued its
  // command, so the positions checked below do not depend on how the threads are scheduled.
  constexpr int kCommandAt[] = {500, 800, 1000};
  int cleanBlocks = 0;
  int wrongSamples = 0;
  std::thread block([&] {
    PlayerParams params;
    params.mode = PlayerParams::kEngine;
    std::vector<float> a(kFrames), b(kFrames);
    float* out[2] = {a.data(), b.data()};
    double host = 0.0;
    int nextCommand = 0;
    for (int n = 0; n < kBlocks; ++n) {
      if (nextCommand < 3 && n == kCommandAt[nextCommand]) {
        ++nextCommand;
        while (commandsIssued.load() < nextCommand) std::this_thread::yield();
      }
      // Wait for the decode thread rather than outrun it: the check below wants whole blocks.
      long spins = 0;
      for (;; ++spins) {
        DecodeWindow* w = player->window();
        if (w != nullptr && w->readyGeneration.load() == w->playerGeneration) {
          double const pos = player->status().positionMs * 48.0;
          if (w->validEnd.load() > std::int64_t(pos) + 2 * kFrames ||
              w->endFrame.load() != DecodeWindow::kUnknownEnd)
            break;
        }
        if (spins > kSpinLimit) {
          readerFailed = true;
          return;
        }
        std::this_thread::yield();
      }
      std::int64_t const start = std::llround(player->status().positionMs * 48.0);
      player->render(params, out, 2, kFrames, 0, host);
      host += kFrames / 48.0;
      // A block that starts at full gain carries the file's frames one by one, or fades out.
      if (a[0] == rampValue(start, 0)) {
        ++cleanBlocks;
        for (int i = 1; i < kFrames; ++i)
          if (a[i] != rampValue(start + i, 0) && !(a[i] < a[i - 1])) ++wrongSamples;
      }
      rendered.store(n + 1);
    }
  });

  auto waitFor = [&](int blocks) {
    while (rendered.load() < blocks && !readerFailed.load()) std::this_thread::yield();
  };
  waitFor(kCommandAt[0]);
  player->pushCommand(command(PlayerCommand::kSeek, 5000.0));
  commandsIssued.store(1);
  waitFor(kCommandAt[1]);
  auto other = std::make_shared<MediaPlayer>("b", 48000, 0);
  worker.setPlayers({{player, settings("a", "/m/a")}, {other, settings("b", "/m/b")}});
  commandsIssued.store(2);
  waitFor(kCommandAt[2]);
  player->pushCommand(command(PlayerCommand::kSeek, 1000.0));
  commandsIssued.store(3);
  block.join();

  ASSERT_FALSE(readerFailed.load());
  EXPECT_EQ(wrongSamples, 0);
  EXPECT_GT(cleanBlocks, kBlocks / 2);
  double const pos = player->status().positionMs * 48.0;
  EXPECT_GT(pos, 48000.0 + 900.0 * kFrames);
  EXPECT_LT(pos, 48000.0 + 1000.0 * kFrames + 1.0);
  EXPECT_EQ(player->status().state, MediaPlayer::kPlaying);
  EXPECT_TRUE(worker.takeChanged());
  EXPECT_TRUE(worker.takeProblems().empty());
  for (long spins = 0; other->window() == nullptr && spins < kSpinLimit; ++spins)
    std::this_thread::yield();
  EXPECT_NE(other->window(), nullptr);
  EXPECT_EQ(decoders.opened().size(), 2u);
}

}  // namespace
}  // namespace tarnel::audio
