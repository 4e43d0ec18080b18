#include "audio/engine/compressor.h"

#include <algorithm>
#include <cmath>

#include "audio/document/strip.h"
#include "audio/engine/biquad.h"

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

float compressorCurve(CompressorConfig const& config, float over) noexcept {
  float const slope = 1.0f / config.ratio - 1.0f;
  float const knee = config.kneeDb;
  if (2.0f * over < -knee) return 0.0f;
  if (knee > 0.0f && knee >= 2.0f * std::fabs(over)) {
    float const x = over + knee / 2.0f;
    return slope * x * x / (2.0f * knee);
  }
  return slope * over;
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
  // Levels clearly below the knee need no logarithm: their curve value is 0. The margin is far
  // above the rounding of the logarithm, so the result is the same.
  float const quiet =
      float(std::pow(10.0, (config.thresholdDb - config.kneeDb / 2.0) / 20.0) * (1.0 - 1e-4));
  for (int i = 0; i < frames; ++i) {
    float level = 0.0f;
    if (key != nullptr) {
      level = key[i];
    } else {
      for (int c = 0; c < channelCount; ++c) level = std::max(level, std::fabs(channels[c][i]));
    }
    float gr = 0.0f;
    if (!(level < quiet)) {
      float const levelDb = level > 1e-6f ? 20.0f * std::log10(level) : -120.0f;
      gr = compressorCurve(config, levelDb - config.thresholdDb);
    }
    double const coef = env > gr ? attack : release;
    env = coef * env + (1.0 - coef) * gr;
    if (std::fabs(env - gr) < 1e-9) env = gr;
    double const total = env + config.makeupDb;
    if (total != 0.0) {
      float const g = float(dynamicsGain(total));
      for (int c = 0; c < channelCount; ++c) channels[c][i] *= g;
    }
    reduction = std::max(reduction, float(-env));
  }
  envelopeDb = std::isfinite(env) ? env : 0.0;
  return frames > 0 ? reduction : 0.0f;
}

}  // namespace tarnel::audio
