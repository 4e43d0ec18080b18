#include "audio/engine/dsp/delay_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnel::audio {

void DelayLine::prepare(int channelCount, int capacitySamples) {
  channels = std::max(channelCount, 0);
  capacity = std::max(capacitySamples, 1);
  writePos = 0;
  ring.assign(std::size_t(channels) * std::size_t(capacity), 0.0f);
}

namespace {

// Copies n samples from `from` into the ring at `at`, wrapping at `cap`.
void toRing(float* ring, int cap, int at, float const* from, int n) noexcept {
  int const first = std::min(n, cap - at);
  std::memcpy(ring + at, from, std::size_t(first) * sizeof(float));
  std::memcpy(ring, from + first, std::size_t(n - first) * sizeof(float));
}

// Copies n samples out of the ring from `at`, wrapping at `cap`.
void fromRing(float const* ring, int cap, int at, float* to, int n) noexcept {
  int const first = std::min(n, cap - at);
  std::memcpy(to, ring + at, std::size_t(first) * sizeof(float));
  std::memcpy(to + first, ring, std::size_t(n - first) * sizeof(float));
}

}  // namespace

void DelayLine::process(int delaySamples, float* const* audio, int channelCount,
                        int frames) noexcept {
  if (capacity < 2 || frames <= 0) return;
  int const n = std::min(channelCount, channels);
  int const delay = std::min(delaySamples, capacity - 1);
  int const cap = capacity;
  // Whole runs instead of frames: a chunk's first min(delay, len) outputs come from the ring,
  // the rest are its own inputs `delay` frames earlier; the ring then takes the chunk's inputs
  // (only the last `cap` of a chunk longer than the ring survive, as frame by frame).
  constexpr int kChunk = 256;
  float head[kChunk];
  for (int at = 0; at < frames; at += kChunk) {
    int const len = std::min(kChunk, frames - at);
    int const kept = std::min(len, cap);
    int const keptAt = int((std::int64_t(writePos) + (len - kept)) % cap);
    for (int c = 0; c < n; ++c) {
      float* const line = ring.data() + std::size_t(c) * std::size_t(cap);
      float* const x = audio[c] + at;
      if (delay > 0) {
        int const fromLine = std::min(delay, len);
        fromRing(line, cap, (writePos + cap - delay) % cap, head, fromLine);
        toRing(line, cap, keptAt, x + (len - kept), kept);
        std::memmove(x + fromLine, x, std::size_t(len - fromLine) * sizeof(float));
        std::memcpy(x, head, std::size_t(fromLine) * sizeof(float));
      } else {
        toRing(line, cap, keptAt, x + (len - kept), kept);
      }
    }
    writePos = int((std::int64_t(writePos) + len) % cap);
  }
}

}  // namespace tarnel::audio
