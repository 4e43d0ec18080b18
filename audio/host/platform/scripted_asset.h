#pragma once
// A scripted media asset for the tests: stands in for the platform media framework by handing
// out exactly the buffers a script lists (times, gaps, overlaps, missing times, buffers without
// data) and the failures it names, and logs what was asked of it. Samples are coded by frame
// and channel (scriptedSample) so a test can tell which frame landed where. One thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/host/platform/media_asset.h"

namespace tarnel::audio::platform {

// The value of channel c of the frame coded `code`: distinct per frame and channel, exact in a
// float for codes below 2^18, and never 0 (so silence shows).
inline float scriptedSample(std::int64_t code, int c) {
  return float(code * 64 + c + 1);
}

struct ScriptedBuffer {
  MediaTime pts;  // MediaTime::none(): a buffer without a time
  std::int64_t frames = 0;
  std::int64_t firstCode = 0;  // code of the buffer's first frame; the next ones count up
  bool noData = false;         // the buffer has no data block
  bool shortData = false;      // the block holds one frame less than the buffer says
};

struct AssetScript {
  bool opens = true;  // false: the asset cannot be opened at all
  bool readable = true;
  std::vector<AssetTrack> tracks;
  MediaTime duration;
  std::vector<ScriptedBuffer> buffers;  // in delivery order
  bool failsAtEnd = false;              // after the last buffer the reader fails
  int readersBeforeFailure = -1;        // makeReader fails once this many were made (-1 never)
  bool refusesOutput = false;
  bool startFails = false;
};

struct AssetLog {
  int readersMade = 0;
  int cancels = 0;
  std::vector<MediaTime> starts;
  std::vector<std::size_t> tracks;
  std::vector<PcmFormat> formats;
};

// null when the script says the asset does not open.
std::unique_ptr<MediaAsset> makeScriptedAsset(AssetScript script, std::shared_ptr<AssetLog> log);

// Contiguous buffers of `size` frames covering frames [first, first + count) on timescale
// `scale`, coded by their frame numbers.
std::vector<ScriptedBuffer> contiguousBuffers(std::int64_t first, std::int64_t count,
                                              std::int64_t size, std::int32_t scale);

}  // namespace tarnel::audio::platform
