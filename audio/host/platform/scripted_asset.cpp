/*
 * Plays a script back as a media asset: the asset makes readers, a reader walks the script's
 * buffer list from a chosen start, and each buffer builds its samples from frame codes. A reader
 * needs a successful addOutput before startReading, and setStart counts only if it comes before
 * startReading too; nextBuffer then runs until it returns null, when status tells completion from
 * failure. The asset and its readers write to one shared log.
 */
#include "audio/host/platform/scripted_asset.h"

#include <algorithm>
#include <utility>

namespace tarnel::audio::platform {
namespace {

// a <= b for two numeric times.
bool notAfter(MediaTime a, MediaTime b) {
  // Cross-multiplied in 128 bits so that no division rounds: 1/2 against 2/3 compares 1 * 3 with 2
  // * 2. Holds for positive scales.
  return __int128(a.value) * b.scale <= __int128(b.value) * a.scale;
}

class ScriptedSampleBuffer final : public SampleBuffer {
 public:
  ScriptedSampleBuffer(ScriptedBuffer const& b, int channels) : b_(b) {
    if (b.noData) return;
    // A short buffer of 4 frames holds 3; one of 0 frames would give -1 and is clamped to 0.
    std::int64_t const held = std::max<std::int64_t>(b.shortData ? b.frames - 1 : b.frames, 0);
    samples_.reserve(std::size_t(held) * std::size_t(channels));
    for (std::int64_t i = 0; i < held; ++i)
      for (int c = 0; c < channels; ++c) samples_.push_back(scriptedSample(b.firstCode + i, c));
  }

  // The scripted count, even when the data is short or absent; only bytes() shows what is really
  // held.
  std::int64_t frames() const override { return b_.frames; }
  MediaTime presentationTime() const override { return b_.pts; }
  float const* data() const override { return b_.noData ? nullptr : samples_.data(); }
  std::size_t bytes() const override { return samples_.size() * sizeof(float); }

 private:
  ScriptedBuffer b_;
  std::vector<float> samples_;
};

class ScriptedReader final : public AssetReader {
 public:
  ScriptedReader(AssetScript const& script, std::shared_ptr<AssetLog> log)
      : script_(script), log_(std::move(log)) {}

  void setStart(MediaTime start) override {
    start_ = start;
    log_->starts.push_back(start);
  }
  bool addOutput(std::size_t track, PcmFormat const& format) override {
    // Logged before the checks, so refused requests appear in the log too.
    log_->tracks.push_back(track);
    log_->formats.push_back(format);
    if (script_.refusesOutput || track >= script_.tracks.size()) return false;
    channels_ = format.channels;
    return true;
  }
  bool startReading() override {
    // channels_ stays 0 until an addOutput succeeds, so starting without an output fails.
    if (script_.startFails || channels_ == 0) {
      status_ = ReaderStatus::Failed;
      return false;
    }
    status_ = ReaderStatus::Reading;
    // Like a real reader, begin with the last timed buffer that starts at or before the start.
    next_ = 0;
    if (start_.numeric)
      for (std::size_t i = 0; i < script_.buffers.size(); ++i)
        if (script_.buffers[i].pts.numeric && notAfter(script_.buffers[i].pts, start_)) next_ = i;
    return true;
  }
  std::unique_ptr<SampleBuffer> nextBuffer() override {
    if (status_ != ReaderStatus::Reading) return nullptr;
    if (next_ >= script_.buffers.size()) {
      // The status changes on the call after the last buffer, not when that buffer is handed out.
      status_ = script_.failsAtEnd ? ReaderStatus::Failed : ReaderStatus::Completed;
      return nullptr;
    }
    return std::make_unique<ScriptedSampleBuffer>(script_.buffers[next_++], channels_);
  }
  ReaderStatus status() const override { return status_; }
  void cancel() override {
    ++log_->cancels;
    // Completed and Failed survive a cancel.
    if (status_ == ReaderStatus::Reading) status_ = ReaderStatus::Unknown;
  }

 private:
  // Refers to the asset's own script, so the asset must outlive its readers.
  AssetScript const& script_;
  std::shared_ptr<AssetLog> log_;
  MediaTime start_ = MediaTime::at(0, 1);
  int channels_ = 0;
  std::size_t next_ = 0;
  ReaderStatus status_ = ReaderStatus::Unknown;
};

class ScriptedAsset final : public MediaAsset {
 public:
  ScriptedAsset(AssetScript script, std::shared_ptr<AssetLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}

  bool readable() const override { return script_.readable; }
  std::vector<AssetTrack> audioTracks() const override { return script_.tracks; }
  MediaTime duration() const override { return script_.duration; }
  std::unique_ptr<AssetReader> makeReader() override {
    // The count lives in the log, so assets given the same log share it. A limit of 2 refuses the
    // third reader; 0 refuses the first.
    if (script_.readersBeforeFailure >= 0 && log_->readersMade >= script_.readersBeforeFailure)
      return nullptr;
    ++log_->readersMade;
    return std::make_unique<ScriptedReader>(script_, log_);
  }

 private:
  AssetScript script_;
  std::shared_ptr<AssetLog> log_;
};

}  // namespace

std::unique_ptr<MediaAsset> makeScriptedAsset(AssetScript script, std::shared_ptr<AssetLog> log) {
  if (!script.opens) return nullptr;
  if (!log) log = std::make_shared<AssetLog>();
  return std::make_unique<ScriptedAsset>(std::move(script), std::move(log));
}

std::vector<ScriptedBuffer> contiguousBuffers(std::int64_t first, std::int64_t count,
                                              std::int64_t size, std::int32_t scale) {
  std::vector<ScriptedBuffer> out;
  for (std::int64_t at = first; at < first + count; at += size) {
    ScriptedBuffer b;
    b.pts = MediaTime::at(at, scale);
    // The last buffer takes what is left: count 10 with size 4 gives 4, 4 and 2 frames. The size
    // must be positive for the loop to advance.
    b.frames = std::min(size, first + count - at);
    b.firstCode = at;
    out.push_back(b);
  }
  return out;
}

}  // namespace tarnel::audio::platform
