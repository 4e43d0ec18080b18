/*
 * Produces one player's audio block by block from a window of decoded frames. A render call drains
 * the command ring, settles where the read position should be (moved by play, stop and seek
 * commands, or steered toward the last clock report), asks the window for frames there, then
 * writes samples through a fade, a volume ramp and a gain envelope. Jumps go through the fade: the
 * position moves once the sound has reached zero. Other threads meet the renderer through atomics:
 * the ring indices, the window's start and generation numbers, and the published status.
 */
#include "audio/engine/media/media_player.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnel::audio {
namespace {

// Doubles from 1024 until minFrames fits, so the size is a power of two and size - 1 serves as a
// bit mask. 1500 frames give 2048.
std::int64_t windowCapacity(std::int64_t minFrames) {
  std::int64_t cap = 1024;
  while (cap < minFrames) cap <<= 1;
  return cap;
}

// The gain envelope at media time t (ms): the end points' gains outside the points, linear in
// between.
double automationGain(std::vector<AutomationPoint> const& points, double t) noexcept {
  // Points must be sorted by time. The two end checks leave t strictly between the first and last
  // point, so upper_bound finds neither begin nor end and next - 1 is valid. With gain 0 at 0 ms
  // and 1 at 1000 ms, t = 250 gives 0.25.
  if (points.empty()) return 1.0;
  if (t <= points.front().atMs) return points.front().gain;
  if (t >= points.back().atMs) return points.back().gain;
  auto next = std::upper_bound(points.begin(), points.end(), t,
                               [](double v, AutomationPoint const& p) { return v < p.atMs; });
  auto prev = next - 1;
  double const span = next->atMs - prev->atMs;
  if (span <= 0.0) return next->gain;
  return prev->gain + (t - prev->atMs) / span * (next->gain - prev->gain);
}

// A position in frames that is safe to floor into an integer: NaN and negatives give 0, and
// nothing goes beyond 2^62 frames.
double boundedFrames(double v) noexcept {
  constexpr double kMax = 4611686018427387904.0;
  return v > 0.0 ? std::min(v, kMax) : 0.0;
}

double finiteOr(double v, double fallback) noexcept {
  return std::isfinite(v) ? v : fallback;
}

}  // namespace

// The samples' size is computed from mask and channels, so both must be declared before samples in
// the class. The player's private copies start equal to the shared atomics.
DecodeWindow::DecodeWindow(std::int32_t channelCount, std::int64_t minFrames,
                           std::int64_t startFrame)
    : channels(std::max<std::int32_t>(channelCount, 1)),
      mask(windowCapacity(minFrames) - 1),
      samples(std::make_unique<float[]>(std::size_t(mask + 1) * std::size_t(channels))),
      requestStart(startFrame),
      consumed(startFrame),
      playerStart(startFrame),
      playerConsumed(startFrame) {}

MediaPlayer::MediaPlayer(std::string id, std::int32_t sampleRate, std::int64_t startFrame)
    : id_(std::move(id)),
      sampleRate_(sampleRate),
      startFrame_(startFrame),
      position_(double(startFrame)) {}

// A ring for one pushing thread and one rendering thread. One slot stays empty to tell full from
// empty, so kCommandSlots - 1 commands fit; when full, the command is not stored and false is
// returned. The release store makes the slot's contents visible before the new index.
bool MediaPlayer::pushCommand(PlayerCommand const& command) noexcept {
  std::uint32_t const w = commandWrite_.load(std::memory_order_relaxed);
  std::uint32_t const next = (w + 1) % kCommandSlots;
  if (next == commandRead_.load(std::memory_order_acquire)) return false;
  commands_[w] = command;
  commandWrite_.store(next, std::memory_order_release);
  return true;
}

// A window can be attached once; a null or second one is refused and destroyed with the argument.
// The pointer is published last, with release, so a thread that sees it also sees the finished
// window and the duration.
bool MediaPlayer::attachWindow(std::unique_ptr<DecodeWindow> window, double durationMs) {
  if (!window || window_.load(std::memory_order_acquire) != nullptr) return false;
  durationMs_.store(durationMs, std::memory_order_relaxed);
  ownedWindow_ = std::move(window);
  window_.store(ownedWindow_.get(), std::memory_order_release);
  return true;
}

// Failure outranks silent, which outranks the state render published. The fields are loaded one by
// one, so they may come from two neighbouring blocks.
MediaPlayer::Status MediaPlayer::status() const noexcept {
  Status s;
  bool const silent = silent_.load(std::memory_order_acquire);
  if (failed_.load(std::memory_order_acquire))
    s.state = kError;
  else if (silent)
    s.state = kReady;
  else
    s.state = stateCode_.load(std::memory_order_relaxed);
  s.positionMs = positionMsOut_.load(std::memory_order_relaxed);
  s.offsetMs = statusOffsetMs_.load(std::memory_order_relaxed);
  s.durationMs = durationMs_.load(std::memory_order_relaxed);
  s.playing = audible_.load(std::memory_order_relaxed);
  DecodeWindow const* w = window();
  s.channels = w ? w->channels : 0;
  s.silent = silent;
  return s;
}

// Only records the target; render fades out first and moves position_ when fade_ reaches 0. A
// second call before that replaces the target.
void MediaPlayer::jumpTo(double target) noexcept {
  jumpPending_ = true;
  jumpTarget_ = boundedFrames(target);
  trimming_ = false;
  trim_ = 0.0;
}

// The picture clock's position in frames at hostTimeMs, from the last report.
double MediaPlayer::clockPosition(double hostTimeMs) const noexcept {
  // A report of 2000 ms taken at host time 500 with rate 1 gives 2100 ms at host time 600, or
  // frame 100800 at 48 kHz. A paused or stalled report stays at its own time.
  double ms = report_.mediaTimeMs;
  if (report_.playing && !report_.stalled) ms += report_.rate * (hostTimeMs - report_.at);
  return boundedFrames(ms / 1000.0 * sampleRate_);
}

void MediaPlayer::applyCommand(PlayerCommand const& c, PlayerParams const& params,
                               double hostTimeMs) noexcept {
  bool const transport = params.mode == PlayerParams::kEngine;
  switch (c.kind) {
    case PlayerCommand::kClock: {
      if (transport) return;
      // Reports of an older generation are dropped. The same generation just refreshes the clock
      // and leaves small errors to render's trimming, while a newer one means a discontinuity and
      // causes a jump.
      if (haveReport_ && c.generation < lastGeneration_) return;
      bool const fresh = !haveReport_ || c.generation > lastGeneration_;
      lastGeneration_ = c.generation;
      double const gain = std::isnan(c.gain) ? 1.0 : c.gain;
      targetVolume_ = float(std::clamp(gain, 0.0, 8.0));
      haveReport_ = true;
      report_ = c;
      report_.mediaTimeMs = finiteOr(c.mediaTimeMs, 0.0);
      report_.at = finiteOr(c.at, hostTimeMs);
      report_.rate = std::clamp(finiteOr(c.rate, 1.0), 0.0, 16.0);
      double const t = clockPosition(hostTimeMs);
      // Before the first positioning nothing has sounded, so the position is set directly, without
      // a fade-out.
      if (!positioned_) {
        positioned_ = true;
        position_ = t;
        fade_ = 0.0f;
      } else if (fresh) {
        jumpTo(t);
      }
      // For one second after a discontinuity render tolerates 10 ms of error instead of 40.
      if (fresh) tightUntilMs_ = hostTimeMs + 1000.0;
      ended_ = false;
      return;
    }
    case PlayerCommand::kPlay:
      if (!transport) return;
      if (ended_) {
        position_ = double(params.inFrame);
        ended_ = false;
      }
      positioned_ = playing_ = true;
      startDelay_ = -1;
      // The wait is counted in samples from this block's start: 20 ms ahead at 48 kHz is 960
      // silent samples. A past, negative or NaN playAt starts at once.
      if (c.playAt >= 0.0 && hostTimeMs < c.playAt)
        startDelay_ = std::llround(boundedFrames(sampleRate_ * (c.playAt - hostTimeMs) / 1000.0));
      return;
    case PlayerCommand::kPause:
      if (transport) playing_ = false;
      return;
    case PlayerCommand::kStop:
      if (!transport) return;
      playing_ = ended_ = false;
      jumpTo(double(params.inFrame));
      return;
    case PlayerCommand::kSeek:
      // Written as a negated comparison so that NaN is rejected along with negatives.
      if (!transport || !(c.positionMs >= 0.0)) return;
      positioned_ = true;
      ended_ = false;
      jumpTo(sampleRate_ * c.positionMs / 1000.0);
      return;
    default:
      return;
  }
}

void MediaPlayer::publish(std::int32_t state, bool audible) noexcept {
  stateCode_.store(state, std::memory_order_relaxed);
  positionMsOut_.store(position_ / sampleRate_ * 1000.0, std::memory_order_relaxed);
  statusOffsetMs_.store(offsetMs_, std::memory_order_relaxed);
  audible_.store(audible, std::memory_order_relaxed);
}

void MediaPlayer::render(PlayerParams const& params, float* const* out, int channels, int frames,
                         std::int64_t /*sampleTime*/, double hostTimeMs) noexcept {
  // Clearing first means that skipped samples, early returns and output channels the media lacks
  // stay silent.
  for (int c = 0; c < channels; ++c) std::fill(out[c], out[c] + frames, 0.0f);

  // Commands.
  for (;;) {
    std::uint32_t const r = commandRead_.load(std::memory_order_relaxed);
    if (r == commandWrite_.load(std::memory_order_acquire)) break;
    // The command is copied before the read index moves, because from then on the pushing thread
    // may overwrite the slot.
    PlayerCommand const command = commands_[r];
    commandRead_.store((r + 1) % kCommandSlots, std::memory_order_release);
    applyCommand(command, params, hostTimeMs);
  }

  if (failed_.load(std::memory_order_acquire)) {
    publish(kError, false);
    return;
  }

  DecodeWindow* const win = window();
  bool const follow = params.mode != PlayerParams::kEngine;
  double const sr = double(sampleRate_);

  // Clock.
  if (!follow) {
    step_ = params.rate;
    offsetMs_ = 0.0;
    stalled_ = false;
  } else {
    if (!haveReport_) {
      // Nothing to follow yet: silent, "preparing" until the window is filled. With a report
      // and no window the player follows the clock in silence (stalled while it plays).
      bool const ready =
          win && win->readyGeneration.load(std::memory_order_acquire) == win->playerGeneration;
      publish(ready ? kReady : kPreparing, false);
      return;
    }
    playing_ = report_.playing;
    stalled_ = report_.stalled;
    double const t = clockPosition(hostTimeMs);
    // At zero fade a position change cannot be heard, so the player snaps to the clock and drops
    // any pending jump or trim.
    if (fade_ <= 0.0f) {
      position_ = t;
      jumpPending_ = false;
      trimming_ = false;
      trim_ = 0.0;
      offsetMs_ = 0.0;
    } else if (jumpPending_) {
      offsetMs_ = (t - jumpTarget_) / sr * 1000.0;
      // The clock keeps moving during the fade-out, so the landing point is aimed anew each block.
      jumpTarget_ = t;
    } else {
      double const e = (t - position_) / sr * 1000.0;
      offsetMs_ = e;
      // e is positive when the player lags. Beyond the limit it jumps; above 5 ms it starts
      // trimming its speed by at most 0.5 %; below 1 ms it stops. Between 1 and 5 ms it keeps
      // doing what it did, which prevents flutter around one threshold. An error of 2 ms while
      // trimming gives 0.004, so a step of 1.004 at rate 1.
      double const limit = hostTimeMs < tightUntilMs_ ? 10.0 : 40.0;
      if (playing_ && !stalled_ && std::fabs(e) > limit) {
        jumpTo(t);
      } else if (std::fabs(e) > 5.0) {
        trimming_ = true;
        trim_ = std::clamp(e / 500.0, -0.005, 0.005);
      } else if (std::fabs(e) < 1.0) {
        trimming_ = false;
        trim_ = 0.0;
      } else {
        trim_ = trimming_ ? std::clamp(e / 500.0, -0.005, 0.005) : 0.0;
      }
    }
    step_ = (1.0 + trim_) * report_.rate;
  }

  // Window request.
  double const c0 = jumpPending_ ? jumpTarget_ : position_;
  std::int64_t const whole = std::int64_t(std::floor(c0));
  // Starts two frames early because interpolation also reads the frame before the position.
  std::int64_t const need = whole < 3 ? 0 : whole - 2;
  bool ready = false;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::int64_t mediaEnd = DecodeWindow::kUnknownEnd;
  std::int64_t endAt = params.outFrame;
  if (win != nullptr) {
    // An acknowledged request stands while the needed frame has not been released and lies at most
    // half a second past the decoded end, where decoding can still catch up. An unacknowledged one
    // stands within half the window's capacity from its start. Otherwise a new request is made.
    bool const acked =
        win->readyGeneration.load(std::memory_order_acquire) == win->playerGeneration;
    bool stands;
    if (acked) {
      std::int64_t const valid = win->validEnd.load(std::memory_order_acquire);
      stands = win->playerConsumed <= need && need <= valid + sampleRate_ / 2;
    } else {
      stands = win->playerStart <= need && need <= win->playerStart + win->capacity() / 2;
    }
    if (!stands) {
      // The generation is stored last, with release, so whoever reads the new number also sees its
      // start frame. Until readyGeneration matches it, nothing in the window is read.
      win->playerConsumed = win->playerStart = need;
      win->consumed.store(need, std::memory_order_release);
      win->requestStart.store(need, std::memory_order_release);
      ++win->playerGeneration;
      win->requestGeneration.store(win->playerGeneration, std::memory_order_release);
    }
    ready = win->readyGeneration.load(std::memory_order_acquire) == win->playerGeneration;
    if (ready) {
      lo = win->playerConsumed;
      hi = win->validEnd.load(std::memory_order_acquire);
      mediaEnd = win->endFrame.load(std::memory_order_acquire);
      endAt = std::min(mediaEnd, params.outFrame);
    }
  }

  // Gains for this block.
  double gStart = 1.0;
  double gEnd = 1.0;
  if (!params.automation.empty()) {
    // The envelope is evaluated at the block's two ends and interpolated per sample; a pending
    // jump uses its target's time.
    gStart = automationGain(params.automation, c0 / sr * 1000.0);
    gEnd = automationGain(params.automation, (c0 + step_ * frames) / sr * 1000.0);
  }
  // The slope is set when no ramp runs or the direction reverses, to cover the gap in 20 ms: 1 to
  // 0 at 48 kHz is -1/960 per sample. A target moved further in the same direction keeps the
  // slope.
  if (volume_ != targetVolume_ &&
      (volumeStep_ == 0.0f || (volumeStep_ > 0.0f) != (targetVolume_ > volume_))) {
    volumeStep_ = float((targetVolume_ - volume_) / (0.02 * sr));
  }

  int const playChannels = win ? std::min<int>(win->channels, channels) : 0;
  // 2 ms, or 96 samples at 48 kHz, also used for fade-outs except in a stall, which takes 100 ms.
  float const fadeIn = float(1.0 / std::max(0.002 * sr, 1.0));
  float const fadeStalled = float(1.0 / std::max(0.1 * sr, 1.0));
  bool readBlocked = false;
  // The four frames around a fractional position; at the media's first frame and its known
  // last frame the missing neighbours repeat the edge frame, so that a fractional position
  // there stays readable (a transport player would otherwise wait there for ever).
  auto neighbours = [&](std::int64_t w, std::int64_t& first, std::int64_t& last) {
    // With mediaEnd 100, frame 99 reads 98, 99, 99, 99; frame 0 reads 0, 0, 1, 2.
    first = std::max<std::int64_t>(w - 1, 0);
    last = mediaEnd == DecodeWindow::kUnknownEnd ? w + 2 : std::min(w + 2, mediaEnd - 1);
  };
  auto fractionalReadable = [&](std::int64_t w) {
    std::int64_t first, last;
    neighbours(w, first, last);
    return ready && w >= 0 && w < mediaEnd && lo <= first && last < hi;
  };
  auto inside = [&](double p) { return fractionalReadable(std::int64_t(std::floor(p))); };

  for (int i = 0; i < frames; ++i) {
    if (startDelay_ > 0) {
      if (--startDelay_ == 0) startDelay_ = -1;
      continue;
    }
    if (jumpPending_ && fade_ <= 0.0f) {
      position_ = jumpTarget_;
      jumpPending_ = false;
      // A loop can land outside the range checked for this block; reading then stays off until the
      // next block requests the new place.
      if (!inside(position_)) readBlocked = true;
    }
    std::int64_t const w = std::int64_t(std::floor(position_));
    bool const fractional = double(w) != position_;
    // A whole position needs just its own frame, so it can play where a fractional one still lacks
    // neighbours.
    bool const readable =
        !readBlocked && ready && (fractional ? fractionalReadable(w) : (lo <= w && w < hi));

    bool const running = playing_ && !stalled_ && !ended_;
    float const target = (running && readable && !jumpPending_) ? 1.0f : 0.0f;
    if (fade_ < target) {
      fade_ = std::min(target, fade_ + fadeIn);
    } else if (fade_ > target) {
      float const d = (stalled_ && !jumpPending_) ? fadeStalled : fadeIn;
      fade_ = std::max(target, fade_ - d);
    }

    if (volumeStep_ != 0.0f) {
      volume_ += volumeStep_;
      if ((volumeStep_ > 0.0f && volume_ >= targetVolume_) ||
          (volumeStep_ < 0.0f && volume_ <= targetVolume_)) {
        volume_ = targetVolume_;
        volumeStep_ = 0.0f;
      }
    } else {
      volume_ = targetVolume_;
    }

    if (readable && fade_ > 0.0f) {
      float const gain = float(fade_ * volume_ * (gStart + double(i) / frames * (gEnd - gStart)));
      if (!fractional) {
        float const* s = win->frame(w);
        for (int c = 0; c < playChannels; ++c) out[c][i] = s[c] * gain;
      } else {
        float const t = float(position_ - double(w));
        std::int64_t first, last;
        neighbours(w, first, last);
        float const* s0 = win->frame(first);
        float const* s1 = win->frame(w);
        float const* s2 = win->frame(std::min(w + 1, last));
        float const* s3 = win->frame(last);
        for (int c = 0; c < playChannels; ++c) {
          float const p0 = s0[c], p1 = s1[c], p2 = s2[c], p3 = s3[c];
          // Catmull-Rom cubic: t = 0 gives p1 and t = 1 gives p2, so neighbouring segments join.
          // It can overshoot: 0, 1, 1, 0 at t = 0.5 gives 1.125.
          float const v = p1 + 0.5f * t * (p2 - p0) +
                          0.5f * t * t * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) +
                          0.5f * t * t * t * (3.0f * (p1 - p2) + p3 - p0);
          out[c][i] = v * gain;
        }
      }
    }

    // Without readable frames a transport player waits in place, while a follower moves on
    // silently to stay with its clock. The position also advances during a fade-out, and a pending
    // target moves with it.
    if ((readable && (running || fade_ > 0.0f)) || (!readable && running && follow)) {
      position_ += step_;
      if (jumpPending_) jumpTarget_ += step_;
    }

    // The pending-jump check keeps a loop from being triggered again during its fade-out. A
    // follower keeps playing_, which the next block takes from the report again.
    if (!jumpPending_ && position_ >= double(endAt)) {
      if (params.loop) {
        jumpTo(double(params.inFrame));
      } else if (playing_ || follow) {
        ended_ = true;
        if (!follow) playing_ = false;
      }
    }
  }

  // Release history older than 250 ms.
  if (ready) {
    // Takes the smaller of position and jump target, since the fade-out still reads at the old
    // place. The limit only moves forward here; going back further needs a new request.
    double const cp = jumpPending_ ? jumpTarget_ : position_;
    std::int64_t const low =
        std::int64_t(std::floor(std::min(cp, position_))) - std::int64_t(std::floor(0.25 * sr));
    if (win->playerConsumed < low) {
      win->playerConsumed = low;
      win->consumed.store(low, std::memory_order_release);
    }
  }

  std::int32_t state;
  // The order is the priority. Playing at zero fade, as when waiting for frames or for a delayed
  // start, counts as stalled once the player has a position.
  if (ended_)
    state = kEnded;
  else if (stalled_)
    state = kStalled;
  else if (!playing_)
    state = positioned_ ? kPaused : (ready ? kReady : kPreparing);
  else
    state = (ready && fade_ > 0.0f) ? kPlaying : (positioned_ ? kStalled : kPreparing);
  // The flag tells that playback is under way, so it stays true during a stall or while frames are
  // missing.
  publish(state, playing_ && !ended_);
}

}  // namespace tarnel::audio
