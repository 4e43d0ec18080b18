#pragma once
// Meter accumulators and snapshots of a plan: one `LevelMeter` per meter point gathers the
// levels of its channels on the block thread; every meter period the block thread closes them
// into a preallocated `MeterSnapshot`, which the control thread turns into a meter frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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
    // Four independent lanes keep the additions from waiting on one another.
    float p[4] = {peak, 0.0f, 0.0f, 0.0f};
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    int k = 0;
    for (; k + 4 <= frames; k += 4) {
      for (int j = 0; j < 4; ++j) {
        float const v = x[k + j];
        p[j] = std::max(p[j], std::fabs(v));
        s[j] += static_cast<double>(v) * static_cast<double>(v);
      }
    }
    for (; k < frames; ++k) {
      p[0] = std::max(p[0], std::fabs(x[k]));
      s[0] += static_cast<double>(x[k]) * static_cast<double>(x[k]);
    }
    peak = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
    sumSq += (s[0] + s[1]) + (s[2] + s[3]);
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
    for (int i = 0; i < m; ++i) levels[static_cast<std::size_t>(i)].accumulate(channels[i], frames);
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
