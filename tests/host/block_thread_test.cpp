// The block thread's schedule (deadlines, late blocks, skips, re-anchoring) and its output
// pass (summing sinks into devices, the fade ramp, sequence and resync, tap chunks), driven
// directly with hand-made plans and tables.

#include "audio/host/block_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/plan.h"

namespace tarnel::audio {
namespace {

constexpr int kFrames = 256;
constexpr double kRate = 48000.0;
// 256 frames at 48000 Hz last 5.333 ms.
constexpr double kPeriod = kFrames * 1000.0 / kRate;

TEST(BlockSchedule, FirstDeadlineIsOnePeriodAfterTheStart) {
  BlockSchedule s(kFrames, kRate);
  EXPECT_DOUBLE_EQ(s.periodMs, kPeriod);
  s.start(1000.0);
  EXPECT_DOUBLE_EQ(s.deadline(), 1000.0 + kPeriod);
  EXPECT_EQ(s.position, 0);
  // Set from the start, before any wake, so the first block is marked as a break.
  EXPECT_TRUE(s.discontinuity);
}

TEST(BlockSchedule, OnTimeWakesKeepTheScheduleAndOnlyTheFirstBlockIsADiscontinuity) {
  BlockSchedule s(kFrames, kRate);
  s.start(0.0);
  for (int block = 0; block < 5; ++block) {
    double const d = s.deadline();
    EXPECT_DOUBLE_EQ(d, kPeriod * (block + 1));
    // The order for each block is wake, then use position and discontinuity, then advance, which
    // moves both on to the next block.
    BlockSchedule::Wake const w = s.wake(d);
    EXPECT_FALSE(w.late);
    EXPECT_FALSE(w.skip);
    EXPECT_EQ(w.deadline, d);
    EXPECT_EQ(s.discontinuity, block == 0);
    // Position counts frames, not blocks: block 2 starts at 512.
    EXPECT_EQ(s.position, block * kFrames);
    s.advance();
  }
}

TEST(BlockSchedule, LatenessTable) {
  // 240 frames at 48000 Hz: a 5 ms period, exact in binary, so "exactly one period" is exact.
  struct Case {
    // The rows sit on both sides of two limits. A wake is late when more than one period (5 ms)
    // behind, and skips when more than 100 ms behind; exactly 5.0 and exactly 100.0 are still on
    // the lower side.
    double lateMs;
    bool late;
    bool skip;
  };
  for (Case c : {Case{0.0, false, false}, Case{5.0, false, false}, Case{5.001, true, false},
                 Case{50.0, true, false}, Case{100.0, true, false}, Case{100.001, true, true},
                 Case{150.0, true, true}}) {
    BlockSchedule s(240, kRate);
    ASSERT_EQ(s.periodMs, 5.0);
    s.start(0.0);
    s.advance();  // a block in, so that a skip's discontinuity is visible
    double const d = s.deadline();
    // start put the deadline at 5 and advance added one period.
    ASSERT_EQ(d, 10.0);
    BlockSchedule::Wake const w = s.wake(d + c.lateMs);
    EXPECT_EQ(w.late, c.late) << c.lateMs;
    EXPECT_EQ(w.skip, c.skip) << c.lateMs;
    EXPECT_EQ(s.discontinuity, c.skip) << c.lateMs;
    // A late block keeps its planned time; a skipped one takes the time of the wake, so 100.001 ms
    // late gives 110.001 instead of 10.
    EXPECT_DOUBLE_EQ(w.deadline, c.skip ? d + c.lateMs : d) << c.lateMs;
  }
}

TEST(BlockSchedule, SkipReanchorsWithoutDroppingSamplePositions) {
  BlockSchedule s(kFrames, kRate);
  s.start(0.0);
  s.advance();
  s.advance();
  // Two advances put the deadline at 16 ms, so the wake comes at 166 ms.
  double const wakeAt = s.deadline() + 150.0;
  BlockSchedule::Wake const w = s.wake(wakeAt);
  ASSERT_TRUE(w.skip);
  // The skip moves time but not the sample count: two blocks were passed, so the position is still
  // 512.
  EXPECT_EQ(s.position, 2 * kFrames);
  EXPECT_DOUBLE_EQ(w.deadline, wakeAt);
  s.advance();
  EXPECT_FALSE(s.discontinuity);
  // The new schedule counts from the wake, here 166 + 5.333 ms, and not from the old deadline.
  EXPECT_DOUBLE_EQ(s.deadline(), wakeAt + kPeriod);
}

TEST(BlockSchedule, FiftyMillisecondsLateCountsOnceAndCatchesUpOnTheOldSchedule) {
  BlockSchedule s(kFrames, kRate);
  s.start(0.0);
  double const wakeAt = s.deadline() + 50.0;
  BlockSchedule::Wake const first = s.wake(wakeAt);
  EXPECT_TRUE(first.late);
  EXPECT_FALSE(first.skip);
  s.advance();
  // The following deadlines are already past: a real thread renders them back to back, waking
  // at once, and they are not counted again.
  int behind = 0;
  // The wake time stays at 55.333 ms while the deadlines climb from 10.667 in steps of 5.333.
  // Those up to 53.333 are behind it, which makes nine rounds.
  while (s.deadline() < wakeAt) {
    BlockSchedule::Wake const w = s.wake(wakeAt);
    // The first of these is 44.667 ms behind, well over a period, yet belongs to the delay already
    // reported.
    EXPECT_FALSE(w.late) << behind;
    EXPECT_FALSE(w.skip);
    EXPECT_FALSE(s.discontinuity);
    ++behind;
    s.advance();
  }
  // 50 / 5.333 is 9.375, cut to 9.
  EXPECT_EQ(behind, static_cast<int>(50.0 / kPeriod));
  // The first block and the nine behind it are done, so the next deadline is the eleventh, 58.667
  // ms.
  EXPECT_DOUBLE_EQ(s.deadline(), kPeriod * (behind + 2));
  // Back on schedule, a new late wake counts again.
  EXPECT_FALSE(s.wake(s.deadline()).late);
  s.advance();
  // The on-time wake just before ended the catching up, so 20 ms, more than a period, is reported
  // afresh.
  EXPECT_TRUE(s.wake(s.deadline() + 20.0).late);
}

TEST(BlockSchedule, SkipWhileCatchingUpStillCounts) {
  BlockSchedule s(kFrames, kRate);
  s.start(0.0);
  EXPECT_TRUE(s.wake(s.deadline() + 50.0).late);
  s.advance();
  // Still catching up from the 50 ms delay, when a plain late wake would go unreported; 120 ms is
  // past the skip limit and is reported all the same.
  BlockSchedule::Wake const w = s.wake(s.deadline() + 120.0);
  EXPECT_TRUE(w.late);
  EXPECT_TRUE(w.skip);
  s.advance();
  // The skip re-anchored the schedule, so nothing is left to catch up on.
  EXPECT_FALSE(s.wake(s.deadline()).late);
}

// A plan with sinks whose rendered channel c holds base + c + f / 1000 at frame f.
struct TestPlan {
  PlanSink& add(std::string name, int channels, float base, std::int32_t kind = SinkInfo::device) {
    int const frames = kFrames;
    PlanSink& sink = plan->sinks.emplace_back();
    sink.info.name = std::move(name);
    sink.info.kind = kind;
    sink.info.channels = channels;
    sink.out.reset(channels, frames);
    for (int c = 0; c < channels; ++c) {
      for (int f = 0; f < frames; ++f) {
        // Rendered sinks are planar, one pointer per channel, while device blocks and tap chunks
        // are interleaved.
        sink.out.ptrs[static_cast<std::size_t>(c)][f] = base + static_cast<float>(c) + f / 1000.0f;
      }
    }
    return sink;
  }
  // The same expression as in add, so tests at unity gain can compare for exact equality.
  static float sample(float base, int c, int f) {
    return base + static_cast<float>(c) + f / 1000.0f;
  }
  std::unique_ptr<Plan> plan = std::make_unique<Plan>();
};

// One output device with its buffer and state, as an output table entry.
struct TestDevice {
  // The entry holds raw pointers into buffer and state. Copies of it in a table still write to
  // this device's state, where the tests look, and the device must outlive those tables.
  explicit TestDevice(int ch, std::vector<std::string> sinks) : channels(ch) {
    SyncBuffer::Config config;
    config.channels = ch;
    config.targetLatencyMs = 20.0;
    config.maxBlock = 4096;
    buffer = std::make_shared<SyncBuffer>(config);
    state = std::make_shared<Host::OutState>();
    // The block must already hold channels * kFrames samples before writeBlockOutputs runs.
    state->block.assign(static_cast<std::size_t>(ch) * kFrames, 0.0f);
    entry.buffer = buffer.get();
    entry.state = state.get();
    entry.channels = ch;
    for (std::string& name : sinks) entry.sinks.push_back({SinkInfo::device, std::move(name)});
  }
  // Frame f starts at f * channels: frame 7, channel 1 of a stereo device is index 15.
  float at(int f, int c) const {
    return state->block[static_cast<std::size_t>(f) * static_cast<std::size_t>(channels) +
                        static_cast<std::size_t>(c)];
  }
  int channels;
  std::shared_ptr<SyncBuffer> buffer;
  std::shared_ptr<Host::OutState> state;
  Host::OutTable::Entry entry;
};

Host::OutTable tableOf(std::vector<Host::OutTable::Entry> entries) {
  Host::OutTable t;
  t.entries = std::move(entries);
  return t;
}

TEST(BlockOutputs, SinksRoutedToOneDeviceAreSummedChannelByChannel) {
  TestPlan p;
  p.add("stereo", 2, 1.0f);
  p.add("mono", 1, 100.0f);
  p.add("other", 2, 5000.0f);  // not routed here
  // "absent" matches no sink and must simply add nothing.
  TestDevice dev(2, {"stereo", "mono", "absent"});
  writeBlockOutputs(tableOf({dev.entry}), p.plan.get(), kFrames, 10.0, false, 1.0f, 1.0f);
  for (int f = 0; f < kFrames; f += 17) {
    // At frame 0 this is 1 + 100 = 101. The mono sink goes into channel 0 only, so channel 1 below
    // holds the stereo sink's 2 alone.
    EXPECT_FLOAT_EQ(dev.at(f, 0), TestPlan::sample(1, 0, f) + TestPlan::sample(100, 0, f)) << f;
    EXPECT_FLOAT_EQ(dev.at(f, 1), TestPlan::sample(1, 1, f)) << f;
  }
}

TEST(BlockOutputs, ChannelCountsMeetAtTheSmallerOne) {
  struct Case {
    int sinkChannels;
    int deviceChannels;
  };
  // 2 into 6 leaves four silent device channels; 6 into 2 drops the sink's last four.
  for (Case c : {Case{2, 6}, Case{6, 2}, Case{1, 1}}) {
    TestPlan p;
    p.add("s", c.sinkChannels, 1.0f);
    TestDevice dev(c.deviceChannels, {"s"});
    // A stale 99 would show up in any channel the pass forgot to clear, including those no sink
    // feeds.
    std::fill(dev.state->block.begin(), dev.state->block.end(), 99.0f);  // cleared first
    writeBlockOutputs(tableOf({dev.entry}), p.plan.get(), kFrames, 0.0, false, 1.0f, 1.0f);
    for (int ch = 0; ch < c.deviceChannels; ++ch) {
      float const want = ch < c.sinkChannels ? TestPlan::sample(1, ch, 7) : 0.0f;
      EXPECT_FLOAT_EQ(dev.at(7, ch), want) << c.sinkChannels << " into " << c.deviceChannels;
    }
  }
}

TEST(BlockOutputs, NoPlanOrNoRenderedBuffersGiveSilence) {
  TestPlan p;
  PlanSink& empty = p.add("s", 2, 1.0f);
  empty.out = Buffer();  // a sink without rendered buffers
  // Both ways of having nothing to play: no plan at all, and a plan whose matching sink has no
  // samples.
  for (Plan const* plan :
       {static_cast<Plan const*>(nullptr), static_cast<Plan const*>(p.plan.get())}) {
    TestDevice dev(2, {"s"});
    std::fill(dev.state->block.begin(), dev.state->block.end(), 99.0f);
    writeBlockOutputs(tableOf({dev.entry}), plan, kFrames, 0.0, false, 1.0f, 1.0f);
    for (float v : dev.state->block) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(dev.state->sequence, 1u);  // silence is still written
  }
}

TEST(BlockOutputs, FadeRampsAcrossOneBlockAndUnityLeavesSamplesExact) {
  TestPlan p;
  p.add("s", 1, 1.0f);
  TestDevice dev(1, {"s"});
  Host::OutTable const table = tableOf({dev.entry});
  writeBlockOutputs(table, p.plan.get(), kFrames, 0.0, false, 1.0f, 1.0f);
  // Exact comparison on purpose: at gain 1 to 1 the samples must come through bit for bit.
  for (int f = 0; f < kFrames; ++f) ASSERT_EQ(dev.at(f, 0), TestPlan::sample(1, 0, f));

  // Fading out: 1.0 at the first frame down to 1/256 at the last.
  for (auto& v : p.plan->sinks[0].out.storage) v = 1.0f;
  writeBlockOutputs(table, p.plan.get(), kFrames, 0.0, false, 1.0f, 0.0f);
  // The gain at frame f is from + (to - from) * f / 256, so frame 128 gives 0.5 and frame 255
  // gives 1/256. The target itself is first reached at frame 0 of the next block, which is why the
  // caller must pass it as both gains there.
  EXPECT_EQ(dev.at(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(dev.at(128, 0), 0.5f);
  EXPECT_FLOAT_EQ(dev.at(kFrames - 1, 0), 1.0f / 256.0f);
  // Held at the target from the next block on.
  writeBlockOutputs(table, p.plan.get(), kFrames, 0.0, false, 0.0f, 0.0f);
  for (int f = 0; f < kFrames; ++f) ASSERT_EQ(dev.at(f, 0), 0.0f);
  // Fading in from silence.
  writeBlockOutputs(table, p.plan.get(), kFrames, 0.0, false, 0.0f, 1.0f);
  EXPECT_EQ(dev.at(0, 0), 0.0f);
  // 64 / 256 of the way up from 0.
  EXPECT_FLOAT_EQ(dev.at(64, 0), 0.25f);
}

TEST(BlockOutputs, SequenceAdvancesAndResyncClearsAfterTheFirstWrite) {
  TestPlan p;
  p.add("s", 2, 0.0f);
  TestDevice dev(2, {"s"});
  Host::OutTable const table = tableOf({dev.entry});
  // A new state asks for a resync, and the first write clears it.
  EXPECT_TRUE(dev.state->resync);
  for (int block = 0; block < 4; ++block) {
    // Block 2 is flagged as a discontinuity, yet the sequence must go on counting and resync must
    // stay clear.
    writeBlockOutputs(table, p.plan.get(), kFrames, block * kPeriod, block == 2, 1.0f, 1.0f);
    EXPECT_EQ(dev.state->sequence, static_cast<std::uint32_t>(block + 1));
    EXPECT_FALSE(dev.state->resync);
  }
  // Consecutive sequence numbers and times: the buffer saw no gap.
  EXPECT_EQ(dev.buffer->latePackets(), 0u);
}

TEST(BlockOutputs, TapEntriesGetOneChunkPerBlock) {
  TestPlan p;
  p.add("two", 2, 1.0f, SinkInfo::stream);
  p.add("wide", 80, 1.0f, SinkInfo::stream);
  p.add("nobody", 2, 1.0f);  // a device output: taps copy stream outputs only
  StreamTap match("two", 2, kFrames);
  // The name matches but 6 channels do not equal the sink's 2, so this tap gets silence and no
  // partial copy.
  StreamTap wrongWidth("two", 6, kFrames);
  StreamTap missing("nobody", 2, kFrames);
  StreamTap clamped("wide", 80, kFrames);  // 64 channels: never equal to the sink's 80
  Host::OutTable table;
  for (StreamTap* t : {&match, &wrongWidth, &missing, &clamped}) {
    Host::OutTable::Entry e;
    e.tap = t;
    table.entries.push_back(e);
  }
  // The first block carries the discontinuity flag; the second fades from 1 to 0.5, so the taps
  // see the gain too.
  writeBlockOutputs(table, p.plan.get(), kFrames, 42.0, true, 1.0f, 1.0f);
  writeBlockOutputs(table, p.plan.get(), kFrames, 42.0 + kPeriod, false, 1.0f, 0.5f);

  // Chunks come out oldest first, so the first pop belongs to the block at 42 ms.
  StreamTap::Chunk* first = match.filled.pop();
  StreamTap::Chunk* second = match.filled.pop();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->flags, StreamTap::discontinuity);
  EXPECT_EQ(first->frames, kFrames);
  EXPECT_EQ(first->timeMs, 42.0);
  // Frame 10, channel 1 of an interleaved stereo chunk: 1 + 1 + 0.01 = 2.01.
  EXPECT_EQ(first->data[2 * 10 + 1], TestPlan::sample(1, 1, 10));
  EXPECT_EQ(second->flags, 0);
  EXPECT_EQ(second->timeMs, 42.0 + kPeriod);
  // Halfway through the fade from 1 to 0.5 the gain is 0.75, so 1.128 becomes 0.846.
  EXPECT_FLOAT_EQ(second->data[2 * 128], TestPlan::sample(1, 0, 128) * 0.75f);

  // Taps without a usable sink still get one chunk per block, flagged silent, so their readers
  // keep receiving frames and times.
  for (StreamTap* t : {&wrongWidth, &missing, &clamped}) {
    StreamTap::Chunk* a = t->filled.pop();
    StreamTap::Chunk* b = t->filled.pop();
    ASSERT_NE(a, nullptr) << t->name;
    ASSERT_NE(b, nullptr) << t->name;
    // The silent flag is added to the discontinuity flag and does not replace it.
    EXPECT_EQ(a->flags, StreamTap::discontinuity | StreamTap::silent) << t->name;
    EXPECT_EQ(b->flags, StreamTap::silent) << t->name;
    EXPECT_EQ(a->frames, kFrames);
  }
}

TEST(BlockOutputs, FirstSinkOfTheOutputsKindAndNameWins) {
  TestPlan p;
  // Four sinks share one name, with kinds interleaved, and bases far enough apart to tell which
  // one was used.
  p.add("s", 1, 7000.0f, SinkInfo::stream);
  p.add("s", 1, 1.0f);
  p.add("s", 1, 500.0f);
  p.add("s", 1, 2.0f, SinkInfo::stream);
  TestDevice dev(1, {"s"});
  StreamTap tap("s", 1, kFrames);
  Host::OutTable::Entry tapEntry;
  tapEntry.tap = &tap;
  writeBlockOutputs(tableOf({dev.entry, tapEntry}), p.plan.get(), kFrames, 0.0, false, 1, 1);
  // 1.003 shows that the stream sink ahead in the list was passed over and that the second device
  // sink was not summed in.
  EXPECT_FLOAT_EQ(dev.at(3, 0), TestPlan::sample(1, 0, 3));
  StreamTap::Chunk* c = tap.filled.pop();
  ASSERT_NE(c, nullptr);
  // With one channel, index 3 is frame 3. The tap takes the 7000 stream, not the later one based
  // on 2.
  EXPECT_FLOAT_EQ(c->data[3], TestPlan::sample(7000, 0, 3));
}

}  // namespace
}  // namespace tarnel::audio
