#include "audio/engine/dsp/strip_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/document/mix.h"
#include "audio/engine/dsp/channel_processor.h"

namespace tarnel::audio {

StripConfig StripConfig::program(ProgramSettings const& settings, int n, int sampleRate) {
  double const fs = sampleRate;
  Strip const& strip = settings.strip;
  StripConfig c;
  n = std::max(n, 0);
  c.channels = n;
  c.trimGain = strip.trimDb <= -120.0 ? 0.0f : float(std::pow(10.0, strip.trimDb / 20.0));

  std::size_t const un = std::size_t(n);
  std::vector<double> m(un * un, 0.0);
  for (std::size_t i = 0; i < un; ++i) m[i * un + i] = 1.0;
  bool applied = false;
  if (!settings.routing.empty()) {
    applied = true;
    for (std::size_t j = 0; j < un; ++j) {
      for (std::size_t k = 0; k < un; ++k) {
        bool const have = j < settings.routing.size() && k < settings.routing[j].size();
        m[j * un + k] = have ? settings.routing[j][k] : 0.0;
      }
    }
  }
  std::size_t const inverted = std::min(un, strip.invert.size());
  for (std::size_t k = 0; k < inverted; ++k) {
    if (!strip.invert[k]) continue;
    applied = true;
    for (std::size_t j = 0; j < un; ++j) m[j * un + k] = -m[j * un + k];
  }
  if (n == 2 && settings.pan != 0.0) {
    // Stereo balance: the far side is folded into the near one at constant power.
    applied = true;
    double const p = std::clamp(settings.pan, -1.0, 1.0);
    double const h = std::numbers::pi / 2.0;
    double B[2][2];
    if (p <= 0.0) {
      B[0][0] = 1.0;
      B[0][1] = std::cos((1.0 + p) * h);
      B[1][0] = 0.0;
      B[1][1] = std::sin((1.0 + p) * h);
    } else {
      B[0][0] = std::cos(p * h);
      B[0][1] = 0.0;
      B[1][0] = std::sin(p * h);
      B[1][1] = 1.0;
    }
    std::vector<double> r(4, 0.0);
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k)
        r[std::size_t(j * 2 + k)] = B[j][0] * m[std::size_t(k)] + B[j][1] * m[std::size_t(2 + k)];
    }
    m = r;
  }
  if (applied) c.matrix.assign(m.begin(), m.end());

  c.highpass = highpassFor(strip.highpassHz, fs);
  c.lowpass = lowpassFor(strip.lowpassHz, fs);
  c.eq.reserve(strip.eq.size());
  for (EqBand const& b : strip.eq) {
    c.eq.push_back(BiquadCoeffs::eqBand(b.type, b.frequency, b.gainDb, b.q, fs));
  }
  if (strip.compressor) c.compressor = CompressorConfig::make(*strip.compressor, sampleRate);
  c.delaySamples =
      std::int32_t(std::lround(std::clamp(settings.delayMs, 0.0, 10000.0) / 1000.0 * fs));
  if (strip.limiter) {
    double const ceilingDb = strip.limiter->ceilingDb;
    c.ceiling = ceilingDb < -60.0 ? float(std::pow(10.0, -60.0 / 20.0))
                                  : float(std::pow(10.0, std::min(ceilingDb, -0.1) / 20.0));
  } else {
    c.ceiling = float(std::pow(10.0, -0.1 / 20.0));
  }
  c.limiterReleaseCoef = std::exp(-1.0 / (fs * 0.08));
  return c;
}

void StripProcessor::prepare(int channelCount, int rate, int maxDelaySamples) {
  channels = std::max(channelCount, 0);
  sampleRate = rate;
  std::size_t const n = std::size_t(channels);
  highpassStates.assign(n, BiquadState{});
  lowpassStates.assign(n, BiquadState{});
  eqStates.assign(std::size_t(kEqBands) * n, BiquadState{});
  eqBands = kEqBands;
  limiter.prepare(channels, rate);
  delay.prepare(channels, std::max(maxDelaySamples, 1) + 1);
}

StripResult StripProcessor::process(StripConfig const& config, float* const* audio, int frames,
                                    float const* gainRowA, float const* gainRowB,
                                    float* scratch) noexcept {
  int const m = std::max(0, std::min(config.channels, channels));
  frames = std::max(frames, 0);
  std::size_t const len = std::size_t(frames);
  std::size_t const cc = std::size_t(std::max(config.channels, 0));

  if (config.matrix.empty() || config.matrix.size() != cc * cc) {
    if (config.trimGain != 1.0f) {
      for (int c = 0; c < m; ++c) {
        for (std::size_t i = 0; i < len; ++i) audio[c][i] *= config.trimGain;
      }
    }
  } else {
    for (int c = 0; c < m; ++c)
      std::memcpy(scratch + std::size_t(c) * len, audio[c], len * sizeof(float));
    for (int j = 0; j < m; ++j) {
      float* out = audio[j];
      std::fill(out, out + len, 0.0f);
      for (int k = 0; k < m; ++k) {
        float const g = config.matrix[std::size_t(j) * cc + std::size_t(k)] * config.trimGain;
        if (g == 0.0f) continue;
        float const* in = scratch + std::size_t(k) * len;
        for (std::size_t i = 0; i < len; ++i) out[i] += g * in[i];
      }
    }
  }

  // The filters as one cascade; an identity filter is skipped and its states kept.
  BiquadCoeffs const* coeffs[kEqBands + 2];
  BiquadState* states[kEqBands + 2];
  int stages = 0;
  if (!config.highpass.isIdentity()) {
    coeffs[stages] = &config.highpass;
    states[stages++] = highpassStates.data();
  }
  if (!config.lowpass.isIdentity()) {
    coeffs[stages] = &config.lowpass;
    states[stages++] = lowpassStates.data();
  }
  std::size_t const bands =
      std::min({std::size_t(std::max(eqBands, 0)), config.eq.size(), std::size_t(kEqBands)});
  for (std::size_t b = 0; b < bands; ++b) {
    if (config.eq[b].isIdentity()) continue;
    coeffs[stages] = &config.eq[b];
    states[stages++] = eqStates.data() + b * std::size_t(channels);
  }
  runBiquadCascade(coeffs, states, stages, audio, m, frames);

  StripResult result;
  result.compressorReductionDb = compressor.process(config.compressor, audio, m, frames, nullptr);
  delay.process(config.delaySamples, audio, m, frames);
  if (gainRowA != nullptr || gainRowB != nullptr) {
    for (int c = 0; c < m; ++c) {
      for (std::size_t i = 0; i < len; ++i) {
        float const a = gainRowA != nullptr ? gainRowA[i] : 1.0f;
        float const b = gainRowB != nullptr ? gainRowB[i] : 1.0f;
        audio[c][i] *= a * b;
      }
    }
  }
  result.limiterReductionDb =
      limiter.process(config.ceiling, config.limiterReleaseCoef, audio, m, frames);
  return result;
}

}  // namespace tarnel::audio
