#pragma once
// The interfaces through which the media worker opens and reads media files: `DecoderPort`
// opens a file, a `Decoder` reads its frames at the file's own rate. Both are used on the media
// decode thread only; a decoder is owned by the one feeder that opened it.

#include <cstdint>
#include <memory>
#include <string>

namespace tarnel::audio {

// What the first bytes of a file say it is.
enum class MediaKind : std::int32_t {
  Unreadable = 0,
  Wav = 1,
  Flac = 2,
  Mp3 = 3,
  IsoMedia = 4,
  WebM = 5,
  Other = 6,
};

struct DecoderFormat {
  std::int32_t sampleRate = 0;
  std::int32_t channels = 0;
  std::int64_t frames = -1;  // total frames; -1 when the decoder cannot tell
};

class Decoder {
 public:
  virtual ~Decoder() = default;

  virtual DecoderFormat format() const = 0;
  // Moves the read position to `frame`; false when reading cannot continue from there. A
  // position at or past the end leaves nothing to read.
  virtual bool seek(std::int64_t frame) = 0;
  // Writes up to `frames` interleaved frames into out; returns the frames written, 0 at the
  // end (and when asked for 0), a negative value on failure.
  virtual int read(float* out, int frames) = 0;
};

// The result of opening a file. Codes: 0 opened, 1 the file is missing or unreadable, 2 the
// audio cannot be decoded, 3 the file has no audio track.
struct DecoderOpen {
  std::unique_ptr<Decoder> decoder;  // null on failure
  std::int32_t code = 0;
  std::string message;  // empty on success
};

class DecoderPort {
 public:
  virtual ~DecoderPort() = default;

  // sampleRate is the engine rate; only a platform decoder that resamples uses it.
  virtual DecoderOpen open(std::string const& path, int sampleRate) = 0;
};

}  // namespace tarnel::audio
