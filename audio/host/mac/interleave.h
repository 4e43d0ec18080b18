#pragma once
// Interleaving of one input cycle's buffers into a stream's scratch, shared by the device
// streams and the tap streams. Real-time: called on the I/O thread; never locks or allocates.

#include <algorithm>
#include <cstdint>

#include "audio/host/platform/audio_hardware.h"

namespace tarnel::audio {

// Frames a buffer holds for its own channel count (0 without data or channels).
inline std::uint32_t framesHeld(platform::AudioBuffer const& b) noexcept {
  if (b.data == nullptr || b.channels == 0) return 0;
  return std::uint32_t(b.byteSize / (std::uint64_t(b.channels) * 4));
}

// Frames of the first buffer, which sets the cycle's length (64-bit: a channel count from the
// layer cannot overflow the frame size). The buffer has at least one channel.
inline std::uint32_t cycleFrames(platform::AudioBuffer const& first) noexcept {
  return std::uint32_t(first.byteSize / (std::uint64_t(first.channels) * 4));
}

// Writes `frames` frames of `channels` samples into scratch: the buffers in order, each
// supplying min(its channels, what is left) channels per frame, zeros past a buffer's end and
// for a buffer without data.
inline void interleaveInput(platform::BufferList const& list, std::uint32_t frames, int channels,
                            float* scratch) noexcept {
  std::uint64_t k = 0;
  for (std::uint32_t b = 0; b < list.count && k < std::uint64_t(channels); ++b) {
    platform::AudioBuffer const& buf = list.buffers[b];
    std::uint32_t const c = buf.channels;
    if (c == 0) continue;
    std::uint32_t const take = std::uint32_t(std::min<std::uint64_t>(c, channels - k));
    std::uint32_t const held = std::min(framesHeld(buf), frames);
    auto const* src = static_cast<float const*>(buf.data);
    float* dst = scratch + k;
    for (std::uint32_t j = 0; j < held; ++j, dst += channels) {
      float const* from = src + std::size_t(j) * c;
      for (std::uint32_t l = 0; l < take; ++l) dst[l] = from[l];
    }
    for (std::uint32_t j = held; j < frames; ++j, dst += channels) {
      for (std::uint32_t l = 0; l < take; ++l) dst[l] = 0.0f;
    }
    k += c;
  }
}

}  // namespace tarnel::audio
