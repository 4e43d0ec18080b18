#pragma once
// The two halves of one block-thread pass that do not touch the engine: the block schedule on
// the clock (deadlines, late blocks, skips and re-anchoring) and the writes of the rendered
// plan into the output devices' buffers and the stream taps. Both run on the block thread only
// and never allocate, free or lock.

#include <cstdint>

#include "audio/host/host.h"

namespace tarnel::audio {

struct Plan;

// The schedule of a block thread: sample position 0 plays at `anchor`, block n at
// anchor + n x block period.
struct BlockSchedule {
  static constexpr double skipAfterMs = 100.0;

  // What one wake-up meant.
  struct Wake {
    double deadline = 0.0;  // the block's time; the wake time after a skip
    // More than one block period after the deadline, and not one of the blocks that catch up
    // after such a wake.
    bool late = false;
    bool skip = false;  // more than 100 ms late: the schedule restarted from the wake
  };

  BlockSchedule(int blockFrames, double sampleRate) noexcept;

  // The first block's deadline is one period after startMs.
  void start(double startMs) noexcept;
  // Deadline of the current block on the current schedule.
  double deadline() const noexcept;
  // Accounts for waking at wakeMs for the current block; re-anchors on a skip.
  Wake wake(double wakeMs) noexcept;
  // On to the next block.
  void advance() noexcept;

  int blockFrames = 0;
  double rate = 0.0;
  double periodMs = 0.0;
  double anchor = 0.0;
  std::int64_t position = 0;
  bool discontinuity = true;
  bool behind = false;  // the last wake was more than one period late
};

// Writes one rendered block into every entry of the table: each device entry's sinks summed
// into its block, faded from g0 to g1 unless both are 1, and written into its buffer; one chunk
// per tap entry. `plan` is the plan just rendered (null: every output silent).
void writeBlockOutputs(Host::OutTable const& table, Plan const* plan, int blockFrames,
                       double deadline, bool discontinuity, float g0, float g1) noexcept;

}  // namespace tarnel::audio
