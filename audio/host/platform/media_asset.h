#pragma once
// Stands in for the platform media framework's asset, track and asset reader: an opened media
// file, its audio tracks and a reader that delivers the chosen track as interleaved float PCM at
// an asked rate, in buffers stamped with presentation times. FFmpeg implements it for the
// program (ffmpeg_asset.h), a scripted asset for the tests (scripted_asset.h). An asset and its
// readers are used by one thread at a time (the media decode thread).

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel::audio::platform {

// A time as a rational number of seconds, value / scale; not numeric when invalid, infinite or
// indefinite.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t scale = 1;
  bool numeric = false;

  static MediaTime at(std::int64_t value, std::int32_t scale) { return {value, scale, true}; }
  static MediaTime none() { return {}; }
};

// The time on the timescale rate (rate / scale × value), rounded to the nearest integer with
// halves away from zero. Only for numeric times with a positive scale.
std::int64_t timeOnScale(MediaTime t, std::int32_t rate);

struct AssetTrack {
  bool enabled = true;
  // Channels per frame of the track's first format description; 0 when it has none.
  std::int32_t channels = 0;
};

// Channel layout tags of the output format.
inline constexpr std::uint32_t kLayoutNone = 0;
inline constexpr std::uint32_t kLayout51 = 0x790006;            // L R C LFE Ls Rs
inline constexpr std::uint32_t kLayout71 = 0x800008;            // L R C LFE Ls Rs Rls Rrs
inline constexpr std::uint32_t kLayoutDiscreteBase = 0x930000;  // + count: channels in order

// The PCM asked of a reader: interleaved 32-bit little-endian floats at `rate` with `channels`;
// `layout` names the channel order for more than two channels (kLayoutNone otherwise).
struct PcmFormat {
  std::int32_t bitDepth = 32;
  bool isFloat = true;
  bool nonInterleaved = false;
  bool bigEndian = false;
  std::int32_t rate = 48000;
  std::int32_t channels = 2;
  std::uint32_t layout = kLayoutNone;
};

// One buffer of decoded frames. `data` points at the buffer's bytes (null when it has no data
// block) and stays valid while the buffer lives.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;

  virtual std::int64_t frames() const = 0;
  virtual MediaTime presentationTime() const = 0;
  virtual float const* data() const = 0;
  virtual std::size_t bytes() const = 0;
};

enum class ReaderStatus : std::int32_t { Unknown = 0, Reading = 1, Completed = 2, Failed = 3 };

// A read of one track from a start time to the end of the asset.
class AssetReader {
 public:
  virtual ~AssetReader() = default;

  // Limits the read to the time range [start, +infinity); before `addOutput`.
  virtual void setStart(MediaTime start) = 0;
  // Attaches the output for track (an index into MediaAsset::audioTracks) with format; false
  // when the reader cannot produce it.
  virtual bool addOutput(std::size_t track, PcmFormat const& format) = 0;
  // Starts reading; false when that fails (the status is then Failed).
  virtual bool startReading() = 0;
  // The next buffer, or null at the end of the read or on a failure (see status).
  virtual std::unique_ptr<SampleBuffer> nextBuffer() = 0;
  virtual ReaderStatus status() const = 0;
  virtual void cancel() = 0;
};

class MediaAsset {
 public:
  virtual ~MediaAsset() = default;

  virtual bool readable() const = 0;
  virtual std::vector<AssetTrack> audioTracks() const = 0;
  virtual MediaTime duration() const = 0;
  // A new reader on the asset; null when one cannot be made.
  virtual std::unique_ptr<AssetReader> makeReader() = 0;
};

}  // namespace tarnel::audio::platform
