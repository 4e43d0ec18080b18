// StreamTap: chunk storage and the block thread's fill of one chunk.

#include "audio/host/stream_tap.h"

#include <algorithm>
#include <cstddef>

namespace tarnel::audio {

StreamTap::StreamTap(std::string tapName, int channelCount, int blockFrames)
    : name(std::move(tapName)), channels(std::clamp(channelCount, 1, maxChannels)) {
  int const frames = std::max(blockFrames, 0);
  std::size_t const perChunk =
      static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames);
  storage.assign(perChunk * chunkCount, 0.0f);
  for (int i = 0; i < chunkCount; ++i) {
    Chunk& c = chunks[static_cast<std::size_t>(i)];
    c.data = storage.data() + perChunk * static_cast<std::size_t>(i);
    c.channels = channels;
    c.capacity = frames;
    free.push(&c);
  }
}

void StreamTap::fill(float const* const* source, int sourceChannels, int blockFrames, double timeMs,
                     bool discontinuityFlag, float g0, float g1) noexcept {
  Chunk* c = free.pop();
  if (c == nullptr) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  c->frames = std::min(c->capacity, std::max(blockFrames, 0));
  c->timeMs = timeMs;
  c->flags = discontinuityFlag ? discontinuity : 0;
  if (source == nullptr || sourceChannels != channels) {
    c->flags |= silent;
  } else {
    int const n = c->frames;
    float const d = g1 - g0;
    float const fn = static_cast<float>(n);
    float* out = c->data;
    for (int f = 0; f < n; ++f) {
      float const g = g0 + static_cast<float>(f) * d / fn;
      for (int ch = 0; ch < channels; ++ch) *out++ = source[ch][f] * g;
    }
  }
  filled.push(c);
}

}  // namespace tarnel::audio
