#include "audio/engine/channel_processor.h"

#include <algorithm>
#include <cmath>

#include "audio/document/strip.h"

namespace tarnel::audio {

namespace {

double dbToLinear(double db) {
  return std::pow(10.0, db / 20.0);
}

GateConfig makeGate(GateSettings const& s, double fs) {
  GateConfig g;
  g.enabled = true;
  double const threshold = std::clamp(s.thresholdDb, -120.0, 0.0);
  g.openLevel = dbToLinear(threshold);
  g.closeLevel = dbToLinear(threshold - 4.0);
  g.rangeDb = std::clamp(s.rangeDb, -120.0, 0.0);
  g.rangeGain = g.rangeDb <= -120.0 ? 0.0f : float(dbToLinear(g.rangeDb));
  g.attackCoef = timeCoef(std::clamp(s.attackMs, 0.0, 1000.0), fs);
  g.releaseCoef = timeCoef(std::clamp(s.releaseMs, 0.0, 10000.0), fs);
  g.holdSamples = std::int32_t(std::lround(std::clamp(s.holdMs, 0.0, 5000.0) / 1000.0 * fs));
  g.detectorCoef = timeCoef(30.0, fs);
  return g;
}

DeesserConfig makeDeesser(DeesserSettings const& s, double fs) {
  DeesserConfig d;
  double const f = s.frequency;
  d.enabled = f > 0.0 && f < filterLimit(fs);
  if (d.enabled) {
    d.low = BiquadCoeffs::lowpass(f, fs);
    d.detect = BiquadCoeffs::highpass(f, fs);
  }
  d.thresholdDb = std::clamp(s.thresholdDb, -120.0, 0.0);
  d.detectAttackCoef = timeCoef(0.5, fs);
  d.detectReleaseCoef = timeCoef(60.0, fs);
  d.gainAttackCoef = timeCoef(0.5, fs);
  d.gainReleaseCoef = timeCoef(60.0, fs);
  return d;
}

}  // namespace

BiquadCoeffs highpassFor(std::optional<double> hz, double fs) {
  if (!hz || !(*hz > 0.0)) return {};
  return BiquadCoeffs::highpass(std::min(*hz, filterLimit(fs)), fs);
}

BiquadCoeffs lowpassFor(std::optional<double> hz, double fs) {
  if (!hz || !(*hz > 0.0 && *hz < filterLimit(fs))) return {};
  return BiquadCoeffs::lowpass(*hz, fs);
}

ChannelProcConfig ChannelProcConfig::make(Strip const& strip, int sampleRate) {
  double const fs = sampleRate;
  ChannelProcConfig c;
  if (strip.gate) c.gate = makeGate(*strip.gate, fs);
  c.highpass = highpassFor(strip.highpassHz, fs);
  c.lowpass = lowpassFor(strip.lowpassHz, fs);
  for (EqBand const& band : strip.eq) {
    BiquadCoeffs const b = BiquadCoeffs::eqBand(band.type, band.frequency, band.gainDb, band.q, fs);
    if (!b.isIdentity()) c.eq.push_back(b);
  }
  if (strip.compressor) c.compressor = CompressorConfig::make(*strip.compressor, sampleRate);
  if (strip.deesser) c.deesser = makeDeesser(*strip.deesser, fs);
  c.active = !c.highpass.isIdentity() || !c.lowpass.isIdentity() || c.gate.enabled ||
             !c.eq.empty() || c.compressor.enabled || c.deesser.enabled;
  return c;
}

GateResult Gate::process(GateConfig const& config, float* const* channels, int channelCount,
                         int frames) noexcept {
  if (!config.enabled) {
    *this = Gate{};
    return {};
  }
  if (fresh) {
    holdLeft = config.holdSamples;
    fresh = false;
  }
  float reduction = 0.0f;
  double const det = config.detectorCoef;
  for (int i = 0; i < frames; ++i) {
    float u = 0.0f;
    for (int c = 0; c < channelCount; ++c) u = std::max(u, std::fabs(channels[c][i]));
    if (envelope <= u) {
      envelope = u;
    } else {
      envelope = det * envelope + (1.0 - det) * u;
    }
    if (envelope < 1e-12) envelope = 0.0;

    if (envelope >= config.openLevel) {
      open = true;
      holdLeft = config.holdSamples;
    } else if (!open) {
      // stays closed
    } else if (envelope >= config.closeLevel) {
      holdLeft = config.holdSamples;
    } else if (holdLeft > 0) {
      --holdLeft;
    } else {
      open = false;
    }

    double const target = open ? 0.0 : config.rangeDb;
    double const coef = gainDb < target ? config.attackCoef : config.releaseCoef;
    gainDb = coef * gainDb + (1.0 - coef) * target;
    if (std::fabs(gainDb - target) < 1e-6) gainDb = target;
    if (gainDb != 0.0) {
      float const g = gainDb == target ? config.rangeGain : float(dynamicsGain(gainDb));
      for (int c = 0; c < channelCount; ++c) channels[c][i] *= g;
    }
    reduction = std::max(reduction, float(-gainDb));
  }
  if (!std::isfinite(envelope)) envelope = 0.0;
  if (!std::isfinite(gainDb)) gainDb = 0.0;
  return {reduction, !open};
}

float Deesser::process(DeesserConfig const& config, float* const* channels, int channelCount,
                       int frames, float* scratch) noexcept {
  if (!config.enabled) {
    envelope = 0.0;
    gainDb = 0.0;
    std::fill(lowStates.begin(), lowStates.end(), BiquadState{});
    std::fill(detectStates.begin(), detectStates.end(), BiquadState{});
    return 0.0f;
  }
  int const n = std::min(channelCount, int(lowStates.size()));
  std::size_t const len = std::size_t(std::max(frames, 0));
  for (int c = 0; c < n; ++c) {
    float* low = scratch + std::size_t(c) * len;
    std::copy(channels[c], channels[c] + len, low);
    runBiquad(config.low, lowStates[std::size_t(c)], low, frames);
  }
  float reduction = 0.0f;
  double const threshold = config.thresholdDb;
  double const thresholdLevel = dbToLinear(threshold) * (1.0 - 1e-9);
  for (int i = 0; i < frames; ++i) {
    double h = 0.0;
    for (int c = 0; c < n; ++c) {
      h = std::max(h, std::fabs(tickBiquad(config.detect, detectStates[std::size_t(c)],
                                           double(channels[c][i]))));
    }
    double const ec = envelope < h ? config.detectAttackCoef : config.detectReleaseCoef;
    envelope = ec * envelope + (1.0 - ec) * h;
    if (envelope < 1e-12) envelope = 0.0;
    double target = 0.0;
    // Below the threshold (with a margin far above the logarithm's rounding) no logarithm is
    // needed.
    if (envelope > 1e-6 && !(envelope < thresholdLevel)) {
      double const levelDb = 20.0 * std::log10(envelope);
      target = levelDb <= threshold ? 0.0 : std::max(-0.75 * (levelDb - threshold), -20.0);
    }
    double const gc = gainDb > target ? config.gainAttackCoef : config.gainReleaseCoef;
    gainDb = gc * gainDb + (1.0 - gc) * target;
    if (std::fabs(gainDb - target) < 1e-6) gainDb = target;
    if (gainDb != 0.0) {
      // Only the part above the low band is attenuated.
      float const w = float(dynamicsGain(gainDb));
      for (int c = 0; c < n; ++c) {
        float const low = scratch[std::size_t(c) * len + std::size_t(i)];
        channels[c][i] = (channels[c][i] - low) * w + low;
      }
    }
    reduction = std::max(reduction, float(-gainDb));
  }
  if (!std::isfinite(envelope)) envelope = 0.0;
  if (!std::isfinite(gainDb)) gainDb = 0.0;
  for (BiquadState& s : detectStates) s.guard();
  return reduction;
}

void ChannelProcessor::prepare(int channelCount) {
  channels = std::max(channelCount, 1);
  std::size_t const n = std::size_t(channels);
  gate = Gate{};
  highpassStates.assign(n, BiquadState{});
  lowpassStates.assign(n, BiquadState{});
  eqStates.assign(std::size_t(ChannelProcConfig::kMaxEqBands) * n, BiquadState{});
  compressor = Compressor{};
  deesser.lowStates.assign(n, BiquadState{});
  deesser.detectStates.assign(n, BiquadState{});
  deesser.envelope = 0.0;
  deesser.gainDb = 0.0;
}

void runFilterStage(BiquadCoeffs const& coeffs, std::vector<BiquadState>& states,
                    float* const* audio, int n, int frames, bool zeroWhenIdentity) noexcept {
  if (coeffs.isIdentity()) {
    if (zeroWhenIdentity) std::fill(states.begin(), states.end(), BiquadState{});
    return;
  }
  runBiquads(coeffs, states.data(), audio, n, frames);
}

ChannelProcResult ChannelProcessor::process(ChannelProcConfig const& config, float* const* audio,
                                            int channelCount, int frames, float const* key,
                                            float* scratch) noexcept {
  int const n = std::max(0, std::min(channelCount, channels));
  frames = std::max(frames, 0);
  ChannelProcResult result;
  GateResult const g = gate.process(config.gate, audio, n, frames);
  runFilterStage(config.highpass, highpassStates, audio, n, frames, true);
  runFilterStage(config.lowpass, lowpassStates, audio, n, frames, true);
  std::size_t const bands = std::min<std::size_t>(config.eq.size(), ChannelProcConfig::kMaxEqBands);
  for (std::size_t b = 0; b < bands; ++b) {
    runBiquads(config.eq[b], eqStates.data() + b * std::size_t(channels), audio, n, frames);
  }
  result.compressorReductionDb = compressor.process(config.compressor, audio, n, frames, key);
  result.deesserReductionDb = deesser.process(config.deesser, audio, n, frames, scratch);
  result.gateReductionDb = g.reductionDb;
  result.gateClosed = config.gate.enabled && g.closed;
  return result;
}

}  // namespace tarnel::audio
