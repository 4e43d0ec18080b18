// The block thread's pass over a full output table (handover, schedule, device sums with a
// fade, tap chunks) allocates and frees nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/plan.h"
#include "audio/host/block_thread.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

TEST(BlockThreadAlloc, PassOverEightOutputsAndEightTapsAllocatesNothing) {
  constexpr int frames = 256;
  auto plan = std::make_unique<Plan>();
  for (int i = 0; i < 8; ++i) {
    PlanSink& sink = plan->sinks.emplace_back();
    sink.info.name = "out" + std::to_string(i);
    // Sinks 0 to 3 are device outputs, summed by the entries below; 4 to 7 are streams for the
    // taps.
    sink.info.kind = i < 4 ? SinkInfo::device : SinkInfo::stream;
    sink.info.channels = 2;
    sink.out.reset(2, frames);
  }
  std::vector<std::shared_ptr<SyncBuffer>> buffers;
  std::vector<std::shared_ptr<Host::OutState>> states;
  std::vector<std::shared_ptr<StreamTap>> taps;
  auto table = std::make_unique<Host::OutTable>();
  for (int i = 0; i < 8; ++i) {
    SyncBuffer::Config config;
    config.channels = 2;
    config.maxBlock = 4096;
    buffers.push_back(std::make_shared<SyncBuffer>(config));
    states.push_back(std::make_shared<Host::OutState>());
    // Sized up front to 512 floats, one interleaved stereo block.
    states.back()->block.assign(2 * frames, 0.0f);
    Host::OutTable::Entry e;
    // The table keeps raw pointers; the vectors above own the objects and must outlive it.
    e.buffer = buffers.back().get();
    e.state = states.back().get();
    e.channels = 2;
    // Two sinks per device, wrapping round: device 3 sums out3 and out0.
    e.sinks = {{SinkInfo::device, "out" + std::to_string(i % 4)},
               {SinkInfo::device, "out" + std::to_string((i + 1) % 4)}};
    table->entries.push_back(std::move(e));
  }
  for (int i = 0; i < 8; ++i) {
    // Eight taps over four streams, so each of out4 to out7 is tapped twice.
    taps.push_back(std::make_shared<StreamTap>("out" + std::to_string(4 + i % 4), 2, frames));
    Host::OutTable::Entry e;
    e.tap = taps.back().get();
    table->entries.push_back(std::move(e));
  }
  Handover<Host::OutTable> handover;
  handover.publish(std::move(table));
  BlockSchedule schedule(frames, 48000.0);
  schedule.start(0.0);

  // Counting starts only now, as all the setup above allocates.
  test::countThisThread(true);
  std::uint64_t const before = test::threadAllocationCount();
  for (int block = 0; block < 200; ++block) {
    // Block 100 wakes 150 ms late to take the skip path inside the counted stretch.
    BlockSchedule::Wake const w = schedule.wake(schedule.deadline() + (block == 100 ? 150.0 : 0.0));
    Host::OutTable const* t = handover.acquire();
    // Block 150 fades from 1 to 0, and the later blocks stay at 0.
    float const g1 = block < 150 ? 1.0f : 0.0f;
    writeBlockOutputs(*t, plan.get(), frames, w.deadline, schedule.discontinuity,
                      block <= 150 ? 1.0f : 0.0f, g1);
    schedule.advance();
  }
  // Read before the EXPECT macros, whose own allocations must not be counted.
  std::uint64_t const used = test::threadAllocationCount() - before;
  test::countThisThread(false);
  EXPECT_EQ(used, 0u);
  // The pass did run: every tap filled its 64 chunks and then dropped.
  for (auto const& tap : taps) EXPECT_EQ(tap->drops.load(), 200u - 64u);
}

}  // namespace
}  // namespace tarnel::audio
