// StreamTap: chunk layout, the channel clamp, and the block thread's fill of one chunk.

#include "audio/host/stream_tap.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnel::audio {
namespace {

TEST(StreamTap, ChunksCutTheStorageAndStartFreeInOrder) {
  StreamTap tap("out", 3, 128);
  EXPECT_EQ(tap.name, "out");
  EXPECT_EQ(tap.channels, 3);
  // One allocation serves all chunks: 64 chunks of 3 channels and 128 frames are 24576 samples.
  ASSERT_EQ(tap.storage.size(), 64u * 3u * 128u);
  // Chunk i starts at sample i * 384, so neighbours touch without overlapping. Popping them in
  // index order shows that the constructor queued them in that order.
  for (int i = 0; i < StreamTap::chunkCount; ++i) {
    StreamTap::Chunk* c = tap.free.pop();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, &tap.chunks[static_cast<std::size_t>(i)]);
    EXPECT_EQ(c->data, tap.storage.data() + static_cast<std::size_t>(i) * 3 * 128);
    EXPECT_EQ(c->channels, 3);
    EXPECT_EQ(c->capacity, 128);
    EXPECT_EQ(c->frames, 0);
    EXPECT_EQ(c->flags, 0);
  }
  // An empty queue answers null instead of waiting. The free queue is now drained, and nothing has
  // been filled yet.
  EXPECT_EQ(tap.free.pop(), nullptr);
  EXPECT_EQ(tap.filled.pop(), nullptr);
  EXPECT_EQ(tap.drops.load(), 0u);
}

TEST(StreamTap, ChannelCountIsClampedToOneThroughSixtyFour) {
  struct Case {
    int asked;
    int made;
  };
  // Zero and negative counts become one channel, and 100 becomes 64. Both the tap and its chunks
  // must carry the clamped number, because the storage is cut by it.
  for (Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{64, 64}, Case{100, 64}}) {
    StreamTap tap("x", c.asked, 16);
    EXPECT_EQ(tap.channels, c.made) << c.asked;
    EXPECT_EQ(tap.chunks[0].channels, c.made) << c.asked;
  }
}

TEST(StreamTap, FillInterleavesAndRampsTheBlock) {
  StreamTap tap("out", 2, 4);
  std::vector<float> left{1, 2, 3, 4};
  std::vector<float> right{10, 20, 30, 40};
  float const* planar[2] = {left.data(), right.data()};
  // The gain goes from 1 to 0 across four frames in steps of a quarter: 1, 0.75, 0.5, 0.25. The
  // end gain is not reached inside the block. Frame 1 of the right channel is thus 20 * 0.75 = 15.
  tap.fill(planar, 2, 4, 123.5, true, 1.0f, 0.0f);
  StreamTap::Chunk* c = tap.filled.pop();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->frames, 4);
  EXPECT_EQ(c->timeMs, 123.5);
  EXPECT_EQ(c->flags, StreamTap::discontinuity);
  std::vector<float> const expected{1.0f,     10.0f,     2 * 0.75f, 20 * 0.75f,
                                    3 * 0.5f, 30 * 0.5f, 4 * 0.25f, 40 * 0.25f};
  EXPECT_EQ(std::vector<float>(c->data, c->data + 8), expected);
}

TEST(StreamTap, MissingOrMisfitSourceGivesSilentChunks) {
  struct Case {
    bool source;
    int sourceChannels;
    bool discontinuity;
    std::uint8_t flags;
  };
  std::vector<float> ch(8, 0.5f);
  // All six pointers are valid, so the stereo cases are silent because of the channel count they
  // state and not for want of data.
  float const* planar[6] = {ch.data(), ch.data(), ch.data(), ch.data(), ch.data(), ch.data()};
  // In the expected flags 2 marks silence and 1 the discontinuity, so both together give 3. A
  // stereo source is not spread over a six-channel tap; it counts as no source at all.
  for (Case c : {Case{false, 6, false, 2}, Case{false, 6, true, 3}, Case{true, 2, false, 2},
                 Case{true, 2, true, 3}}) {
    StreamTap tap("out", 6, 8);
    tap.fill(c.source ? planar : nullptr, c.sourceChannels, 8, 1.0, c.discontinuity, 1, 1);
    StreamTap::Chunk* chunk = tap.filled.pop();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->flags, c.flags);
    EXPECT_EQ(chunk->frames, 8);
    for (int i = 0; i < 6 * 8; ++i) EXPECT_EQ(chunk->data[i], 0.0f);  // left as it was
  }
}

TEST(StreamTap, UndrainedTapFillsEveryChunkThenCountsOneDropPerBlock) {
  StreamTap tap("out", 1, 2);
  // Nobody pops or returns a chunk, so the first 64 blocks use up the free queue and the other 70
  // - 64 = 6 are dropped. The block number serves as the time, which lets the loop below tell
  // which blocks survived.
  for (int block = 0; block < 70; ++block) tap.fill(nullptr, 1, 2, block, false, 1, 1);
  EXPECT_EQ(tap.drops.load(), 6u);
  int filled = 0;
  double lastTime = -1;
  // Chunks must come out in the order they were filled, and the loop ends when the queue answers
  // null.
  while (StreamTap::Chunk* c = tap.filled.pop()) {
    EXPECT_GT(c->timeMs, lastTime);
    lastTime = c->timeMs;
    ++filled;
  }
  EXPECT_EQ(filled, 64);
  EXPECT_EQ(lastTime, 63.0);  // the blocks after the chunks ran out are the lost ones
}

TEST(StreamTap, FramesAreCappedByTheChunkCapacity) {
  StreamTap tap("out", 1, 4);
  std::vector<float> samples(16, 1.0f);
  float const* planar[1] = {samples.data()};
  // Sixteen frames are offered to a chunk of four. The rest is cut off and does not flow into
  // another chunk.
  tap.fill(planar, 1, 16, 0, false, 1, 1);
  StreamTap::Chunk* c = tap.filled.pop();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->frames, 4);
  EXPECT_EQ(c->data[3], 1.0f);
  EXPECT_EQ(tap.chunks[1].data[0], 0.0f);  // the next chunk's area is untouched
}

}  // namespace
}  // namespace tarnel::audio
