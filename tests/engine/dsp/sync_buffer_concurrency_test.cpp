// SyncBuffer with its writer and reader on two real threads. Simulated host times keep the test
// independent of wall time; the two threads pace each other through an atomic frame count only
// so that neither runs a whole ring ahead.

#include "audio/engine/dsp/sync_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace tarnel::audio {
namespace {

TEST(SyncBufferConcurrency, WriterAndReaderOnTwoThreads) {
  constexpr double kRate = 48000.0;
  constexpr int kWriterBlock = 480;  // 10 ms
  constexpr int kReaderBlock = 256;
  constexpr int kBlocks = 3000;  // 30 s of audio
  SyncBuffer buffer(SyncBuffer::Config{2, kRate, kRate, 60.0, 2000.0, kReaderBlock});
  std::atomic<std::uint64_t> written{0};   // frames the writer has delivered
  std::atomic<std::uint64_t> consumed{0};  // frames of reader time that have passed
  std::atomic<bool> writerDone{false};

  std::thread writer([&] {
    std::vector<float> block(kWriterBlock * 2, 0.5f);
    for (int b = 0; b < kBlocks; ++b) {
      std::uint64_t const start = std::uint64_t(b) * kWriterBlock;
      // Stay at most 200 ms ahead of the reader's clock.
      while (start > consumed.load(std::memory_order_acquire) + 9600) std::this_thread::yield();
      buffer.write(block.data(), kWriterBlock, 1000.0 + double(start) * 1000.0 / kRate,
                   std::uint32_t(b), false, b % 50 == 7);
      written.store(start + kWriterBlock, std::memory_order_release);
    }
    writerDone.store(true, std::memory_order_release);
  });

  std::vector<float> l(kReaderBlock), r(kReaderBlock);
  float* out[] = {l.data(), r.data()};
  float maxAbs = 0.0f;
  std::uint64_t livePolls = 0;
  std::uint64_t const total = std::uint64_t(kBlocks) * kWriterBlock;
  for (std::uint64_t t = 0; t + kReaderBlock <= total; t += kReaderBlock) {
    // Read a block once the writer has delivered the audio it should play.
    while (written.load(std::memory_order_acquire) < t + kReaderBlock &&
           !writerDone.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    buffer.read(out, kReaderBlock, 1000.0 + double(t) * 1000.0 / kRate);
    consumed.store(t + kReaderBlock, std::memory_order_release);
    for (int i = 0; i < kReaderBlock; ++i)
      maxAbs = std::max({maxAbs, std::fabs(l[i]), std::fabs(r[i])});
    if (buffer.live()) ++livePolls;
  }
  writer.join();

  // The output is the writer's constant level (or the silence of its silent blocks, smoothed by
  // the converter), never garbage.
  EXPECT_LT(maxAbs, 0.6f);
  EXPECT_GT(maxAbs, 0.4f);
  EXPECT_GT(livePolls, 0u);
  EXPECT_EQ(buffer.latePackets(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
