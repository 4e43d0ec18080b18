/*
 * Turns a strip's settings into filter coefficients and follower constants, then runs them over
 * blocks of audio in place. A config is built once by make(), the processor's states are sized by
 * prepare(), and process() then sends each block through gate, filter cascade, compressor and
 * de-esser, every stage working on what the one before left in the buffers. Gate and de-esser work
 * in chunks: one level is taken across the channels, a serial follower turns it into a gain in dB,
 * and that one gain is applied to every channel. Their envelopes and gains carry over from block
 * to block, and a disabled gate or de-esser puts its own back to rest.
 */
#include "audio/engine/dsp/channel_processor.h"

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
  // The gap between the two levels keeps a signal hovering near the threshold from chattering: at
  // -40 dB the gate opens at 0.01 but starts to close only below about 0.0063 (-44 dB).
  g.closeLevel = dbToLinear(threshold - 4.0);
  g.rangeDb = std::clamp(s.rangeDb, -120.0, 0.0);
  // The bottom of the range means silence, so it maps to exactly 0 rather than to the 1e-6 that
  // -120 dB would give.
  g.rangeGain = g.rangeDb <= -120.0 ? 0.0f : float(dbToLinear(g.rangeDb));
  g.attackCoef = timeCoef(std::clamp(s.attackMs, 0.0, 1000.0), fs);
  g.releaseCoef = timeCoef(std::clamp(s.releaseMs, 0.0, 10000.0), fs);
  // Milliseconds to whole samples: 50 ms at 48 kHz gives 2400.
  g.holdSamples = std::int32_t(std::lround(std::clamp(s.holdMs, 0.0, 5000.0) / 1000.0 * fs));
  g.detectorCoef = timeCoef(30.0, fs);
  return g;
}

DeesserConfig makeDeesser(DeesserSettings const& s, double fs) {
  DeesserConfig d;
  double const f = s.frequency;
  // A split at zero or beyond the filter limit leaves no band to treat, so the stage turns off; a
  // NaN frequency fails both comparisons and does the same.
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
  // The negated test also sends NaN to the identity. Above the limit the frequency is lowered, not
  // dropped, since such a high-pass must still remove nearly everything: at 48 kHz, 30000 Hz is
  // designed at 23976 Hz.
  if (!hz || !(*hz > 0.0)) return {};
  return BiquadCoeffs::highpass(std::min(*hz, filterLimit(fs)), fs);
}

BiquadCoeffs lowpassFor(std::optional<double> hz, double fs) {
  // Unlike the high-pass, a cutoff at or above the limit means there is nothing to remove, so no
  // filter is made.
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
  // A new or re-enabled gate starts open with a full hold, so quiet material at the start is held
  // for that time before the gate begins to close.
  if (fresh) {
    holdLeft = config.holdSamples;
    fresh = false;
  }
  float reduction = 0.0f;
  double const det = config.detectorCoef;
  // Per chunk: the detector input, the serial envelope, hold and gain, then the gains.
  float level[kDynamicsChunk];
  double db[kDynamicsChunk];
  float gain[kDynamicsChunk];
  bool atRange[kDynamicsChunk];
  for (int at = 0; at < frames; at += kDynamicsChunk) {
    int const m = std::min(kDynamicsChunk, frames - at);
    dsp::peakLevels(channels, channelCount, at, m, level);
    bool moved = false;
    for (int i = 0; i < m; ++i) {
      double const u = level[i];
      double const decayed = det * envelope + (1.0 - det) * u;
      // Rises at once to a louder sample and decays exponentially otherwise, so the gate can open
      // on the very sample that crosses the level.
      envelope = envelope <= u ? u : decayed;
      envelope = envelope < 1e-12 ? 0.0 : envelope;

      // Reaching openLevel opens the gate; while open, staying at or above closeLevel keeps
      // refilling the hold. Only below closeLevel does the hold count down, and the gate closes on
      // the sample after it reaches zero. A closed gate ignores levels between the two.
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
      // The first coefficient serves a falling gain, the second a rising one, hence release before
      // attack here.
      gainDb = follow(gainDb, target, config.releaseCoef, config.attackCoef, 1e-6);
      db[i] = gainDb;
      atRange[i] = gainDb == target;
      moved = moved || gainDb != 0.0;
      reduction = std::max(reduction, float(-gainDb));
    }
    // With the gain at 0 dB throughout the chunk, the samples stay bit for bit as they were.
    if (!moved) continue;
    dynamicsGains(db, gain, m);
    // Where the gain has landed on the closed target, the precomputed rangeGain replaces the
    // converted value, which makes a -120 dB range true silence. An open gate also sits on its
    // target, 0 dB, so the second test keeps rangeGain away from it.
    for (int i = 0; i < m; ++i) gain[i] = atRange[i] && db[i] != 0.0 ? config.rangeGain : gain[i];
    dsp::applyGains(channels, channelCount, at, m, gain);
  }
  // The followers are recursive, so a non-finite value would otherwise persist into every later
  // block.
  if (!std::isfinite(envelope)) envelope = 0.0;
  if (!std::isfinite(gainDb)) gainDb = 0.0;
  return {reduction, !open};
}

namespace {

using dsp::v2d;

// The de-esser's two filters over one channel pair (or channel a alone when !Pair): the low
// band as float into lowA/lowB, and the largest magnitude of the detected band folded into
// peak[i].
template <bool Pair>
void splitBands(DeesserConfig const& config, BiquadState* lowStates, BiquadState* detectStates,
                int ch, float const* a, float const* b, float* lowA, float* lowB, double* peak,
                int len) noexcept {
  BiquadCoeffs const& l = config.low;
  BiquadCoeffs const& d = config.detect;
  BiquadState& la = lowStates[ch];
  // Without a pair, lane 1 only shadows channel a's state with zero input; its results are neither
  // output nor stored back.
  BiquadState& lb = Pair ? lowStates[ch + 1] : la;
  BiquadState& da = detectStates[ch];
  BiquadState& db = Pair ? detectStates[ch + 1] : da;
  v2d ls1 = {la.s1, lb.s1}, ls2 = {la.s2, lb.s2}, ds1 = {da.s1, db.s1}, ds2 = {da.s2, db.s2};
  for (int i = 0; i < len; ++i) {
    v2d const x = {double(a[i]), Pair ? double(b[i]) : 0.0};
    v2d const yl = l.b0 * x + ls1;
    // ls1 must be updated first, because it needs ls2 from the previous sample.
    ls1 = l.b1 * x - l.a1 * yl + ls2;
    ls2 = l.b2 * x - l.a2 * yl;
    v2d const yd = d.b0 * x + ds1;
    ds1 = d.b1 * x - d.a1 * yd + ds2;
    ds2 = d.b2 * x - d.a2 * yd;
    lowA[i] = float(yl[0]);
    double h = std::max(peak[i], std::fabs(yd[0]));
    if constexpr (Pair) {
      lowB[i] = float(yl[1]);
      h = std::max(h, std::fabs(yd[1]));
    }
    peak[i] = h;
  }
  la.s1 = ls1[0];
  la.s2 = ls2[0];
  da.s1 = ds1[0];
  da.s2 = ds2[0];
  if constexpr (Pair) {
    lb.s1 = ls1[1];
    lb.s2 = ls2[1];
    db.s1 = ds1[1];
    db.s2 = ds2[1];
  }
}

}  // namespace

float Deesser::process(DeesserConfig const& config, float* const* channels, int channelCount,
                       int frames, float* scratch) noexcept {
  if (!config.enabled) {
    // Fields are cleared one by one because assigning a fresh Deesser would empty the state
    // vectors, and their size limits how many channels are processed.
    envelope = 0.0;
    gainDb = 0.0;
    std::fill(lowStates.begin(), lowStates.end(), BiquadState{});
    std::fill(detectStates.begin(), detectStates.end(), BiquadState{});
    return 0.0f;
  }
  int const n = std::min(channelCount, int(lowStates.size()));
  std::size_t const len = std::size_t(std::max(frames, 0));
  float reduction = 0.0f;
  double const threshold = config.thresholdDb;
  double const thresholdLevel = dbToLinear(threshold) * (1.0 - 1e-9);
  double peak[kDynamicsChunk];
  double db[kDynamicsChunk];
  float w[kDynamicsChunk];
  for (int at = 0; at < frames; at += kDynamicsChunk) {
    int const m = std::min(kDynamicsChunk, frames - at);
    // splitBands only raises these values, so each chunk has to start from zero.
    std::fill(peak, peak + m, 0.0);
    int c = 0;
    // Channels go two at a time, a last odd one alone: with three, 0 and 1 share a call and 2
    // follows. Each channel's low band lies in scratch at c * len, the stride being the whole
    // block, not the chunk.
    for (; c + 1 < n; c += 2) {
      splitBands<true>(config, lowStates.data(), detectStates.data(), c, channels[c] + at,
                       channels[c + 1] + at, scratch + std::size_t(c) * len + std::size_t(at),
                       scratch + std::size_t(c + 1) * len + std::size_t(at), peak, m);
    }
    if (c < n) {
      splitBands<false>(config, lowStates.data(), detectStates.data(), c, channels[c] + at, nullptr,
                        scratch + std::size_t(c) * len + std::size_t(at), nullptr, peak, m);
    }
    // One loop for both followers, so that their recursions overlap.
    bool moved = false;
    for (int i = 0; i < m; ++i) {
      envelope = follow(envelope, peak[i], config.detectReleaseCoef, config.detectAttackCoef, 0.0);
      envelope = envelope < 1e-12 ? 0.0 : envelope;
      // Below the threshold (with a margin far above the logarithm's rounding) no logarithm is
      // needed.
      double target = 0.0;
      if (envelope > 1e-6 && !(envelope < thresholdLevel)) {
        double const levelDb = 20.0 * dsp::log10Lanes(v2d{envelope, envelope})[0];
        // Three quarters of the excess over the threshold is taken off, at most 20 dB: with a
        // threshold of -30 dB, a level of -18 dB gives -9 dB.
        target = levelDb <= threshold ? 0.0 : std::max(-0.75 * (levelDb - threshold), -20.0);
      }
      // Here attack is the falling gain, so the coefficients come in the opposite order to the
      // gate's.
      gainDb = follow(gainDb, target, config.gainAttackCoef, config.gainReleaseCoef, 1e-6);
      db[i] = gainDb;
      moved = moved || gainDb != 0.0;
      reduction = std::max(reduction, float(-gainDb));
    }
    if (!moved) continue;
    // Only the part above the low band is attenuated.
    dynamicsGains(db, w, m);
    for (c = 0; c < n; ++c) {
      float* x = channels[c] + at;
      float const* low = scratch + std::size_t(c) * len + std::size_t(at);
      for (int i = 0; i < m; ++i) {
        // Scales what remains after subtracting the low band, then adds that band back: x 0.8, low
        // 0.5 and gain 0.5 give 0.65. Samples at 0 dB are skipped, which spares them the rounding
        // of the subtraction.
        if (db[i] != 0.0) x[i] = (x[i] - low[i]) * w[i] + low[i];
      }
    }
  }
  if (!std::isfinite(envelope)) envelope = 0.0;
  if (!std::isfinite(gainDb)) gainDb = 0.0;
  for (BiquadState& st : lowStates) st.guard();
  for (BiquadState& st : detectStates) st.guard();
  return reduction;
}

void ChannelProcessor::prepare(int channelCount) {
  channels = std::max(channelCount, 1);
  std::size_t const n = std::size_t(channels);
  gate = Gate{};
  highpassStates.assign(n, BiquadState{});
  lowpassStates.assign(n, BiquadState{});
  // Room for the maximum number of bands is made up front, since process() indexes these states
  // without ever resizing them.
  eqStates.assign(std::size_t(ChannelProcConfig::kMaxEqBands) * n, BiquadState{});
  compressor = Compressor{};
  deesser.lowStates.assign(n, BiquadState{});
  deesser.detectStates.assign(n, BiquadState{});
  deesser.envelope = 0.0;
  deesser.gainDb = 0.0;
}

ChannelProcResult ChannelProcessor::process(ChannelProcConfig const& config, float* const* audio,
                                            int channelCount, int frames, float const* key,
                                            float* scratch) noexcept {
  // Never more channels than prepare() sized states for; extra ones in the audio pass through
  // untouched.
  int const n = std::max(0, std::min(channelCount, channels));
  frames = std::max(frames, 0);
  ChannelProcResult result;
  GateResult const g = gate.process(config.gate, audio, n, frames);
  // High-pass, low-pass and the EQ bands as one cascade; an absent filter's states rest.
  BiquadCoeffs const* coeffs[ChannelProcConfig::kMaxEqBands + 2];
  BiquadState* states[ChannelProcConfig::kMaxEqBands + 2];
  int stages = 0;
  if (config.highpass.isIdentity()) {
    // Cleared while the filter is absent, so that it starts from rest when it returns instead of
    // from an old signal's tail.
    std::fill(highpassStates.begin(), highpassStates.end(), BiquadState{});
  } else {
    coeffs[stages] = &config.highpass;
    states[stages++] = highpassStates.data();
  }
  if (config.lowpass.isIdentity()) {
    std::fill(lowpassStates.begin(), lowpassStates.end(), BiquadState{});
  } else {
    coeffs[stages] = &config.lowpass;
    states[stages++] = lowpassStates.data();
  }
  std::size_t const bands = std::min<std::size_t>(config.eq.size(), ChannelProcConfig::kMaxEqBands);
  for (std::size_t b = 0; b < bands; ++b) {
    coeffs[stages] = &config.eq[b];
    // The stride is the prepared channel count, not n, so a band keeps its place when a block
    // brings fewer channels: with two prepared, band 3 starts at index 6.
    states[stages++] = eqStates.data() + b * std::size_t(channels);
  }
  runBiquadCascade(coeffs, states, stages, audio, n, frames);
  result.compressorReductionDb = compressor.process(config.compressor, audio, n, frames, key);
  result.deesserReductionDb = deesser.process(config.deesser, audio, n, frames, scratch);
  result.gateReductionDb = g.reductionDb;
  result.gateClosed = config.gate.enabled && g.closed;
  return result;
}

}  // namespace tarnel::audio
