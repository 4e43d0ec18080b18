#include "audio/host/platform/ffmpeg_asset.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tarnel::audio::platform {
namespace {

// Start a seek this far before the asked time so that the decoder has warmed up (overlapping
// transforms) by the time it reaches it; the decoder above drops the frames before it.
constexpr double kPrerollSeconds = 0.1;

void quietLibraries() {
  static std::once_flag once;
  // The program's standard error carries its own lines only.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens a regular file through FFmpeg's file protocol only, so that a path cannot name another
// protocol ("http:", "concat:") and a playlist inside the file cannot reach the network.
FormatPtr openFormat(std::string const& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  quietLibraries();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* ctx = nullptr;
  std::string const url = "file:" + path;
  int const rc = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return nullptr;
  FormatPtr format(ctx);
  if (avformat_find_stream_info(ctx, nullptr) < 0) return nullptr;
  return format;
}

std::vector<int> audioStreams(AVFormatContext const* ctx) {
  std::vector<int> out;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) out.push_back(int(i));
  return out;
}

// Where the stream's timeline begins, in its time base.
std::int64_t streamOrigin(AVStream const* st) {
  return st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
}

class FfmpegBuffer final : public SampleBuffer {
 public:
  FfmpegBuffer(std::vector<float> samples, std::int64_t frames, MediaTime pts)
      : samples_(std::move(samples)), frames_(frames), pts_(pts) {}

  std::int64_t frames() const override { return frames_; }
  MediaTime presentationTime() const override { return pts_; }
  float const* data() const override { return samples_.data(); }
  std::size_t bytes() const override { return samples_.size() * sizeof(float); }

 private:
  std::vector<float> samples_;
  std::int64_t frames_;
  MediaTime pts_;
};

class FfmpegReader final : public AssetReader {
 public:
  FfmpegReader(std::string const& path, std::vector<int> const& streams, MediaTime end)
      : path_(path), streams_(streams), end_(end) {}
  ~FfmpegReader() override {
    av_channel_layout_uninit(&inLayout_);
    av_channel_layout_uninit(&frameLayout_);
  }
  FfmpegReader(FfmpegReader const&) = delete;
  FfmpegReader& operator=(FfmpegReader const&) = delete;

  void setStart(MediaTime start) override { start_ = start; }

  bool addOutput(std::size_t track, PcmFormat const& f) override {
    if (ctx_ || track >= streams_.size()) return false;
    if (f.bitDepth != 32 || !f.isFloat || f.nonInterleaved || f.bigEndian || f.rate <= 0 ||
        f.channels < 1 || f.channels > 64)
      return false;
    format_ = f;
    stream_ = streams_[track];
    ctx_ = openFormat(path_);
    if (!ctx_ || unsigned(stream_) >= ctx_->nb_streams) {
      ctx_.reset();
      return false;
    }
    AVStream* st = ctx_->streams[stream_];
    AVCodec const* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return false;
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), st->codecpar) < 0) return false;
    codec_->pkt_timebase = st->time_base;
    if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return false;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i)
      if (int(i) != stream_) ctx_->streams[i]->discard = AVDISCARD_ALL;
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    return packet_ && frame_;
  }

  bool startReading() override {
    if (!ctx_ || !codec_) {
      status_ = ReaderStatus::Failed;
      return false;
    }
    status_ = ReaderStatus::Reading;
    startFrame_ = start_.numeric ? timeOnScale(start_, format_.rate) : 0;
    endFrame_ = end_.numeric ? timeOnScale(end_, format_.rate) : -1;
    if (endFrame_ >= 0 && startFrame_ >= endFrame_) {
      status_ = ReaderStatus::Completed;  // nothing after the start
      return true;
    }
    // A fresh reader stands at the start of the file; it seeks only when the start is further
    // in than the pre-roll.
    double const seconds = double(startFrame_) / format_.rate - kPrerollSeconds;
    if (seconds > 0) {
      AVStream const* st = ctx_->streams[stream_];
      std::int64_t const ts =
          streamOrigin(st) +
          av_rescale_q(std::int64_t(seconds * 1e6), AVRational{1, 1000000}, st->time_base);
      // A file that cannot seek is read from its start; the frames before the target are
      // dropped on the way.
      if (avformat_seek_file(ctx_.get(), stream_, INT64_MIN, ts, ts, 0) < 0)
        av_seek_frame(ctx_.get(), stream_, streamOrigin(st), AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(codec_.get());
    }
    return true;
  }

  std::unique_ptr<SampleBuffer> nextBuffer() override {
    while (status_ == ReaderStatus::Reading) {
      if (!ready_.empty()) {
        auto out = std::move(ready_.front());
        ready_.pop_front();
        return out;
      }
      if (auto out = receive()) return out;
      if (status_ != ReaderStatus::Reading) break;
      if (drained_) {
        status_ = ReaderStatus::Completed;
        break;
      }
      feed();
    }
    return nullptr;
  }

  ReaderStatus status() const override { return status_; }

  void cancel() override {
    if (status_ == ReaderStatus::Reading) status_ = ReaderStatus::Unknown;
    ctx_.reset();
  }

 private:
  // Sends the next packet of the stream to the decoder, or the end-of-stream flush.
  void feed() {
    if (flushed_) {
      drained_ = true;
      return;
    }
    for (;;) {
      int const rc = av_read_frame(ctx_.get(), packet_.get());
      if (rc == AVERROR_EOF) {
        avcodec_send_packet(codec_.get(), nullptr);
        flushed_ = true;
        return;
      }
      if (rc < 0) {
        status_ = ReaderStatus::Failed;
        return;
      }
      bool const ours = packet_->stream_index == stream_;
      // A damaged packet is skipped, as players do; the timestamps keep the stream in place.
      if (ours) avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (ours) return;
    }
  }

  // The next resampled buffer from frames the decoder holds; null when it needs more input.
  std::unique_ptr<SampleBuffer> receive() {
    for (;;) {
      int const rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN)) return nullptr;
      if (rc == AVERROR_EOF) {
        // Everything decoded: what the resampler still holds ends the stream.
        auto out = resampleTail();
        drained_ = true;
        return out;
      }
      if (rc < 0) {
        status_ = ReaderStatus::Failed;
        return nullptr;
      }
      auto out = convert(frame_.get());
      av_frame_unref(frame_.get());
      if (status_ != ReaderStatus::Reading) return nullptr;
      if (out && !ready_.empty()) ready_.push_back(std::move(out));
      if (!ready_.empty()) {
        out = std::move(ready_.front());
        ready_.pop_front();
      }
      if (out) return out;
    }
  }

  bool sameInput(AVFrame const* f) const {
    return swr_ && f->format == inFormat_ && f->sample_rate == inRate_ &&
           av_channel_layout_compare(&f->ch_layout, &frameLayout_) == 0;
  }

  // (Re)builds the resampler for the frame's format and the channel map for the output.
  bool setUpResampler(AVFrame const* f) {
    swr_.reset();
    av_channel_layout_uninit(&inLayout_);
    av_channel_layout_uninit(&frameLayout_);
    // The frames' own layout is what later frames are compared with: a layout without channel
    // order (PCM in AIFF or WAV) stands for a default one here, and comparing frames with that
    // would rebuild the resampler, dropping what it holds, on every frame.
    if (av_channel_layout_copy(&frameLayout_, &f->ch_layout) < 0) return false;
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels < 1)
      av_channel_layout_default(&inLayout_, std::max(f->ch_layout.nb_channels, 1));
    else if (av_channel_layout_copy(&inLayout_, &f->ch_layout) < 0)
      return false;
    inFormat_ = f->format;
    inRate_ = f->sample_rate;

    AVChannelLayout out{};
    int const n = format_.channels;
    map_.clear();
    if (format_.layout == kLayout51) {
      // Surrounds as the file has them (side or back), so that they are not remixed.
      bool const back = inLayout_.order == AV_CHANNEL_ORDER_NATIVE &&
                        inLayout_.u.mask == AV_CH_LAYOUT_5POINT1_BACK;
      av_channel_layout_from_mask(&out, back ? AV_CH_LAYOUT_5POINT1_BACK : AV_CH_LAYOUT_5POINT1);
    } else if (format_.layout == kLayout71) {
      av_channel_layout_from_mask(&out, AV_CH_LAYOUT_7POINT1);  // L R C LFE Rls Rrs Ls Rs
      map_ = {0, 1, 2, 3, 6, 7, 4, 5};
    } else if (format_.layout == kLayoutNone) {
      av_channel_layout_default(&out, n);
    } else {
      // Discrete: the file's channels in their order, as many as asked.
      if (av_channel_layout_copy(&out, &inLayout_) < 0) return false;
      for (int c = 0; c < n; ++c) map_.push_back(c < out.nb_channels ? c : -1);
    }
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, format_.rate, &inLayout_,
                                 AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
    swrChannels_ = out.nb_channels;
    av_channel_layout_uninit(&out);
    swr_.reset(swr);
    if (rc < 0 || swr_init(swr) < 0) {
      swr_.reset();
      return false;
    }
    return true;
  }

  std::unique_ptr<SampleBuffer> convert(AVFrame const* f) {
    std::int64_t in = 0;
    bool const timedFrame = inputPosition(f, in);
    if (timed_ && timedFrame && f->sample_rate == inRate_ &&
        std::llabs(in - expectIn_) > std::max(f->sample_rate / 100, 1)) {
      // The file's timestamps jump (a gap or an overlap): end the run so far and place the
      // stream again, so the jump reaches the decoder above as it is in the file.
      if (auto tail = resampleTail()) ready_.push_back(std::move(tail));
      swr_.reset();
      timed_ = false;
    }
    if (!sameInput(f) && !setUpResampler(f)) {
      status_ = ReaderStatus::Failed;
      return nullptr;
    }
    expectIn_ = (timed_ || !timedFrame ? expectIn_ : in) + f->nb_samples;
    std::uint8_t const* const* planes = f->extended_data;
    int frames = f->nb_samples;
    if (!timed_ && !placeStream(f, timedFrame, in, planes_, frames)) return nullptr;
    if (!planes_.empty()) planes = planes_.data();
    int const bound = swr_get_out_samples(swr_.get(), frames);
    if (bound < 0) {
      status_ = ReaderStatus::Failed;
      return nullptr;
    }
    auto out = resample(const_cast<std::uint8_t const**>(planes), frames, bound);
    planes_.clear();
    return out;
  }

  // The frame's start in input samples from the stream's origin; false when it has no time.
  bool inputPosition(AVFrame const* f, std::int64_t& in) const {
    std::int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = f->pts;
    if (pts == AV_NOPTS_VALUE || f->sample_rate <= 0) return false;
    AVStream const* st = ctx_->streams[stream_];
    in = av_rescale_q_rnd(pts - streamOrigin(st), st->time_base, AVRational{1, f->sample_rate},
                          AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return true;
  }

  // The first frame after the start places the stream on the output timeline; later buffers
  // follow on without gaps. Input samples are skipped up to the first one that falls exactly on
  // an output sample, so the resampled frames sit on the same grid as those of a read from the
  // file's start. False while the whole frame is skipped (the next one places the stream).
  bool placeStream(AVFrame const* f, bool timedFrame, std::int64_t in,
                   std::vector<std::uint8_t const*>& planes, int& frames) {
    if (!timedFrame) {
      timed_ = true;  // no time at all: the stream goes on from where it stands
      return true;
    }
    std::int64_t const g = std::gcd(std::int64_t(f->sample_rate), std::int64_t(format_.rate));
    std::int64_t const step = f->sample_rate / g;
    std::int64_t skip = 0;
    if (step <= f->sample_rate / 10) skip = ((step - in % step) % step + step) % step;
    if (skip >= frames) return false;
    nextOut_ = (in + skip) / step * (format_.rate / g);
    timed_ = true;
    if (skip > 0) {
      bool const planar = av_sample_fmt_is_planar(AVSampleFormat(f->format)) != 0;
      int const bps = av_get_bytes_per_sample(AVSampleFormat(f->format));
      int const count = planar ? f->ch_layout.nb_channels : 1;
      int const stride = planar ? bps : bps * f->ch_layout.nb_channels;
      for (int i = 0; i < count; ++i) planes.push_back(f->extended_data[i] + skip * stride);
      frames -= int(skip);
    }
    return true;
  }

  std::unique_ptr<SampleBuffer> resampleTail() {
    if (!swr_) return nullptr;
    int const bound = swr_get_out_samples(swr_.get(), 0);
    if (bound <= 0) return nullptr;
    return resample(nullptr, 0, bound);
  }

  std::unique_ptr<SampleBuffer> resample(std::uint8_t const** in, int inFrames, int bound) {
    std::vector<float> mixed(std::size_t(std::max(bound, 1)) * std::size_t(swrChannels_));
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(mixed.data());
    int const got = swr_convert(swr_.get(), &dst, bound, in, inFrames);
    if (got < 0) {
      status_ = ReaderStatus::Failed;
      return nullptr;
    }
    std::int64_t const at = nextOut_;
    std::int64_t frames = got;
    nextOut_ += got;
    if (endFrame_ >= 0) frames = std::clamp<std::int64_t>(endFrame_ - at, 0, frames);
    // Buffers wholly before the start are of no use to anyone; the asset ends at its duration.
    if (frames <= 0 || at + frames <= startFrame_) return nullptr;
    std::size_t const n = std::size_t(format_.channels);
    std::vector<float> samples;
    if (map_.empty() && std::size_t(swrChannels_) == n) {
      mixed.resize(std::size_t(frames) * n);
      samples = std::move(mixed);
    } else {
      samples.assign(std::size_t(frames) * n, 0.0f);
      for (std::int64_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < n; ++c) {
          int const from = c < map_.size() ? map_[c] : int(c);
          if (from >= 0 && from < swrChannels_)
            samples[std::size_t(i) * n + c] =
                mixed[std::size_t(i) * std::size_t(swrChannels_) + std::size_t(from)];
        }
    }
    return std::make_unique<FfmpegBuffer>(std::move(samples), frames,
                                          MediaTime::at(at, format_.rate));
  }

  std::string path_;
  std::vector<int> streams_;
  MediaTime end_;
  int stream_ = -1;
  MediaTime start_ = MediaTime::at(0, 1);
  PcmFormat format_;
  FormatPtr ctx_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<SwrContext, SwrCloser> swr_;
  std::unique_ptr<AVPacket, PacketCloser> packet_;
  std::unique_ptr<AVFrame, FrameCloser> frame_;
  AVChannelLayout inLayout_{};     // the resampler's input layout
  AVChannelLayout frameLayout_{};  // the layout of the frames it was built for
  int inFormat_ = -1;
  int inRate_ = 0;
  int swrChannels_ = 0;
  std::deque<std::unique_ptr<SampleBuffer>> ready_;  // buffers made ahead, in order
  std::int64_t expectIn_ = 0;                // input sample where the next frame should start
  std::vector<std::uint8_t const*> planes_;  // a frame's planes past skipped samples
  std::vector<int> map_;  // output channel -> resampler channel (-1 silent); empty: identity
  ReaderStatus status_ = ReaderStatus::Unknown;
  std::int64_t startFrame_ = 0;
  std::int64_t endFrame_ = -1;
  std::int64_t nextOut_ = 0;
  bool timed_ = false;
  bool flushed_ = false;
  bool drained_ = false;
};

class FfmpegAsset final : public MediaAsset {
 public:
  FfmpegAsset(std::string path, std::vector<int> streams, std::vector<AssetTrack> tracks,
              MediaTime duration)
      : path_(std::move(path)),
        streams_(std::move(streams)),
        tracks_(std::move(tracks)),
        duration_(duration) {}

  bool readable() const override { return true; }
  std::vector<AssetTrack> audioTracks() const override { return tracks_; }
  MediaTime duration() const override { return duration_; }
  std::unique_ptr<AssetReader> makeReader() override {
    return std::make_unique<FfmpegReader>(path_, streams_, duration_);
  }

 private:
  std::string path_;
  std::vector<int> streams_;  // the audio streams, in file order
  std::vector<AssetTrack> tracks_;
  MediaTime duration_;
};

}  // namespace

std::unique_ptr<MediaAsset> openFfmpegAsset(std::string const& path) {
  FormatPtr ctx = openFormat(path);
  if (!ctx) return nullptr;
  std::vector<int> const streams = audioStreams(ctx.get());
  // Containers that mark tracks (ISO media's enabled flag) mark them as default; in one that
  // marks none, every track counts as enabled.
  bool const anyMarked = std::any_of(streams.begin(), streams.end(), [&](int i) {
    return (ctx->streams[i]->disposition & AV_DISPOSITION_DEFAULT) != 0;
  });
  std::vector<AssetTrack> tracks;
  for (int i : streams) {
    AVStream const* st = ctx->streams[i];
    AssetTrack t;
    t.enabled = !anyMarked || (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    t.channels = std::max(st->codecpar->ch_layout.nb_channels, 0);
    tracks.push_back(t);
  }
  // The asset's length: the longest audio stream's own duration (exact, in its time base), so
  // that the chosen track is never cut at a shorter one's end; else the container's.
  MediaTime duration = MediaTime::none();
  AVStream const* longest = nullptr;
  for (int i : streams) {
    AVStream const* st = ctx->streams[i];
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->time_base.num <= 0 ||
        st->time_base.den <= 0 || st->duration > INT64_MAX / st->time_base.num)
      continue;
    if (longest == nullptr ||
        av_compare_ts(st->duration, st->time_base, longest->duration, longest->time_base) > 0)
      longest = st;
  }
  if (longest != nullptr)
    duration = MediaTime::at(longest->duration * longest->time_base.num, longest->time_base.den);
  if (!duration.numeric && ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
    duration = MediaTime::at(ctx->duration, AV_TIME_BASE);
  return std::make_unique<FfmpegAsset>(path, streams, std::move(tracks), duration);
}

}  // namespace tarnel::audio::platform
