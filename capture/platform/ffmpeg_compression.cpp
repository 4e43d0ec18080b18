/*
 * Encodes queued pixel buffers with libavcodec on one worker thread per session and reports the
 * results through the output callback. encodeFrame puts a Job in jobs_ under mutex_; run takes it
 * out, and process converts and encodes it without the lock. deliver splits each packet into NAL
 * units, keeps parameter sets aside for the format description and calls back. The caller's
 * pointer moves from the Job to inFlight_ and returns with the packet of the same pts, or with an
 * error status. Settings must come before open, which also starts the worker.
 */
#include "capture/platform/ffmpeg_compression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/platform/nal_units.h"

namespace tarnel {

int32_t FormatDescription::parameterSetAt(size_t index, std::vector<uint8_t>& out) const {
  if (index >= parameterSets.size()) return kFormatDescriptionOutOfRange;
  out = parameterSets[index];
  return 0;
}

namespace {

// Frames the output thread may fall behind before encodeFrame waits.
constexpr size_t kMaxQueuedFrames = 2;

// pts is already in the encoder's time base. ref is the caller's opaque pointer, handed back
// through callback_ and not freed here.
struct Job {
  PixelBufferRef buffer;
  int64_t pts;
  bool forceKey;
  void* ref;
};

// The public methods run on the caller's side; run, process, convert and deliver run on the
// worker. mutex_ guards jobs_ and stop_. The codec objects need no lock, because open sets them up
// before the worker starts and freeCodec releases them after it is joined or when it never
// started.
class FfmpegSession : public CompressionSession {
 public:
  FfmpegSession(int32_t width, int32_t height, VideoCodec codec, const AVCodec* encoder,
                CompressionOutputCallback callback, void* outputRef,
                std::shared_ptr<CompressionFaults> faults, int threads)
      : width_(width),
        height_(height),
        codec_(codec),
        encoder_(encoder),
        callback_(callback),
        outputRef_(outputRef),
        faults_(std::move(faults)),
        threads_(threads) {}

  // invalidate has to come first: it joins the worker, which uses the objects that freeCodec
  // releases.
  ~FfmpegSession() override {
    invalidate();
    freeCodec();
  }

  int32_t setRealTime(bool on) override {
    return setting([&] { realTime_ = on; });
  }
  int32_t setAllowFrameReordering(bool on) override {
    return setting([&] { allowReordering_ = on; });
  }
  int32_t setProfileLevel(ProfileLevel level) override {
    if (codec_ != VideoCodec::h264) return kCompressionParameterError;
    return setting([&] { profile_ = level; });
  }
  int32_t setMaxKeyFrameInterval(int32_t frames) override {
    if (frames < 0) return kCompressionParameterError;
    return setting([&] { keyInterval_ = frames; });
  }
  int32_t setAverageBitRate(int32_t bits) override {
    if (bits < 0) return kCompressionParameterError;
    return setting([&] { bitRate_ = bits; });
  }
  int32_t setExpectedFrameRate(int32_t fps) override {
    if (fps <= 0) return kCompressionParameterError;
    return setting([&] { frameRate_ = fps; });
  }

  int32_t prepareToEncodeFrames() override {
    if (invalidated_) return kCompressionInvalidSession;
    if (ctx_) return 0;
    return open();
  }

  int32_t encodeFrame(const PixelBufferRef& buffer, int64_t ptsValue, int32_t ptsTimescale, int64_t,
                      int32_t, bool forceKeyFrame, void* sourceFrameRef) override {
    // Each error return in this method comes before push_back, so a non-zero status tells the
    // caller that it still owns sourceFrameRef and will get no callback for it.
    if (invalidated_) return kCompressionInvalidSession;
    if (!buffer || ptsTimescale <= 0) return kCompressionParameterError;
    if (const int32_t injected = faults_->encodeStatus.load(); injected != 0) return injected;
    if (!ctx_) {
      if (const int32_t status = open(); status != 0) return status;
    }
    // VtHardwareEncoder sets the expected rate equal to ptsTimescale, so value 90 at timescale 60
    // stays tick 90; in a session at rate 30 it would become 45. The result is later the key in
    // inFlight_.
    const int64_t pts = av_rescale_q(ptsValue, AVRational{1, ptsTimescale}, ctx_->time_base);
    std::unique_lock<std::mutex> lock(mutex_);
    // The job being encoded has already left jobs_, so two can wait behind it before the caller
    // blocks. stop_ is part of the condition so that a waiting caller is released at shutdown.
    drained_.wait(lock, [this] { return stop_ || jobs_.size() < kMaxQueuedFrames; });
    if (stop_) return kCompressionInvalidSession;
    jobs_.push_back(Job{buffer, pts, forceKeyFrame, sourceFrameRef});
    wake_.notify_one();
    return 0;
  }

  // A second call, such as the destructor's after an explicit one, finds no joinable worker and
  // empty lists, and reports nothing twice.
  void invalidate() override {
    invalidated_ = true;
    {
      // Setting stop_ under the lock keeps a waiter from testing it just before the change and
      // then missing the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    drained_.notify_all();
    if (worker_.joinable()) worker_.join();
    // With the worker joined, both lists can be emptied without the lock. These callbacks run on
    // the thread that called invalidate. The encoder is not flushed, so frames it still holds are
    // reported as errors too.
    for (Job& job : jobs_) callback_(outputRef_, job.ref, kCompressionInvalidSession, 0, nullptr);
    jobs_.clear();
    for (auto& [pts, ref] : inFlight_) {
      callback_(outputRef_, ref, kCompressionInvalidSession, 0, nullptr);
    }
    inFlight_.clear();
  }

 private:
  template <typename F>
  int32_t setting(F&& apply) {
    if (invalidated_) return kCompressionInvalidSession;
    if (ctx_) return kCompressionParameterError;  // fixed once the encoder is open
    apply();
    return 0;
  }

  // Applies the settings collected so far and starts the worker last, once everything it uses
  // exists. A failure frees the partial state and leaves ctx_ null, so a later encodeFrame can try
  // again.
  int32_t open() {
    ctx_ = avcodec_alloc_context3(encoder_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) {
      freeCodec();
      return kCompressionParameterError;
    }
    ctx_->width = width_;
    ctx_->height = height_;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, frameRate_};
    ctx_->framerate = AVRational{frameRate_, 1};
    ctx_->bit_rate = bitRate_ > 0 ? bitRate_ : 0;
    // An interval of 0 means ten seconds' worth of frames, 300 at the default rate of 30.
    ctx_->gop_size = keyInterval_ > 0 ? keyInterval_ : 10 * frameRate_;
    ctx_->max_b_frames = allowReordering_ ? 2 : 0;
    ctx_->thread_count = threads_;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "forced-idr", "1", 0);
    if (codec_ == VideoCodec::h264) {
      av_dict_set(&options, "preset", realTime_ ? "superfast" : "medium", 0);
      // Switches off lookahead and B-frames, which would hold a frame back until later ones
      // arrive.
      if (realTime_) av_dict_set(&options, "tune", "zerolatency", 0);
      if (profile_) av_dict_set(&options, "profile", "high", 0);
    } else {
      av_dict_set(&options, "preset", realTime_ ? "ultrafast" : "medium", 0);
      if (realTime_) av_dict_set(&options, "tune", "zerolatency", 0);
      std::string params = "log-level=none";  // x265 writes to stderr on its own
      if (!allowReordering_) params += ":bframes=0";
      if (realTime_) params += ":frame-threads=1";  // frame threads hold output back
      av_dict_set(&options, "x265-params", params.c_str(), 0);
    }
    const int result = avcodec_open2(ctx_, encoder_, &options);
    // avcodec_open2 leaves the entries it did not recognise in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (result < 0) {
      freeCodec();
      return kCompressionEncoderNotFound;
    }
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width_;
    frame_->height = height_;
    if (av_frame_get_buffer(frame_, 0) < 0) {
      freeCodec();
      return kCompressionParameterError;
    }
    worker_ = std::thread([this] { run(); });
    return 0;
  }

  // Also serves a half-built session, since each of these calls accepts null. Only sws_ has to be
  // cleared by hand; the other three calls reset the pointer themselves.
  void freeCodec() {
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  // The lock is released only around process, so frames can be queued during an encode. stop_ is
  // tested before a job is taken, which leaves waiting jobs in the queue for invalidate to report.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      drained_.notify_all();
      process(job);
      lock.lock();
    }
  }

  // Copies the buffer into the encoder's frame: cropped when it is at least the session's size,
  // scaled otherwise.
  bool convert(const PixelBuffer& buffer) {
    const bool bgra = buffer.format() == PixelFormat::bgra32;
    const int srcW =
        buffer.width() >= width_ && buffer.height() >= height_ ? width_ : buffer.width();
    const int srcH = srcW == width_ ? height_ : buffer.height();
    // Keeps the existing context while sizes and format stay the same and replaces it when they
    // change.
    sws_ =
        sws_getCachedContext(sws_, srcW, srcH, bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12, width_,
                             height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The encoder may still hold the picture sent last; frame_ then gets a new buffer instead of
    // overwriting that one.
    if (!sws_ || av_frame_make_writable(frame_) < 0) return false;
    // BGRA is a single packed plane; NV12 has luma in plane 0 and interleaved chroma in plane 1.
    const uint8_t* src[4] = {buffer.plane(0), bgra ? nullptr : buffer.plane(1), nullptr, nullptr};
    const int strides[4] = {static_cast<int>(buffer.bytesPerRow(0)),
                            bgra ? 0 : static_cast<int>(buffer.bytesPerRow(1)), 0, 0};
    return sws_scale(sws_, src, strides, 0, srcH, frame_->data, frame_->linesize) == height_;
  }

  // Encodes one job and delivers the packets that are ready, which may be none or may belong to
  // earlier frames.
  void process(Job& job) {
    if (!convert(*job.buffer)) {
      callback_(outputRef_, job.ref, kCompressionEncodeFailed, 0, nullptr);
      return;
    }
    // The pixels have been copied, so the captured buffer is let go before the slow part.
    job.buffer.reset();
    frame_->pts = job.pts;
    frame_->pict_type = job.forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Registered before sending, because the loop below may already deliver this frame. A failed
    // send removes the entry again, or invalidate would report the pointer a second time.
    inFlight_[job.pts] = job.ref;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
      inFlight_.erase(job.pts);
      callback_(outputRef_, job.ref, kCompressionEncodeFailed, 0, nullptr);
      return;
    }
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      deliver(*packet_);
      av_packet_unref(packet_);
    }
  }

  // In H.264, 7 is the SPS and 8 the PPS; in HEVC, 32 to 34 are VPS, SPS and PPS.
  bool isParameterSet(int type) const {
    return codec_ == VideoCodec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
  }
  bool isDelimiter(int type) const { return codec_ == VideoCodec::h264 ? type == 9 : type == 35; }

  void deliver(const AVPacket& packet) {
    void* ref = nullptr;
    // A packet with an unknown pts goes out with a null ref, which
    // VtHardwareEncoder::outputCallback accepts.
    if (auto it = inFlight_.find(packet.pts); it != inFlight_.end()) {
      ref = it->second;
      inFlight_.erase(it);
    }
    EncodedSample sample;
    sample.data.emplace();
    bool setsChanged = false;
    for (std::vector<uint8_t>& nal : splitAnnexB(packet.data, static_cast<size_t>(packet.size))) {
      const int type = codec_ == VideoCodec::h264 ? h264NalType(nal) : hevcNalType(nal);
      if (isParameterSet(type)) {
        // The slot is the distance from the first type: H.264 type 8 goes to slot 1, HEVC type 34
        // to slot 2.
        const size_t slot = codec_ == VideoCodec::h264 ? static_cast<size_t>(type - 7)
                                                       : static_cast<size_t>(type - 32);
        // Sets repeated with the same bytes change nothing, so samples go on sharing one
        // description.
        if (sets_[slot] != nal) {
          sets_[slot] = std::move(nal);
          setsChanged = true;
        }
      } else if (!isDelimiter(type)) {
        appendLengthPrefixed(*sample.data, nal);
      }
    }
    // A new object replaces the old one, which earlier samples may still share.
    if (setsChanged || !description_) description_ = describe();
    const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    sample.attachments.emplace();
    sample.attachments->push_back(SampleAttachment{key ? std::nullopt : std::optional<bool>(true)});
    sample.formatDescription = description_;
    // With this fault, handleOutput finds no sets and must wait for a later key frame before
    // sending its configuration.
    if (key && faults_->keyFramesWithoutParameterSets.load() > 0) {
      faults_->keyFramesWithoutParameterSets.fetch_sub(1);
      auto bare = std::make_shared<FormatDescription>();
      bare->codec = codec_;
      sample.formatDescription = bare;
    }
    // sample lives on this stack frame, so the callback has to copy whatever it keeps.
    callback_(outputRef_, ref, faults_->outputStatus.load(), 0, &sample);
  }

  // While a set is missing the list stays empty rather than partial, so parameterSetAt reports out
  // of range.
  std::shared_ptr<const FormatDescription> describe() const {
    auto d = std::make_shared<FormatDescription>();
    d->codec = codec_;
    if (codec_ == VideoCodec::h264) {
      if (!sets_[0].empty() && !sets_[1].empty()) d->parameterSets = {sets_[0], sets_[1]};
      return d;
    }
    if (sets_[0].empty() || sets_[1].empty() || sets_[2].empty()) return d;
    d->parameterSets = {sets_[0], sets_[1], sets_[2]};
    std::vector<uint8_t> hvcc = buildHvcC(sets_[0], sets_[1], sets_[2]);
    // Without a record extensionAtoms stays unset, which handleOutput treats as no configuration
    // yet.
    if (!hvcc.empty())
      d->extensionAtoms = std::map<std::string, std::vector<uint8_t>>{{"hvcC", hvcc}};
    return d;
  }

  const int32_t width_;
  const int32_t height_;
  const VideoCodec codec_;
  const AVCodec* const encoder_;
  const CompressionOutputCallback callback_;
  void* const outputRef_;
  const std::shared_ptr<CompressionFaults> faults_;
  const int threads_;

  bool realTime_ = false;
  bool allowReordering_ = true;
  std::optional<ProfileLevel> profile_;
  int32_t keyInterval_ = 0;
  int32_t bitRate_ = 0;
  int32_t frameRate_ = 30;
  // Used on the caller's side only, hence without the lock; the worker watches stop_ instead.
  bool invalidated_ = false;

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread worker_;

  // Output thread only.
  std::map<int64_t, void*> inFlight_;
  std::vector<uint8_t> sets_[3];
  std::shared_ptr<const FormatDescription> description_;
};

}  // namespace

// Sessions share faults_, so a change made through faults() reaches those already running. The log
// level is process-wide, so setting it once covers later instances.
FfmpegCompression::FfmpegCompression(int threads)
    : faults_(std::make_shared<CompressionFaults>()), threads_(threads) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });  // stderr is not ours to use
}

int32_t FfmpegCompression::createSession(int32_t width, int32_t height, VideoCodec codec, bool,
                                         CompressionOutputCallback callback, void* outputRef,
                                         std::unique_ptr<CompressionSession>& session) {
  if (const int32_t injected = faults_->createStatus.load(); injected != 0) return injected;
  // 4:2:0 chroma has half the width and height, so both must be even; 1921 x 1080 is refused.
  if (width < 2 || height < 2 || (width & 1) || (height & 1) || !callback) {
    return kCompressionParameterError;
  }
  const AVCodec* encoder =
      avcodec_find_encoder_by_name(codec == VideoCodec::h264 ? "libx264" : "libx265");
  if (!encoder) return kCompressionEncoderNotFound;
  // No encoder is opened yet; that waits for prepareToEncodeFrames or the first encodeFrame, after
  // the settings.
  session = std::make_unique<FfmpegSession>(width, height, codec, encoder, callback, outputRef,
                                            faults_, threads_);
  return 0;
}

}  // namespace tarnel

#if defined(__SANITIZE_ADDRESS__)
// libx265 (3.5) does not free its frame filter buffers when an encoder closes; the leak is
// inside the library and bounded by one encoder's worth per HEVC session.
// Standard error belongs to the program's one line, so the suppression is not reported either.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by name and ignores leaks whose allocation stack matches the
  // pattern.
  return "leak:libx265.so\n";
}
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
