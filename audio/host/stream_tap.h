#pragma once
// Carries one engine output from the block thread to the server in 64 fixed-size chunks that
// cycle through two rings: the server pushes empty chunks into `free`, the block thread takes
// one per block, fills it and pushes it into `filled`, and the server pops, sends and returns
// it. Made on the server thread; shared by the Host's tap map, the output tables and every sink
// connection on it.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/spsc_ring.h"

namespace tarnel::audio {

struct alignas(64) StreamTap {
  static constexpr int chunkCount = 64;
  static constexpr std::uint32_t ringSlots = 128;
  static constexpr int maxChannels = 64;

  // Values of `Chunk::flags`, as in an audio packet's flags.
  static constexpr std::uint8_t discontinuity = 1;
  static constexpr std::uint8_t silent = 2;  // no samples

  struct Chunk {
    float* data = nullptr;  // interleaved, capacity x channels samples in `storage`
    int channels = 0;
    int frames = 0;    // filled in this block
    int capacity = 0;  // the block size at creation
    double timeMs = 0.0;
    std::uint8_t flags = 0;
  };

  // channels clamped to 1..64; every chunk holds one block of blockFrames frames and starts in
  // `free`, in order.
  StreamTap(std::string name, int channels, int blockFrames);
  StreamTap(StreamTap const&) = delete;
  StreamTap& operator=(StreamTap const&) = delete;

  // Block thread: one block of the engine output (planar, `sourceChannels` channels; null
  // when the output is missing or does not fit, which makes the chunk silent), ramped from
  // gain g0 to g1 across the chunk. Counts a drop when no chunk is free.
  void fill(float const* const* source, int sourceChannels, int blockFrames, double timeMs,
            bool discontinuityFlag, float g0, float g1) noexcept;

  std::string name;  // the engine output it copies
  int channels = 0;  // 1..64
  std::vector<float> storage;
  std::array<Chunk, chunkCount> chunks{};
  SpscRing<Chunk, ringSlots> free;    // server to block thread
  SpscRing<Chunk, ringSlots> filled;  // block thread to server
  alignas(64) std::atomic<std::uint64_t> drops{0};
};

}  // namespace tarnel::audio
