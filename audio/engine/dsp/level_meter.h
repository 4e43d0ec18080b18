#pragma once
// Meter accumulators and snapshots of a plan: one `LevelMeter` per meter point gathers the
// levels of its channels on the block thread; every meter period the block thread closes them
// into a preallocated `MeterSnapshot`, which the control thread turns into a meter frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/engine/dsp/block_kernels.h"

namespace tarnel::audio {

// Accumulator of one metered channel since the last snapshot.
struct ChannelLevels {
  float peak = 0.0f;  // largest |x|
  double sumSq = 0.0;
  std::int64_t count = 0;
  bool clip = false;  // peak reached 1.0

  // Block thread: adds x[0..frames).
  void accumulate(float const* x, int frames) noexcept {
    if (frames < 1) return;
    float* p = &peak;
    double* s = &sumSq;
    blockKernels().levelSums(&x, 1, frames, &p, &s);
    count += frames;
    if (peak >= 1.0f) clip = true;
  }
  void clear() noexcept { *this = ChannelLevels{}; }
};

// One meter point.
struct LevelMeter {
  std::vector<ChannelLevels> levels;  // one per channel of the point

  // Block thread: channel i < n of `channels` goes into levels[i] when the point has it.
  void accumulate(float const* const* channels, int n, int frames) noexcept {
    int const m = n < static_cast<int>(levels.size()) ? n : static_cast<int>(levels.size());
    if (frames < 1 || m < 1) return;
    // Several channels at a time, so that their sums overlap.
    constexpr int kAtOnce = 8;
    for (int i = 0; i < m; i += kAtOnce) {
      int const k = m - i < kAtOnce ? m - i : kAtOnce;
      float* peaks[kAtOnce];
      double* sums[kAtOnce];
      for (int j = 0; j < k; ++j) {
        ChannelLevels& l = levels[static_cast<std::size_t>(i + j)];
        peaks[j] = &l.peak;
        sums[j] = &l.sumSq;
      }
      blockKernels().levelSums(channels + i, k, frames, peaks, sums);
      for (int j = 0; j < k; ++j) {
        ChannelLevels& l = levels[static_cast<std::size_t>(i + j)];
        l.count += frames;
        if (l.peak >= 1.0f) l.clip = true;
      }
    }
  }
};

// One closed meter period, for all points of a plan.
struct MeterSnapshot {
  double timeMs = 0.0;              // host time at the end of the block that closed it
  std::vector<float> peakDb;        // one per channel of all points, floored at -120
  std::vector<float> rmsDb;         // same size
  std::vector<std::uint8_t> flags;  // per point: bit 0 clip, bit 1 gate closed
  std::vector<float> grDb;          // per point: gain reduction in dB
};

}  // namespace tarnel::audio
