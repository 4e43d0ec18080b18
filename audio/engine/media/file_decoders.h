#pragma once
// The engine's decoder port: recognises a media file by its first 16 bytes and decodes WAV,
// FLAC and MP3 itself (through libsndfile), handing MP3, ISO media and unrecognised files to a
// platform decoder when one is allowed. Every operation runs on the media decode thread.

#include <string>

#include "audio/engine/media/decoder.h"

namespace tarnel::audio {

// What the first 16 bytes of the file at path say it is; Unreadable when it cannot be opened
// as a regular file.
MediaKind sniffMedia(std::string const& path);

// Opens a Wav, Flac or Mp3 file with the built-in decoders; code 2 for any other kind and for a
// file the decoder refuses.
DecoderOpen openWithSndfile(std::string const& path, MediaKind kind);

class FileDecoders final : public DecoderPort {
 public:
  // platformDecoders allows the platform decoder; platform is that decoder (not owned; may be
  // null, in which case none is available).
  explicit FileDecoders(bool platformDecoders = false, DecoderPort* platform = nullptr)
      : platformDecoders_(platformDecoders), platform_(platform) {}

  DecoderOpen open(std::string const& path, int sampleRate) override;

 private:
  bool usePlatform() const { return platformDecoders_ && platform_ != nullptr; }

  bool platformDecoders_;
  DecoderPort* platform_;
};

}  // namespace tarnel::audio
