#include "audio/engine/media/media_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tarnel::audio {

MediaWorker::Feeder::Feeder(std::shared_ptr<MediaPlayer> p, Player s)
    : player(std::move(p)), settings(std::move(s)) {}

MediaWorker::Feeder::~Feeder() {
  if (resampler != nullptr) src_delete(resampler);
}

MediaWorker::MediaWorker(DecoderPort* decoders, MediaFetchPort* fetch, Config config)
    : decoders_(decoders), fetch_(fetch), config_(config) {
  if (config_.threaded) thread_ = std::thread([this] { run(); });
}

MediaWorker::~MediaWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  problems_.clear();
  feeders_.clear();
}

void MediaWorker::setPlayers(std::vector<Entry> entries) {
  std::vector<std::shared_ptr<Feeder>> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Feeder>> next;
    next.reserve(entries.size());
    auto samePlayer = [](Entry const& e) {
      return [&e](std::shared_ptr<Feeder> const& f) { return f && f->player == e.player; };
    };
    for (Entry& e : entries) {
      if (!e.player) continue;
      // One feeder per player: two would both write its window.
      if (std::any_of(next.begin(), next.end(), samePlayer(e))) continue;
      auto same = std::find_if(feeders_.begin(), feeders_.end(), samePlayer(e));
      if (same != feeders_.end())
        next.push_back(*same);
      else
        next.push_back(std::make_shared<Feeder>(std::move(e.player), std::move(e.settings)));
    }
    old = std::exchange(feeders_, std::move(next));
  }
  wake_.notify_all();
  // `old` is released here, outside the lock; feeders the thread still works on live on
  // through its copy.
}

std::vector<Problem> MediaWorker::takeProblems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(problems_, {});
}

void MediaWorker::run() {
  std::vector<std::shared_ptr<Feeder>> work;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      work = feeders_;
    }
    bool any = false;
    for (auto& f : work) any = service(*f) || any;
    work.clear();
    if (any) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    // Only stop ends the idle wait early: new players are picked up on the next 4 ms tick.
    wake_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(4),
                     [this] { return stop_; });
  }
}

bool MediaWorker::runPass() {
  std::vector<std::shared_ptr<Feeder>> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work = feeders_;
  }
  bool any = false;
  for (auto& f : work) any = service(*f) || any;
  return any;
}

void MediaWorker::problem(Feeder& f, ProblemCode code, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(Problem{"players[" + f.player->id() + "].file", code, std::move(message)});
}

// Opens the media and gives the player its window. True when the attempt ended (opened,
// failed or silent); false while a download is pending.
bool MediaWorker::open(Feeder& f, DecodeWindow*& window) {
  auto fail = [&](ProblemCode code, std::string message) {
    problem(f, code, std::move(message));
    f.player->markFailed();
    f.done = true;
    return true;
  };
  std::string path = f.settings.file;
  if (f.settings.remote) {
    if (fetch_ == nullptr)
      return fail(ProblemCode::feature_unavailable,
                  "This engine cannot fetch remote files; the player is silent.");
    FetchResult fetched = fetch_->fetch(f.settings.file);
    if (fetched.state == FetchResult::kPending) return false;
    if (fetched.state != FetchResult::kReady)
      return fail(ProblemCode::missing_file, fetched.message.empty()
                                                 ? "The file could not be downloaded."
                                                 : std::move(fetched.message));
    path = std::move(fetched.path);
  }
  if (decoders_ == nullptr)
    return fail(ProblemCode::feature_unavailable,
                "This engine has no decoders; the player is silent.");

  DecoderOpen opened = decoders_->open(path, config_.sampleRate);
  if (!opened.decoder) {
    f.done = true;
    if (opened.code == 3) {
      f.player->markSilent();
      return true;
    }
    std::string message =
        opened.message.empty() ? "The file's audio cannot be decoded." : std::move(opened.message);
    return fail(opened.code == 1 ? ProblemCode::missing_file : ProblemCode::unsupported_audio,
                std::move(message));
  }
  f.decoder = std::move(opened.decoder);
  DecoderFormat const format = f.decoder->format();
  if (format.channels <= 0 || format.sampleRate <= 0)
    return fail(ProblemCode::unsupported_audio, "The file's audio format is not usable.");
  f.fileRate = format.sampleRate;
  f.decoderChannels = format.channels;
  f.channels = std::min(format.channels, kMaxChannels);
  f.totalFrames = format.frames < 0 ? -1 : format.frames;
  // A player that already has a window (from an earlier feeder) keeps it: the block thread may
  // be reading it.
  window = f.player->window();
  if (window != nullptr) f.channels = window->channels;

  if (f.resampler != nullptr) {
    src_delete(f.resampler);
    f.resampler = nullptr;
  }
  f.ratio = 1.0;
  if (f.fileRate != config_.sampleRate) {
    double const ratio = double(config_.sampleRate) / double(f.fileRate);
    // The converter runs ratios up to 256 either way; beyond that (a header that says 1 Hz)
    // the output buffer alone would be 48000 x 8192 frames.
    int error = 0;
    if (src_is_valid_ratio(ratio))
      f.resampler = src_new(SRC_SINC_MEDIUM_QUALITY, f.channels, &error);
    if (f.resampler == nullptr)
      return fail(ProblemCode::unsupported_audio, "The file's sample rate cannot be converted.");
    f.ratio = ratio;
  }
  // The decode buffer holds every channel the decoder delivers; only the kept ones go on.
  f.decodeBuffer.assign(
      std::size_t(kReadFrames) * std::size_t(std::max(f.decoderChannels, f.channels)), 0.0f);
  f.resampleBuffer.assign(std::size_t(int(f.ratio * 8192) + 256) * std::size_t(f.channels), 0.0f);
  f.staged.clear();
  f.stagedFrames = f.stagedOffset = 0;

  if (window == nullptr) {
    double const durationMs =
        f.totalFrames < 0 ? -1.0 : double(f.totalFrames) / f.fileRate * 1000.0;
    auto made = std::make_unique<DecodeWindow>(
        f.channels, std::int64_t(config_.windowMs / 1000.0 * config_.sampleRate),
        f.player->startFrame());
    window = made.get();
    f.player->attachWindow(std::move(made), durationMs);
    changed_.store(true, std::memory_order_release);
  } else {
    window->workerGeneration = 0;  // serve the player's current request afresh
  }
  return true;
}

void MediaWorker::startRequest(Feeder& f, DecodeWindow& w) {
  w.workerGeneration = w.requestGeneration.load(std::memory_order_acquire);
  std::int64_t const start = w.requestStart.load(std::memory_order_acquire);
  w.publishPending = true;
  w.ringLow = w.writeEnd = start;
  w.eofFrame = DecodeWindow::kUnknownEnd;
  f.stagedFrames = f.stagedOffset = f.skipFrames = 0;
  f.inputEnded = f.drained = false;
  std::int64_t target = start;
  if (f.resampler != nullptr) {
    src_reset(f.resampler);
    // Start 64 source frames early so that the converter has settled at the wanted frame.
    std::int64_t src = std::int64_t(std::floor(double(start) / f.ratio));
    src = src < 65 ? 0 : src - 64;
    f.skipFrames = std::max<std::int64_t>(0, start - std::llround(double(src) * f.ratio));
    target = src;
  }
  if (f.totalFrames < 0 || target < f.totalFrames) {
    if (!f.decoder->seek(target)) f.inputEnded = f.drained = true;
  } else {
    f.inputEnded = f.drained = true;
  }
}

void MediaWorker::publishEnd(DecodeWindow& w) {
  w.eofFrame = w.writeEnd;
  w.endFrame.store(w.writeEnd, std::memory_order_release);
  w.validEnd.store(w.writeEnd, std::memory_order_release);
  if (w.publishPending) {
    w.readyGeneration.store(w.workerGeneration, std::memory_order_release);
    w.publishPending = false;
  }
}

// Reads one chunk, converts it and stages what is left after the skip. False when the input
// was already over (nothing staged).
bool MediaWorker::decodeMore(Feeder& f) {
  int const ch = f.channels;
  int n = 0;
  if (!f.inputEnded) {
    // A decoder that answers with more frames than asked must not run past the buffer.
    n = std::min(f.decoder->read(f.decodeBuffer.data(), kReadFrames), kReadFrames);
    if (n < 0)
      problem(f, ProblemCode::unsupported_audio, "Decoding stopped part way through the file.");
    if (n <= 0) {
      n = 0;
      f.inputEnded = true;
    }
  }
  // Keep the first `ch` channels of each frame (or pad with silence), in place.
  int const dch = f.decoderChannels;
  float* d = f.decodeBuffer.data();
  if (dch > ch) {
    for (int i = 0; i < n; ++i)
      std::memmove(d + std::size_t(i) * ch, d + std::size_t(i) * dch, sizeof(float) * ch);
  } else if (dch < ch) {
    for (int i = n - 1; i >= 0; --i) {
      for (int c = ch - 1; c >= dch; --c) d[std::size_t(i) * ch + c] = 0.0f;
      for (int c = dch - 1; c >= 0; --c) d[std::size_t(i) * ch + c] = d[std::size_t(i) * dch + c];
    }
  }

  float const* output = d;
  std::int64_t produced = n;
  if (f.resampler != nullptr) {
    long const outCapacity = long(f.resampleBuffer.size() / std::size_t(ch));
    long used = 0;
    produced = 0;
    for (int call = 0; call < 8; ++call) {
      SRC_DATA data{};
      data.data_in = d + std::size_t(used) * ch;
      data.input_frames = n - used;
      data.data_out = f.resampleBuffer.data() + std::size_t(produced) * ch;
      data.output_frames = outCapacity - long(produced);
      data.end_of_input = f.inputEnded ? 1 : 0;
      data.src_ratio = f.ratio;
      if (src_process(f.resampler, &data) != 0) {
        f.inputEnded = f.drained = true;
        break;
      }
      used += data.input_frames_used;
      produced += data.output_frames_gen;
      if (f.inputEnded && data.output_frames_gen == 0) {
        f.drained = true;
        break;
      }
      if (used >= n && !f.inputEnded) break;
      if (produced >= outCapacity) break;
    }
    output = f.resampleBuffer.data();
  } else if (f.inputEnded) {
    f.drained = true;
  }

  std::int64_t const skip = std::min(f.skipFrames, produced);
  f.skipFrames -= skip;
  std::int64_t const keep = produced - skip;
  if (f.staged.size() < std::size_t(keep) * ch) f.staged.resize(std::size_t(keep) * ch);
  if (keep > 0)
    std::memcpy(f.staged.data(), output + std::size_t(skip) * ch, sizeof(float) * keep * ch);
  f.stagedFrames = keep;
  f.stagedOffset = 0;
  return true;
}

bool MediaWorker::service(Feeder& f) {
  if (f.done) return false;
  bool work = false;
  DecodeWindow* w = f.player->window();
  if (!f.decoder) {
    if (!open(f, w)) return false;
    work = true;
    if (f.done || w == nullptr) return true;
  }

  if (w->requestGeneration.load(std::memory_order_acquire) != w->workerGeneration) {
    startRequest(f, *w);
    work = true;
  }

  std::int64_t const capacity = w->capacity();
  std::int64_t const ahead = std::int64_t(config_.sampleRate * config_.decodeAheadMs / 1000.0);
  int const ch = f.channels;
  for (int step = 0; step < kStepsPerPass; ++step) {
    std::int64_t const consumed = w->consumed.load(std::memory_order_acquire);
    std::int64_t const released = std::max(consumed, w->ringLow);
    std::int64_t const low = w->publishPending ? w->ringLow : released;
    if (w->writeEnd - low > w->mask) break;
    if (!w->publishPending && w->writeEnd - released >= ahead) break;

    if (f.stagedFrames == 0) {
      if (f.inputEnded && f.drained) {
        // Publishing the same end again is no work: an ended file must not keep the thread busy.
        bool const news = w->publishPending || w->eofFrame != w->writeEnd;
        publishEnd(*w);
        work = work || news;
        break;
      }
      decodeMore(f);
      work = true;
      continue;
    }

    std::int64_t const room = w->publishPending
                                  ? w->ringLow + capacity - w->writeEnd
                                  : std::max<std::int64_t>(0, released + capacity - w->writeEnd);
    std::int64_t h = std::min(room, f.stagedFrames);
    float const* src = f.staged.data() + std::size_t(f.stagedOffset) * ch;
    for (std::int64_t left = h; left > 0;) {
      std::int64_t const slot = w->writeEnd & w->mask;
      std::int64_t const run = std::min(left, capacity - slot);
      std::memcpy(w->frame(w->writeEnd), src, sizeof(float) * std::size_t(run * ch));
      src += run * ch;
      w->writeEnd += run;
      left -= run;
    }
    w->ringLow = std::max(w->ringLow, w->writeEnd - capacity);
    f.stagedOffset += h;
    f.stagedFrames -= h;
    w->endFrame.store(w->eofFrame, std::memory_order_release);
    w->validEnd.store(w->writeEnd, std::memory_order_release);
    if (w->publishPending) {
      w->readyGeneration.store(w->workerGeneration, std::memory_order_release);
      w->publishPending = false;
    }
    work = true;
  }
  return work;
}

}  // namespace tarnel::audio
