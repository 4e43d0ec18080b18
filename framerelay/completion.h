// Completion of copy jobs: checks the frame marker and sample strips the backend read back,
// settles the ring and process bookkeeping and records the outcome for fr_drain. Runs on the
// copy thread or on the copy engine's completion thread, possibly several at once.
#pragma once

#include <cstdint>

#include "framerelay/types.h"

namespace fr {

// Copy status, as the backend reports it.
constexpr int kCopyOk = 0;
constexpr int kCopyGone = 1;
constexpr int kCopyGpuError = 2;
constexpr int kCopySourceUnusable = 3;

// Layout of the 768-byte readback buffer.
constexpr int kReadbackBytes = 768;
constexpr int kMarkerOffset = 0;
constexpr int kMarkerPixels = 128;
constexpr int kStrip0Offset = 512;
constexpr int kStrip1Offset = 640;
constexpr int kStripPixels = 32;

// Called once per copy job. `readback` is the 768-byte buffer or null; `value` is kept as the
// slot's value for the backend's readback.
void complete(const CopyJob& job, int status, const uint8_t* readback, uint64_t value,
              bool deviceRemoved);

struct MarkerResult {
  int state = 0;  // 0 not examined, 1 valid, 2 invalid
  uint32_t payload = 0;
};

// Reads the 32-cell marker from 128 BGRA pixels.
MarkerResult readMarker(const uint8_t* row);

}  // namespace fr
