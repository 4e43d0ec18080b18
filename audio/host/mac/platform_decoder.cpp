#include "audio/host/mac/platform_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "audio/host/platform/ffmpeg_asset.h"

namespace tarnel::audio {
namespace {

using platform::AssetReader;
using platform::MediaAsset;
using platform::MediaTime;
using platform::PcmFormat;
using platform::SampleBuffer;

constexpr char kCannotRead[] = "macOS cannot read this file.";
constexpr char kNoAudio[] = "The file has no audio.";
constexpr char kCannotDecode[] = "macOS cannot decode this file's audio.";

std::uint32_t layoutFor(std::int32_t channels) {
  if (channels <= 2) return platform::kLayoutNone;
  if (channels == 6) return platform::kLayout51;
  if (channels == 8) return platform::kLayout71;
  return platform::kLayoutDiscreteBase + std::uint32_t(channels);
}

class AVFDecoder final : public Decoder {
 public:
  AVFDecoder(std::unique_ptr<MediaAsset> asset, std::size_t track, std::int32_t rate,
             std::int32_t channels, std::int64_t frames)
      : asset_(std::move(asset)),
        track_(track),
        rate_(rate),
        channels_(channels),
        frames_(frames) {}

  ~AVFDecoder() override {
    buffer_.reset();
    if (reader_) reader_->cancel();
  }
  AVFDecoder(AVFDecoder const&) = delete;
  AVFDecoder& operator=(AVFDecoder const&) = delete;

  DecoderFormat format() const override { return {rate_, channels_, frames_}; }

  bool seek(std::int64_t frame) override { return start(std::max<std::int64_t>(frame, 0)); }

  int read(float* out, int frames) override {
    if (frames < 1) return 0;
    std::int64_t done = 0;
    std::size_t const ch = std::size_t(channels_);
    while (done < frames) {
      if (!buffer_) {
        if (!reader_) return done == 0 ? -1 : int(done);
        buffer_ = reader_->nextBuffer();
        if (!buffer_) {
          if (reader_->status() == platform::ReaderStatus::Failed)
            return done == 0 ? -1 : int(done);
          return int(done);
        }
        consumed_ = 0;
        bufferFrames_ = std::max<std::int64_t>(buffer_->frames(), 0);
        MediaTime const pts = buffer_->presentationTime();
        bufferStart_ = pts.numeric && pts.scale > 0 ? platform::timeOnScale(pts, rate_) : position_;
      }
      std::int64_t const at = bufferStart_ + consumed_;
      if (at < position_) {
        consumed_ += std::min(bufferFrames_ - consumed_, position_ - at);
        releaseIfUsed();
        continue;
      }
      if (at > position_) {
        std::int64_t const n = std::min(at - position_, frames - done);
        std::fill_n(out + std::size_t(done) * ch, std::size_t(n) * ch, 0.0f);
        position_ += n;
        done += n;
        continue;
      }
      std::int64_t const n = std::min(bufferFrames_ - consumed_, frames - done);
      if (n > 0) {
        float* dst = out + std::size_t(done) * ch;
        std::size_t const from = std::size_t(consumed_) * ch;
        std::size_t const count = std::size_t(n) * ch;
        float const* data = buffer_->data();
        if (data != nullptr && buffer_->bytes() / sizeof(float) >= from + count)
          std::memcpy(dst, data + from, count * sizeof(float));
        else
          std::fill_n(dst, count, 0.0f);  // no data block, or one too short for its frames
        consumed_ += n;
        position_ += n;
        done += n;
      }
      releaseIfUsed();
    }
    return int(done);
  }

  bool start(std::int64_t frame) {
    buffer_.reset();
    if (reader_) reader_->cancel();
    reader_.reset();
    reader_ = asset_->makeReader();
    if (!reader_) return false;
    reader_->setStart(MediaTime::at(frame, rate_));
    PcmFormat format;
    format.rate = rate_;
    format.channels = channels_;
    format.layout = layoutFor(channels_);
    if (!reader_->addOutput(track_, format)) {
      reader_.reset();
      return false;
    }
    if (!reader_->startReading()) return false;
    position_ = frame;
    return true;
  }

 private:
  void releaseIfUsed() {
    if (consumed_ >= bufferFrames_) buffer_.reset();
  }

  std::unique_ptr<MediaAsset> asset_;
  std::size_t track_;
  std::int32_t rate_;
  std::int32_t channels_;
  std::int64_t frames_;
  std::unique_ptr<AssetReader> reader_;
  std::unique_ptr<SampleBuffer> buffer_;
  std::int64_t bufferStart_ = 0;
  std::int64_t consumed_ = 0;
  std::int64_t bufferFrames_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace

DecoderOpen openAssetDecoder(std::unique_ptr<MediaAsset> asset, std::int32_t sampleRate) {
  if (!asset || !asset->readable()) return {nullptr, 2, kCannotRead};
  std::vector<platform::AssetTrack> const tracks = asset->audioTracks();
  if (tracks.empty()) return {nullptr, 3, kNoAudio};
  std::size_t track = 0;
  auto const enabled =
      std::find_if(tracks.begin(), tracks.end(), [](auto const& t) { return t.enabled; });
  if (enabled != tracks.end()) track = std::size_t(enabled - tracks.begin());
  std::int32_t channels = 2;
  if (tracks[track].channels > 0) channels = std::clamp(tracks[track].channels, 1, 64);
  std::int32_t const rate = sampleRate > 0 ? sampleRate : 48000;
  std::int64_t frames = -1;
  MediaTime const duration = asset->duration();
  if (duration.numeric && duration.scale > 0) frames = platform::timeOnScale(duration, rate);
  auto decoder = std::make_unique<AVFDecoder>(std::move(asset), track, rate, channels, frames);
  if (!decoder->start(0)) return {nullptr, 2, kCannotDecode};
  return {std::move(decoder), 0, {}};
}

DecoderOpen openWithAVFoundation(std::string const& path, std::int32_t sampleRate) {
  return openAssetDecoder(platform::openFfmpegAsset(path), sampleRate);
}

DecoderOpen PlatformDecoder::open(std::string const& path, int sampleRate) {
  if (!opener_) return openWithAVFoundation(path, sampleRate);
  return openAssetDecoder(opener_(path), sampleRate);
}

std::unique_ptr<DecoderPort> makePlatformDecoder() {
  return std::make_unique<PlatformDecoder>();
}

}  // namespace tarnel::audio
