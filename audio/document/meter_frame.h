// Meter frames: one meter snapshot of the render engine as the little-endian "TM" frame sent to
// meters connections, with its encoder and a checking decoder. Pure functions; the engine
// server calls them on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/document/frame_error.h"

namespace tarnel::audio {

struct MeterEntry {
  // Bits of `flags`.
  static constexpr std::uint8_t clipped = 1;     // a channel clipped since the last snapshot
  static constexpr std::uint8_t gateClosed = 2;  // the gate feeding the point is closed

  std::uint16_t point = 0;  // the meter point's number in its plan
  std::uint8_t flags = 0;
  float gainReductionDb = 0;  // largest gain reduction since the last snapshot
  std::vector<float> peakDb;  // per channel, dBFS
  std::vector<float> rmsDb;   // per channel, dBFS

  bool operator==(const MeterEntry&) const = default;
};

struct MeterFrame {
  std::uint32_t revision = 0;  // low 32 bits of the measured plan's document revision
  double timeMs = 0;           // end of the block that closed the snapshot
  std::vector<MeterEntry> entries;

  bool operator==(const MeterFrame&) const = default;
};

inline constexpr std::size_t kMeterFrameHeaderBytes = 20;
inline constexpr std::size_t kMaxMeterEntries = 65535;
inline constexpr std::size_t kMaxMeterChannels = 255;

// The complete frame, exactly 20 + sum(8 + 8 x n) bytes; n = min(peaks, RMS values). Levels that
// are not finite or not above -120 are written as -120. Past the format's limits (65535 entries,
// 255 channel pairs) the surplus is left out so that the frame stays readable.
std::vector<std::uint8_t> encodeMeterFrame(const MeterFrame& frame);

// The size encodeMeterFrame gives for this frame.
std::size_t meterFrameBytes(const MeterFrame& frame);

// Reads one complete frame that fills `bytes` exactly; checks magic, version and that the
// entries fit. Levels are read as written.
FrameError decodeMeterFrame(std::span<const std::uint8_t> bytes, MeterFrame& frame);

}  // namespace tarnel::audio
