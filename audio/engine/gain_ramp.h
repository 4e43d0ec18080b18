#pragma once
// A gain that moves linearly, sample by sample, toward a target, optionally scheduled to start
// at a given sample time. Plain value kept inside the engine's ramp states; `schedule` and
// `advance` run on the block thread only (the compiler only creates ramps at rest).

#include <cstdint>
#include <limits>

namespace tarnel::audio {

struct GainRamp {
  float value = 0.0f;   // current gain
  float target = 0.0f;  // gain the running ramp ends at
  float from = 0.0f;    // gain the running ramp started at
  float step = 0.0f;    // (target - from) / total
  std::int32_t total = 0;
  std::int32_t remaining = 0;  // samples left; 0 = idle
  bool pending = false;        // a ramp is scheduled
  float pendingTarget = 0.0f;
  std::int32_t pendingFrames = 0;
  std::int64_t startSample = 0;  // sample time at which the scheduled ramp starts

  // Asks for a ramp to newTarget over `frames` samples starting at sample time `start`. A
  // request that repeats what is scheduled or running changes nothing, so a new plan with the
  // same target does not restart a ramp.
  void schedule(float newTarget, std::int64_t frames, std::int64_t start) noexcept {
    if (pending) {
      if (pendingTarget == newTarget && pendingFrames == clampFrames(frames) &&
          startSample == start) {
        return;
      }
    } else if (remaining == 0 && value == newTarget) {
      target = newTarget;
      return;
    } else if (remaining > 0 && target == newTarget) {
      return;
    }
    pending = true;
    pendingTarget = newTarget;
    pendingFrames = clampFrames(frames);
    startSample = start;
  }

  // The gain of the sample at sample time t; call once per sample, in order.
  float advance(std::int64_t t) noexcept {
    if (pending && t >= startSample) {
      pending = false;
      target = pendingTarget;
      std::int32_t const n = pendingFrames;
      if (n > 0) {
        from = value;
        total = n;
        step = (target - from) / static_cast<float>(n);
      } else {
        value = target;
      }
      remaining = n;
    }
    if (remaining < 1) return value;
    --remaining;
    if (remaining == 0) {
      value = target;
    } else {
      value = from + static_cast<float>(total - remaining) * step;
    }
    return value;
  }

  // Neither scheduled nor running.
  bool idle() const noexcept { return !pending && remaining == 0; }
  // Resting at exactly 0 with nothing scheduled: a fade-out has ended.
  bool restsAtZero() const noexcept { return idle() && value == 0.0f; }

 private:
  static std::int32_t clampFrames(std::int64_t frames) noexcept {
    if (frames < 0) return 0;
    if (frames > std::numeric_limits<std::int32_t>::max()) {
      return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(frames);
  }
};

}  // namespace tarnel::audio
