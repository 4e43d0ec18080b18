#pragma once
// The steps of `Engine::process`, shared by the rendering files: one block of one plan. Every
// function here runs on the block thread, follows the plan's raw pointers and never allocates,
// frees, locks or looks anything up by key.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/engine/gain_ramp.h"
#include "audio/engine/plan.h"

namespace tarnel::audio::render {

// What every step of one block needs.
struct Block {
  Plan& plan;
  WorkArea* work = nullptr;  // the scratch of the thread that runs the step
  int frames = 0;            // F = min(asked frames, plan block frames)
  std::int64_t t0 = 0;
  double hostTimeMs = 0.0;
  double sampleRate = 48000.0;
  std::int64_t rampFrames = 0;
  std::int64_t leavingFrames = 0;
  std::int64_t talkbackFrames = 0;
};

// Sample loops over rows that do not overlap. They run in chunks of 8 so that the compiler
// vectorises them without a run-time alias check.
#define TARNEL_FOR_SAMPLES(F, body)    \
  do {                                 \
    int k_ = 0;                        \
    for (; k_ + 8 <= (F); k_ += 8) {   \
      for (int j_ = 0; j_ < 8; ++j_) { \
        int const k = k_ + j_;         \
        body;                          \
      }                                \
    }                                  \
    for (; k_ < (F); ++k_) {           \
      int const k = k_;                \
      body;                            \
    }                                  \
  } while (false)

// row[k] = v. (A plain std::fill stays a scalar loop at this optimisation level.)
inline void fillRow(float* __restrict row, float v, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, row[k] = v);
}

// row[k] = the ramp's gain of sample k of the block.
inline void advanceInto(GainRamp& ramp, float* row, Block const& b) noexcept {
  int const F = b.frames;
  if (F < 1) return;
  // At rest for the whole block (most ramps, most of the time): one value.
  if (ramp.remaining == 0 && (!ramp.pending || ramp.startSample > b.t0 + (F - 1))) {
    fillRow(row, ramp.value, F);
    return;
  }
  // A local copy stays in registers; the row cannot alias it.
  GainRamp r = ramp;
  for (int k = 0; k < F; ++k) row[k] = r.advance(b.t0 + k);
  ramp = r;
}

inline void clearChannels(float* const* channels, int n, int frames) noexcept {
  for (int c = 0; c < n; ++c) fillRow(channels[c], 0.0f, frames);
}

inline void clearBuffer(Buffer& buffer, int frames) noexcept {
  clearChannels(buffer.data(), buffer.channels, frames);
}

// o += x
inline void addInto(float* __restrict o, float const* __restrict x, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] += x[k]);
}
// o = a x g
inline void product(float* __restrict o, float const* __restrict a, float const* __restrict g,
                    int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] = a[k] * g[k]);
}
// o = a x g x h
inline void product(float* __restrict o, float const* __restrict a, float const* __restrict g,
                    float const* __restrict h, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] = a[k] * g[k] * h[k]);
}
// o x= g
inline void scaleBy(float* __restrict o, float const* __restrict g, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] *= g[k]);
}
// o x= factor
inline void scaleBy(float* __restrict o, float factor, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] *= factor);
}
// o += coef x x (x g)
inline void multiplyAdd(float* __restrict o, float const* __restrict x, float coef,
                        int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] += coef * x[k]);
}
inline void multiplyAdd(float* __restrict o, float const* __restrict x, float coef,
                        float const* __restrict g, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, o[k] += coef * x[k] * g[k]);
}
// key = max(key, |x|)
inline void raiseToAbs(float* __restrict key, float const* __restrict x, int F) noexcept {
  TARNEL_FOR_SAMPLES(F, key[k] = std::max(key[k], std::fabs(x[k])));
}

// out[i] += m[i x cols + j] x in[j] (x gain) for i < rows, j < cols, skipping zero coefficients;
// inputs and outputs beyond the given channel counts are left out.
inline void mulAdd(float const* m, int rows, int cols, float const* const* in, int inChannels,
                   float* const* out, int outChannels, float const* gain, int frames) noexcept {
  int const r = std::min(rows, outChannels);
  int const c = std::min(cols, inChannels);
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      float const coef = m[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(j)];
      if (coef == 0.0f) continue;
      if (gain != nullptr) {
        multiplyAdd(out[i], in[j], coef, gain, frames);
      } else {
        multiplyAdd(out[i], in[j], coef, frames);
      }
    }
  }
}

inline void multiplyBy(float* const* channels, int n, float const* gain, int frames) noexcept {
  for (int c = 0; c < n; ++c) scaleBy(channels[c], gain, frames);
}

// key[k] = the largest |x[i][k]| over n channels (0 when n is 0).
inline void writeKey(float* key, float const* const* channels, int n, int frames) noexcept {
  fillRow(key, 0.0f, frames);
  for (int c = 0; c < n; ++c) raiseToAbs(key, channels[c], frames);
}

// The meter point at index m, or null when m names none.
inline LevelMeter* meterAt(Plan& plan, std::int32_t m) noexcept {
  if (m < 0 || static_cast<std::size_t>(m) >= plan.meters.size()) return nullptr;
  return &plan.meters[static_cast<std::size_t>(m)];
}

// Raises the gain reduction gathered for point m and records its gate state.
inline void gatherReduction(Plan& plan, std::int32_t m, float reductionDb,
                            bool gateClosed) noexcept {
  if (m < 0 || static_cast<std::size_t>(m) >= plan.meterGr.size()) return;
  auto const i = static_cast<std::size_t>(m);
  plan.meterGr[i] = std::max(plan.meterGr[i], reductionDb);
  plan.meterGateClosed[i] = gateClosed ? 1 : 0;
}

// The output of source index s, or the plan's silence.
inline Buffer& sourceOutput(Plan& plan, std::int32_t s) noexcept {
  if (s < 0 || static_cast<std::size_t>(s) >= plan.sources.size()) return plan.silence;
  return plan.sources[static_cast<std::size_t>(s)].output;
}

// The entries of `list` (channels or buses) from `at` whose strips run as one group in vector
// lanes: up to kGroupLanes consecutive entries with a processor and kGroupChannels audio
// channels at most in all (`channelsOf` gives an entry's), each with its own processor, and none
// keyed by a member before it (that key is written after the member's strip, so it must run
// after it). 0 or 1: the entry at `at` runs alone.
template <typename Entry, typename ChannelsOf>
std::size_t stripGroupAt(std::vector<Entry> const& list, std::size_t at,
                         ChannelsOf channelsOf) noexcept {
  std::size_t size = 0;
  int lanes = 0;
  for (std::size_t i = at; i < list.size() && size < std::size_t(kGroupLanes); ++i, ++size) {
    Entry const& e = list[i];
    int const n = channelsOf(e);
    if (e.processor == nullptr || n < 1 || lanes + n > kGroupChannels) break;
    bool clash = false;
    for (std::size_t j = at; j < i; ++j) {
      clash = clash || list[j].processor == e.processor ||
              (e.keyIn != nullptr && list[j].keyOut == e.keyIn);
    }
    if (clash) break;
    lanes += n;
  }
  return size;
}

// Resets a loudness meter when a reset was asked for since the last block, then feeds it.
void feedLoudness(LoudnessState& state, float const* const* channels, int n, int frames) noexcept;

void scheduleFirstBlock(Block& b) noexcept;
// One source into its own output buffer; sources share nothing, so any thread may render any
// of them.
void renderSource(Block const& b, PlanSource& source) noexcept;
// The strips (and delays) of one job's channels into their staged rows, with the work area of
// b.work; jobs share nothing, so any thread may render any of them once the sources are done.
void renderStripJob(Block const& b, StripJob const& job) noexcept;
void renderChannels(Block& b, PlanMix& mix) noexcept;
// After renderChannels, the two halves of a mix that share nothing, so they may run at once:
void renderMixViews(Block& b, PlanMix& mix) noexcept;  // master, Program chain, views
void renderMixBuses(Block& b, PlanMix& mix) noexcept;  // talkbacks, buses, scene meters
void renderSinks(Block& b) noexcept;

}  // namespace tarnel::audio::render
