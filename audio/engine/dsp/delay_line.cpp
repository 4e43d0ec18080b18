#include "audio/engine/dsp/delay_line.h"

#include <algorithm>

namespace tarnel::audio {

void DelayLine::prepare(int channelCount, int capacitySamples) {
  channels = std::max(channelCount, 0);
  capacity = std::max(capacitySamples, 1);
  writePos = 0;
  ring.assign(std::size_t(channels) * std::size_t(capacity), 0.0f);
}

void DelayLine::process(int delaySamples, float* const* audio, int channelCount,
                        int frames) noexcept {
  if (capacity < 2 || frames <= 0) return;
  int const n = std::min(channelCount, channels);
  int const delay = std::min(delaySamples, capacity - 1);
  std::size_t const cap = std::size_t(capacity);
  for (int i = 0; i < frames; ++i) {
    if (delay > 0) {
      std::size_t const rp = std::size_t((capacity + writePos - delay) % capacity);
      for (int c = 0; c < n; ++c) {
        float* line = ring.data() + std::size_t(c) * cap;
        line[writePos] = audio[c][i];
        audio[c][i] = line[rp];
      }
    } else {
      for (int c = 0; c < n; ++c) ring[std::size_t(c) * cap + std::size_t(writePos)] = audio[c][i];
    }
    writePos = writePos + 1 == capacity ? 0 : writePos + 1;
  }
}

}  // namespace tarnel::audio
