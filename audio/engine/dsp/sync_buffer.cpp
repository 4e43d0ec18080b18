#include "audio/engine/dsp/sync_buffer.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnel::audio {

namespace {

constexpr double kPreRollFrames = 512.0;
constexpr double kOriginSmoothing = 0.005;
constexpr double kErrorSmoothing = 0.1;
constexpr double kIntegralLimit = 8.0;
constexpr double kIntegralGain = 0.00025;
constexpr double kProportionalGain = 0.001;
constexpr double kMaxCorrection = 0.002;

bool usableRate(double rate) {
  return std::isfinite(rate) && rate > 0.0 && rate < 1e7;
}

std::uint64_t ringFramesFor(double capacityMs, double sourceRate) {
  double wanted = std::trunc(capacityMs / 1000.0 * sourceRate) + 1.0;
  // Bounded so that silly configurations cannot ask for absurd memory.
  wanted = std::clamp(wanted, 1.0, double(std::uint64_t{1} << 30));
  std::uint64_t frames = 1;
  while (double(frames) < wanted) frames <<= 1;
  return frames;
}

}  // namespace

SyncBuffer::SyncBuffer(Config const& config) : config_(config) {
  bool usable = config_.channels >= 1 && config_.channels <= 256 &&
                usableRate(config_.sourceRate) && usableRate(config_.engineRate) &&
                std::isfinite(config_.targetLatencyMs) && std::isfinite(config_.capacityMs);
  if (!usable) {
    // Left without a converter or ring: writes are ignored and every read clears all the
    // channels it was asked for.
    config_.channels = std::max(config_.channels, 0);
    ringFrames_ = 1;
    return;
  }
  config_.capacityMs = std::max(2.0 * config_.targetLatencyMs + 1000.0, config_.capacityMs);
  config_.maxBlock = std::max(config_.maxBlock, 1);
  std::size_t const ch = std::size_t(config_.channels);
  ringFrames_ = ringFramesFor(config_.capacityMs, config_.sourceRate);
  ring_.assign(ch * ringFrames_, 0.0f);
  inScratchFrames_ = std::max<long>(
      1024,
      long(std::ceil(config_.maxBlock * config_.sourceRate / config_.engineRate * 1.004)) + 64);
  outScratchFrames_ = std::max<long>(2048, config_.maxBlock);
  inScratch_.assign(ch * std::size_t(inScratchFrames_), 0.0f);
  outScratch_.assign(ch * std::size_t(outScratchFrames_), 0.0f);
  int error = 0;
  resampler_ = src_new(SRC_SINC_FASTEST, config_.channels, &error);
  if (error != 0 && resampler_ != nullptr) {
    src_delete(resampler_);
    resampler_ = nullptr;
  }
}

SyncBuffer::~SyncBuffer() {
  if (resampler_ != nullptr) src_delete(resampler_);
}

// ---- writer ----

void SyncBuffer::appendZeros(std::uint64_t frames) noexcept {
  std::uint64_t const wp = writePos_.load(std::memory_order_relaxed);
  std::size_t const ch = std::size_t(config_.channels);
  std::uint64_t const mask = ringFrames_ - 1;
  std::uint64_t done = 0;
  while (done < frames) {
    std::uint64_t const slot = (wp + done) & mask;
    std::uint64_t const n = std::min(frames - done, ringFrames_ - slot);
    std::memset(ring_.data() + slot * ch, 0, n * ch * sizeof(float));
    done += n;
  }
  writePos_.store(wp + frames, std::memory_order_release);
}

void SyncBuffer::appendFrames(float const* data, std::uint64_t frames) noexcept {
  std::uint64_t const wp = writePos_.load(std::memory_order_relaxed);
  std::size_t const ch = std::size_t(config_.channels);
  std::uint64_t const mask = ringFrames_ - 1;
  // Only the last ringFrames frames of an oversized block survive; skip the rest.
  std::uint64_t done = frames > ringFrames_ ? frames - ringFrames_ : 0;
  while (done < frames) {
    std::uint64_t const slot = (wp + done) & mask;
    std::uint64_t const n = std::min(frames - done, ringFrames_ - slot);
    std::memcpy(ring_.data() + slot * ch, data + done * ch, n * ch * sizeof(float));
    done += n;
  }
  writePos_.store(wp + frames, std::memory_order_release);
}

void SyncBuffer::write(float const* interleaved, int frames, double timeMs, std::uint32_t sequence,
                       bool discontinuity, bool silent) noexcept {
  if (frames <= 0 || config_.channels < 1 || resampler_ == nullptr) return;
  if (!silent && interleaved == nullptr) return;
  if (!std::isfinite(timeMs)) {
    // A block without a usable time cannot be placed; taking it would poison the origin.
    latePackets_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  double const end = timeMs + frames * 1000.0 / config_.sourceRate;
  if (live_.load(std::memory_order_relaxed) && readTimeMs_.load(std::memory_order_relaxed) > end) {
    latePackets_.fetch_add(1, std::memory_order_relaxed);
    nextSeq_ = sequence + 1;
    return;
  }
  bool disc = true;
  if (haveLast_) {
    if (!discontinuity && sequence == nextSeq_) {
      disc = false;
    } else {
      if (sequence != nextSeq_) latePackets_.fetch_add(1, std::memory_order_relaxed);
      double const gap = timeMs - lastEndMs_;
      if (gap > 0.0 && gap < config_.capacityMs * 0.5) {
        // A moderate gap is filled with silence and the stream stays continuous.
        auto const fill = std::uint64_t(std::llround(config_.sourceRate * gap / 1000.0));
        appendZeros(std::min(fill, ringFrames_));
        disc = false;
      }
    }
  }
  haveLast_ = true;
  nextSeq_ = sequence + 1;
  lastEndMs_ = end;

  std::uint32_t const sw = stampWrite_.load(std::memory_order_relaxed);
  std::uint32_t const sr = stampRead_.load(std::memory_order_acquire);
  if (sw - sr < kStampSlots) {
    stamps_[sw & (kStampSlots - 1)] =
        Stamp{writePos_.load(std::memory_order_relaxed), timeMs, disc};
    stampWrite_.store(sw + 1, std::memory_order_release);
  }

  if (silent) {
    appendZeros(std::min(std::uint64_t(frames), ringFrames_));
  } else {
    appendFrames(interleaved, std::uint64_t(frames));
  }
}

// ---- reader ----

void SyncBuffer::clear(float* const* out, int frames) noexcept {
  if (frames <= 0) return;
  for (int c = 0; c < config_.channels; ++c) {
    std::memset(out[c], 0, std::size_t(frames) * sizeof(float));
  }
}

void SyncBuffer::copyFromRing(std::uint64_t from, long frames) noexcept {
  std::size_t const ch = std::size_t(config_.channels);
  std::uint64_t const mask = ringFrames_ - 1;
  std::uint64_t done = 0;
  auto const total = std::uint64_t(frames);
  while (done < total) {
    std::uint64_t const slot = (from + done) & mask;
    std::uint64_t const n = std::min(total - done, ringFrames_ - slot);
    std::memcpy(inScratch_.data() + done * ch, ring_.data() + slot * ch, n * ch * sizeof(float));
    done += n;
  }
}

long SyncBuffer::inputFrames(long outFrames, double ratio, long extra) const noexcept {
  std::uint64_t const avail = writePos_.load(std::memory_order_acquire) - readPosInt_;
  if (avail == 0 || avail >= ringFrames_ / 2) return 0;
  double const wanted = std::ceil(double(outFrames) / ratio) + double(extra);
  double const capped = std::min({wanted, double(inScratchFrames_), double(avail)});
  return capped > 0.0 ? long(capped) : 0;
}

long SyncBuffer::convert(long inN, long outAt, long outN, double ratio) noexcept {
  copyFromRing(readPosInt_, inN);
  // The writer may have lapped what was just copied.
  if (writePos_.load(std::memory_order_acquire) - readPosInt_ >= ringFrames_ / 2) return -1;
  SRC_DATA data{};
  data.data_in = inScratch_.data();
  data.input_frames = inN;
  data.data_out = outScratch_.data() + std::size_t(outAt) * std::size_t(config_.channels);
  data.output_frames = outN;
  data.end_of_input = 0;
  data.src_ratio = ratio;
  if (src_process(resampler_, &data) != 0) return -1;
  readPosInt_ += std::uint64_t(data.input_frames_used);
  readPos_ += double(data.output_frames_gen) / ratio;
  return data.output_frames_gen;
}

bool SyncBuffer::resync(float* const* out, int frames, double nowMs) noexcept {
  double const target = (nowMs - config_.targetLatencyMs - origin_) / 1000.0 * config_.sourceRate;
  double const written = double(writePos_.load(std::memory_order_acquire));
  if (!(target >= 0.0) ||
      config_.sourceRate * frames / config_.engineRate + target + 8.0 > written) {
    clear(out, frames);
    return false;
  }
  needResync_ = false;
  // Start the converter early and discard its output up to the target, so that its filter
  // history is full when audible output begins.
  readPosInt_ = std::uint64_t(std::trunc(std::max(target - kPreRollFrames, 0.0)));
  readPos_ = double(readPosInt_);
  skipTarget_ = target;
  src_reset(resampler_);
  errSmooth_ = integral_ = correction_ = 0.0;
  fadeLeft_ = std::int32_t(std::trunc(0.002 * config_.engineRate));
  return true;
}

void SyncBuffer::read(float* const* out, int frames, double nowMs) noexcept {
  if (frames <= 0 || config_.channels < 1) return;
  double const fs = config_.sourceRate;

  bool discSeen = false;
  std::uint32_t sr = stampRead_.load(std::memory_order_relaxed);
  std::uint32_t const sw = stampWrite_.load(std::memory_order_acquire);
  while (sr != sw) {
    Stamp const& s = stamps_[sr & (kStampSlots - 1)];
    double const o = s.timeMs - double(s.pos) * 1000.0 / fs;
    if (!haveOrigin_ || s.discontinuity) {
      origin_ = o;
      discSeen = true;
    } else {
      origin_ += kOriginSmoothing * (o - origin_);
    }
    haveOrigin_ = true;
    ++sr;
  }
  stampRead_.store(sr, std::memory_order_release);

  if (!haveOrigin_ || resampler_ == nullptr || !std::isfinite(nowMs)) {
    clear(out, frames);
    return;
  }

  double const err = nowMs - (readPos_ * 1000.0 / fs + origin_) - config_.targetLatencyMs;
  double const threshold = std::max(3000.0 * frames / config_.engineRate, 40.0);
  if (std::fabs(err) > threshold || discSeen) needResync_ = true;
  if (!live_.load(std::memory_order_relaxed)) needResync_ = true;

  if (needResync_) {
    if (!resync(out, frames, nowMs)) return;
  } else if (skipTarget_ < 0.0) {
    errSmooth_ += kErrorSmoothing * (err - errSmooth_);
    integral_ = std::clamp(integral_ + frames / config_.engineRate * errSmooth_, -kIntegralLimit,
                           kIntegralLimit);
    correction_ = std::clamp(kIntegralGain * integral_ + kProportionalGain * errSmooth_,
                             -kMaxCorrection, kMaxCorrection);
  }

  // Output frames per input frame; a reader that is behind consumes faster.
  double const ratio = config_.engineRate / fs / (1.0 + correction_);

  while (skipTarget_ >= 0.0) {
    double const rem = skipTarget_ - readPos_;
    if (rem <= 0.5) {
      skipTarget_ = -1.0;
      break;
    }
    long const outN = std::clamp<long>(long(rem * ratio), 1, outScratchFrames_);
    long const inN = inputFrames(outN, ratio, 64);
    if (inN == 0) break;
    if (convert(inN, 0, outN, ratio) <= 0) break;
  }

  // Reads longer than the scratch are played up to its size; the rest is silent.
  long const playable = std::min<long>(frames, outScratchFrames_);
  long produced = 0;
  if (skipTarget_ < 0.0) {
    while (produced < playable) {
      long const need = playable - produced;
      long const inN = inputFrames(need, ratio, 2);
      long const generated = inN == 0 ? 0 : convert(inN, produced, need, ratio);
      if (generated <= 0) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        needResync_ = true;
        break;
      }
      produced += generated;
    }
  }

  if (writePos_.load(std::memory_order_acquire) - readPosInt_ > ringFrames_) {
    live_.store(false, std::memory_order_relaxed);  // overrun: the next read resyncs
  }

  std::size_t const ch = std::size_t(config_.channels);
  for (std::size_t c = 0; c < ch; ++c) {
    float* dst = out[c];
    float const* src = outScratch_.data() + c;
    for (long i = 0; i < produced; ++i) dst[i] = src[std::size_t(i) * ch];
    if (produced < frames)
      std::memset(dst + produced, 0, std::size_t(frames - produced) * sizeof(float));
  }

  // The fade is held while the pre-roll is still being discarded, so that it always starts on
  // the first audible frame.
  if (fadeLeft_ > 0 && skipTarget_ < 0.0) {
    float const n = float(std::trunc(0.002 * config_.engineRate));
    for (int k = 0; k < frames && fadeLeft_ > 0; ++k, --fadeLeft_) {
      float const g = 1.0f - float(fadeLeft_) / n;
      for (std::size_t c = 0; c < ch; ++c) out[c][k] *= g;
    }
  }

  if (produced > 0 || skipTarget_ >= 0.0) live_.store(true, std::memory_order_relaxed);
  readTimeMs_.store(readPos_ * 1000.0 / fs + origin_, std::memory_order_relaxed);
}

}  // namespace tarnel::audio
