#include "audio/engine/dsp/compressor.h"

#include <algorithm>
#include <cmath>

#include "audio/document/strip.h"
#include "audio/engine/dsp/biquad.h"
#include "audio/engine/dsp/block_kernels.h"

namespace tarnel::audio {

CompressorConfig CompressorConfig::make(CompressorSettings const& s, int sampleRate) {
  double const fs = sampleRate;
  CompressorConfig c;
  c.enabled = true;
  c.thresholdDb = float(std::clamp(s.thresholdDb, -100.0, 0.0));
  c.ratio = float(std::clamp(s.ratio, 1.0, 100.0));
  c.kneeDb = float(std::clamp(s.kneeDb, 0.0, 40.0));
  c.makeupDb = float(std::clamp(s.makeupDb, -24.0, 36.0));
  double const attackMs = std::clamp(s.attackMs, 0.0, 1000.0);
  c.attackCoef = attackMs == 0.0 ? 0.0 : timeCoef(attackMs, fs);
  c.releaseCoef = timeCoef(std::clamp(s.releaseMs, 1.0, 5000.0), fs);
  return c;
}

namespace {

using dsp::v2d;
using dsp::v4f;

// Both branches are computed and one is selected, so a noisy level costs no mispredictions.
inline float curve(float slope, float knee, float over) noexcept {
  float const x = over + knee / 2.0f;
  float const inKnee = slope * x * x / (2.0f * (knee > 0.0f ? knee : 1.0f));
  float const above = knee > 0.0f && knee >= 2.0f * std::fabs(over) ? inKnee : slope * over;
  return 2.0f * over < -knee ? 0.0f : above;
}

}  // namespace

namespace dsp {

void peakLevels(float const* const* channels, int channelCount, int at, int len,
                float* level) noexcept {
  blockKernels().peakLevels(channels, channelCount, at, len, level);
}

void applyGains(float* const* channels, int channelCount, int at, int len,
                float const* gain) noexcept {
  for (int c = 0; c < channelCount; ++c) {
    float* x = channels[c] + at;
    int i = 0;
    for (; i + 3 < len; i += 4) store4(x + i, load4(x + i) * load4(gain + i));
    for (; i < len; ++i) x[i] *= gain[i];
  }
}

float compressorQuietLevel(CompressorConfig const& config) noexcept {
  return float(std::pow(10.0, (config.thresholdDb - config.kneeDb / 2.0) / 20.0) * (1.0 - 1e-4));
}

void compressorCurveRow(CompressorConfig const& config, float quiet, float* level, float* gr,
                        int len) noexcept {
  float const slope = 1.0f / config.ratio - 1.0f;
  // The curve depends only on the level: a loop without branches.
  std::fill(level + len, level + (len + 3) / 4 * 4, 0.0f);
  for (int i = 0; i < len; i += 4) {
    v4f const l = load4(level + i);
    // Rounded to float, the double logarithm is log10f's result.
    v2d const a = log10Lanes(v2d{std::max(double(l[0]), 1e-6), std::max(double(l[1]), 1e-6)});
    v2d const b = log10Lanes(v2d{std::max(double(l[2]), 1e-6), std::max(double(l[3]), 1e-6)});
    v4f const lg = {float(a[0]), float(a[1]), float(b[0]), float(b[1])};
    v4f const levelDb = l > 1e-6f ? 20.0f * lg : v4f{} - 120.0f;
    v4f const over = levelDb - config.thresholdDb;
    store4(gr + i, l < quiet ? v4f{} : compressorCurveLanes(slope, config.kneeDb, over));
  }
}

}  // namespace dsp

void dynamicsGains(double const* db, float* gains, int n) noexcept {
  constexpr double kScale = 0.11512925464970229;  // ln 10 / 20
  int i = 0;
  // Four at a time: two independent polynomials keep the pipeline busy.
  for (; i + 3 < n; i += 4) {
    v2d const e = dsp::expLanes(v2d{db[i], db[i + 1]} * kScale);
    v2d const f = dsp::expLanes(v2d{db[i + 2], db[i + 3]} * kScale);
    gains[i] = float(e[0]);
    gains[i + 1] = float(e[1]);
    gains[i + 2] = float(f[0]);
    gains[i + 3] = float(f[1]);
  }
  for (; i < n; ++i) gains[i] = float(dsp::expLanes(v2d{db[i], db[i]} * kScale)[0]);
}

float compressorCurve(CompressorConfig const& config, float over) noexcept {
  return curve(1.0f / config.ratio - 1.0f, config.kneeDb, over);
}

float Compressor::process(CompressorConfig const& config, float* const* channels, int channelCount,
                          int frames, float const* key) noexcept {
  if (!config.enabled) {
    envelopeDb = 0.0;
    return 0.0f;
  }
  float reduction = 0.0f;
  double env = envelopeDb;
  double const attack = config.attackCoef;
  double const release = config.releaseCoef;
  float const quiet = dsp::compressorQuietLevel(config);
  // Per chunk: the detector levels, the static curve, the serial envelope, then the gains and
  // their product as straight loops over the chunk.
  float level[kDynamicsChunk];
  double total[kDynamicsChunk];
  float gain[kDynamicsChunk];
  float gr[kDynamicsChunk];
  for (int at = 0; at < frames; at += kDynamicsChunk) {
    int const len = std::min(kDynamicsChunk, frames - at);
    if (key != nullptr) {
      std::copy(key + at, key + at + len, level);
    } else {
      dsp::peakLevels(channels, channelCount, at, len, level);
    }
    dsp::compressorCurveRow(config, quiet, level, gr, len);
    bool moved = false;
    for (int i = 0; i < len; ++i) {
      double const g = gr[i];
      env = follow(env, g, attack, release, 1e-9);
      total[i] = env + config.makeupDb;
      moved = moved || total[i] != 0.0;
      reduction = std::max(reduction, float(-env));
    }
    if (!moved) continue;
    dynamicsGains(total, gain, len);
    dsp::applyGains(channels, channelCount, at, len, gain);
  }
  envelopeDb = std::isfinite(env) ? env : 0.0;
  return frames > 0 ? reduction : 0.0f;
}

}  // namespace tarnel::audio
