#pragma once
// Feed-forward compressor with a soft knee and an optional key input, shared by the channel
// processor and the program strip. Configs are made on the control thread; process() runs on
// the block thread.

#include <bit>
#include <cmath>
#include <cstdint>

namespace tarnel::audio {

// Linear gain of a dB value for the per-sample paths of the dynamics: 10^(db/20) through exp,
// which costs about half of pow.
inline double dynamicsGain(double db) noexcept {
  return std::exp(db * 0.11512925464970229);
}

namespace dsp {

using v2d = double __attribute__((vector_size(16)));
using v2l = long long __attribute__((vector_size(16)));

// exp(x) two lanes at a time: x = k ln2 + r with |r| <= ln2/2, e^r by its Taylor series to the
// 9th power (relative error below 1e-11, far under a float's rounding), scaled by 2^k built in
// the exponent bits. NaN stays NaN.
inline v2d expLanes(v2d x) noexcept {
  v2d const lo = {-700.0, -700.0};
  v2d const hi = {700.0, 700.0};
  v2d const clamped = x < lo ? lo : (x > hi ? hi : x);
  v2d const shifter = {0x1.8p52, 0x1.8p52};
  v2d const shifted = clamped * 1.4426950408889634 + shifter;
  v2d const k = shifted - shifter;
  v2d const r = (clamped - k * 0x1.62e42fefa3800p-1) - k * 0x1.ef35793c76730p-45;
  v2d p = r * (1.0 / 362880.0) + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  v2l const bits = std::bit_cast<v2l>(shifted) - std::bit_cast<v2l>(shifter);
  v2l const scaleBits = (bits + 1023) << 52;
  v2d const e = p * std::bit_cast<v2d>(scaleBits);
  return x == x ? e : x;
}

// log10(x) two lanes at a time for positive normal x (infinity stays infinity): x = 2^e m with
// m in [sqrt 1/2, sqrt 2), ln m = 2 atanh((m - 1) / (m + 1)) by its series to the 13th power
// (relative error below 1e-12).
inline v2d log10Lanes(v2d x) noexcept {
  v2l const bits = std::bit_cast<v2l>(x);
  v2l const mantissa = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
  v2d m = std::bit_cast<v2d>(mantissa);
  v2l const big = m > 1.4142135623730951;  // lanes of all ones where true
  m = big ? m * 0.5 : m;
  v2l const e = ((bits >> 52) & 0x7ff) - 1023 - big;
  v2d const shifter = {0x1.8p52, 0x1.8p52};
  v2d const ed = std::bit_cast<v2d>(e + std::bit_cast<v2l>(shifter)) - shifter;
  v2d const s = (m - 1.0) / (m + 1.0);
  v2d const s2 = s * s;
  v2d p = s2 * (1.0 / 13.0) + 1.0 / 11.0;
  p = p * s2 + 1.0 / 9.0;
  p = p * s2 + 1.0 / 7.0;
  p = p * s2 + 1.0 / 5.0;
  p = p * s2 + 1.0 / 3.0;
  p = p * s2 + 1.0;
  v2d const ln = ed * 0.6931471805599453 + 2.0 * s * p;
  v2d const inf = {HUGE_VAL, HUGE_VAL};
  return x == inf ? x : ln * 0.4342944819032518;
}

using v4f = float __attribute__((vector_size(16)));

inline v4f load4(float const* p) noexcept {
  v4f v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, v4f v) noexcept {
  __builtin_memcpy(p, &v, sizeof v);
}

// The static curve of a vector of levels `over` dB above the threshold, slope = 1 / ratio - 1.
// Both branches are computed and one is selected, so a noisy level costs no mispredictions.
template <class F>
inline F compressorCurveLanes(float slope, float knee, F over) noexcept {
  F const x = over + knee / 2.0f;
  F const inKnee = slope * x * x / (2.0f * (knee > 0.0f ? knee : 1.0f));
  F const absOver = over < 0.0f ? -over : over;
  F const above = knee > 0.0f ? (knee >= 2.0f * absOver ? inKnee : slope * over) : slope * over;
  return 2.0f * over < -knee ? F{} : above;
}

// level[i] = the largest |channels[c][at + i]| over the channels (0 with none), for i < len.
void peakLevels(float const* const* channels, int channelCount, int at, int len,
                float* level) noexcept;

// channels[c][at + i] *= gain[i] for i < len.
void applyGains(float* const* channels, int channelCount, int at, int len,
                float const* gain) noexcept;

}  // namespace dsp

// One step of a one-pole follower: `value` moves toward `target` with coefAbove while above it
// and coefBelow otherwise, landing on the target once the step left is below `snap`. Written as
// target + coef * (value - target), the same value as coef * value + (1 - coef) * target to a
// few ulps, with half the latency in the recursion.
inline double follow(double value, double target, double coefAbove, double coefBelow,
                     double snap) noexcept {
  double const d = value - target;
  double const above = coefAbove * d;
  double const below = coefBelow * d;
  double const p = d > 0.0 ? above : below;
  return std::fabs(p) < snap ? target : target + p;
}

// Block size of the stack buffers the dynamics process their blocks in.
inline constexpr int kDynamicsChunk = 128;

// gains[i] = dynamicsGain(db[i]) as float for i < n, two lanes at a time with a polynomial
// whose error is far below a float's rounding; 0 dB gives exactly 1 and NaN stays NaN.
void dynamicsGains(double const* db, float* gains, int n) noexcept;

struct CompressorSettings;

struct CompressorConfig {
  bool enabled = false;
  float thresholdDb = -18.0f;  // -100 .. 0
  float ratio = 3.0f;          // 1 .. 100
  float kneeDb = 6.0f;         // full knee width, 0 .. 40
  float makeupDb = 0.0f;       // -24 .. 36
  double attackCoef = 0.0;     // 0 when the attack is 0 ms
  double releaseCoef = 0.0;

  // The clamped config of a strip's compressor block (its key is resolved elsewhere).
  static CompressorConfig make(CompressorSettings const& settings, int sampleRate);
};

namespace dsp {

// Detector levels below this need no logarithm: their curve value is 0 (the margin is far above
// the logarithm's rounding).
float compressorQuietLevel(CompressorConfig const& config) noexcept;

// gr[i] = the static curve of level[i] in dB for i < len; `quiet` is compressorQuietLevel.
// `level` has room for len rounded up to a multiple of 4 (the rest is zeroed).
void compressorCurveRow(CompressorConfig const& config, float quiet, float* level, float* gr,
                        int len) noexcept;

}  // namespace dsp

// The static curve: gain change in dB (0 or negative) for a level `over` dB above the threshold.
float compressorCurve(CompressorConfig const& config, float overDb) noexcept;

struct Compressor {
  double envelopeDb = 0.0;  // the smoothed gain change in dB, 0 or negative

  // In place over `channelCount` channels; `key` is null or `frames` detector levels. Returns
  // the largest gain reduction of the block in positive dB.
  float process(CompressorConfig const& config, float* const* channels, int channelCount,
                int frames, float const* key) noexcept;
};

}  // namespace tarnel::audio
