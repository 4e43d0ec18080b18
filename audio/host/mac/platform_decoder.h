#pragma once
// The platform media decoder: opens a media file through the platform media asset layer and
// reads its first enabled audio track (else its first audio track) as interleaved floats at the
// engine rate, turning the asset's timestamped buffers into a gapless stream with exact frame
// positions. Every operation runs on the media decode thread; a decoder keeps no shared state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine/media/decoder.h"
#include "audio/host/platform/media_asset.h"

namespace tarnel::audio {

// Opens path with the FFmpeg asset. Codes: 0 with the decoder; 2 "macOS cannot read this
// file."; 3 "The file has no audio."; 2 "macOS cannot decode this file's audio.".
DecoderOpen openWithAVFoundation(std::string const& path, std::int32_t sampleRate);

// The same on an asset already opened (null when opening failed).
DecoderOpen openAssetDecoder(std::unique_ptr<platform::MediaAsset> asset, std::int32_t sampleRate);

// Opens the asset of a path; null when the file cannot be opened as media.
using AssetOpener = std::function<std::unique_ptr<platform::MediaAsset>(std::string const& path)>;

// The decoder port that FileDecoders hands MP3, ISO media and unrecognised files to. Without an
// opener it opens files with FFmpeg.
class PlatformDecoder final : public DecoderPort {
 public:
  explicit PlatformDecoder(AssetOpener opener = {}) : opener_(std::move(opener)) {}

  DecoderOpen open(std::string const& path, int sampleRate) override;

 private:
  AssetOpener opener_;
};

// The program's platform decoder port (FFmpeg); pass it to FileDecoders with the platform flag.
std::unique_ptr<DecoderPort> makePlatformDecoder();

}  // namespace tarnel::audio
