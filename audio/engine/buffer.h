#pragma once
// A planar block buffer of a plan: `channels` channels of `frames` samples in one allocation,
// with a pointer per channel. Made (zeroed) on the control thread by whoever builds the plan;
// the block thread only reads and writes samples. Copies are deleted: they would alias storage.

#include <cstdint>
#include <vector>

namespace tarnel::audio {

struct Buffer {
  std::int32_t channels = 0;
  std::vector<float> storage;  // channels x frames samples
  std::vector<float*> ptrs;    // ptrs[c] = storage + c x frames

  Buffer() = default;
  Buffer(int channelCount, int frames) { reset(channelCount, frames); }
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  Buffer(Buffer const&) = delete;
  Buffer& operator=(Buffer const&) = delete;

  // Control thread: (re)makes the buffer as channelCount x frames zeros.
  void reset(int channelCount, int frames) {
    if (channelCount < 0) channelCount = 0;
    if (frames < 0) frames = 0;
    channels = channelCount;
    storage.assign(static_cast<std::size_t>(channelCount) * static_cast<std::size_t>(frames), 0.0f);
    ptrs.resize(static_cast<std::size_t>(channelCount));
    for (int c = 0; c < channelCount; ++c) {
      ptrs[static_cast<std::size_t>(c)] =
          storage.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames);
    }
  }

  // Control thread: the channels of other's storage, none of its own. Valid while other's
  // storage is; used for buffers that stay silent and are never written.
  void alias(Buffer const& other) {
    channels = other.channels;
    storage.clear();
    ptrs = other.ptrs;
  }

  float* const* data() const noexcept { return ptrs.data(); }
};

}  // namespace tarnel::audio
