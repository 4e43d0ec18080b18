#pragma once
// A per-channel sample delay with a fixed ring, used by channels, outputs and the program
// strip. prepare() runs on the control thread; process() on the block thread.

#include <cstdint>
#include <vector>

namespace tarnel::audio {

struct DelayLine {
  std::int32_t channels = 0;
  std::int32_t capacity = 0;  // ring length in samples
  std::int32_t writePos = 0;
  std::vector<float> ring;  // channels x capacity, channel-major

  // Sizes the ring for `channels` x `capacity` samples of silence.
  void prepare(int channelCount, int capacitySamples);

  // Delays `channelCount` channels in place by `delaySamples` (clamped to capacity - 1). A delay
  // of 0 or less passes the audio but still records it, so a later delay finds history.
  void process(int delaySamples, float* const* audio, int channelCount, int frames) noexcept;
};

}  // namespace tarnel::audio
