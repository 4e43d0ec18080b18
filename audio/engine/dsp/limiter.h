#pragma once
// Look-ahead peak limiter: the audio is delayed by 1.5 ms while a sliding minimum of the gain
// each sample needs, smoothed and averaged over the look-ahead, brings every peak under the
// ceiling by the time it leaves the delay. prepare() on the control thread; process() on the
// block thread.

#include <cstdint>
#include <vector>

namespace tarnel::audio {

struct Limiter {
  std::int32_t lookahead = 0;  // L samples; 0: not prepared, process does nothing
  std::int32_t channels = 0;
  std::vector<float> delayed;  // channels x L, channel-major
  std::int32_t delayPos = 0;
  std::vector<std::int64_t> minTimes;  // L + 2 slots of the sliding-minimum queue
  std::vector<float> minValues;        // L + 2 slots
  std::int32_t minHead = 0;
  std::int32_t minCount = 0;
  std::int64_t sampleIndex = 0;
  double gain = 1.0;
  std::vector<double> box;  // the L last smoothed gains
  std::int32_t boxPos = 0;
  double boxSum = 0.0;
  std::int64_t sinceRecompute = 0;

  // Look-ahead of 1.5 ms at `sampleRate`, to the nearest sample, at least 1.
  static int lookaheadFor(int sampleRate);

  // Sizes and resets everything for max(1, channelCount) channels.
  void prepare(int channelCount, int sampleRate);

  // In place; returns the largest gain reduction of the block in positive dB.
  float process(float ceiling, double releaseCoef, float* const* audio, int channelCount,
                int frames) noexcept;
};

}  // namespace tarnel::audio
