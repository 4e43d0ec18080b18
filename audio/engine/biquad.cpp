/*
 * Designs second-order filters and runs them in place over blocks of float samples. The design
 * functions divide all coefficients by a0, so the run loops need only five numbers and no
 * division. Each channel keeps its own two-value state between blocks, while the coefficients are
 * shared. Filtering is done in double precision, and every block ends with a guard on the state.
 */
#include "audio/engine/biquad.h"

#include <cmath>
#include <numbers>

namespace tarnel::audio {

namespace {

// 2nd-order Butterworth (Q = 1/sqrt 2): the two designs differ only in the sign of cos w in
// the numerator.
BiquadCoeffs butterworth(double hz, double fs, bool high) {
  // w is the corner as an angle per sample: 12000 Hz at 48000 Hz gives pi/2. alpha is sin w /
  // (2Q), which for this Q equals sin w / sqrt 2.
  double const w = 2.0 * std::numbers::pi * hz / fs;
  double const alpha = std::sin(w) / std::sqrt(2.0);
  double const cw = std::cos(w);
  double const a0 = 1.0 + alpha;
  double const n = high ? 1.0 + cw : 1.0 - cw;
  BiquadCoeffs c;
  c.b0 = n / 2.0 / a0;
  c.b1 = (high ? -n : n) / a0;
  c.b2 = c.b0;
  c.a1 = -2.0 * cw / a0;
  c.a2 = (1.0 - alpha) / a0;
  return c;
}

}  // namespace

BiquadCoeffs BiquadCoeffs::highpass(double hz, double sampleRate) {
  return butterworth(hz, sampleRate, true);
}

BiquadCoeffs BiquadCoeffs::lowpass(double hz, double sampleRate) {
  return butterworth(hz, sampleRate, false);
}

// The type numbers are those of EqBand. A frequency outside the usable range, NaN included, gives
// default coefficients, as does an unknown type.
BiquadCoeffs BiquadCoeffs::eqBand(int type, double f, double g, double q, double fs) {
  if (!(f > 0.0 && f < filterLimit(fs))) return {};
  // A is the square root of the linear gain, because the peak and shelf formulas apply it twice:
  // +12 dB gives about 1.995, and A squared is about 3.98.
  double const A = std::pow(10.0, g / 40.0);
  double const w = 2.0 * std::numbers::pi * f / fs;
  double const cw = std::cos(w);
  double const sw = std::sin(w);
  BiquadCoeffs c;
  switch (type) {
    case 0: {  // peak
      if (!(q > 0.0) || g == 0.0) return {};
      double const alpha = sw / (2.0 * q);
      double const a0 = 1.0 + alpha / A;
      c.b0 = (1.0 + alpha * A) / a0;
      c.b1 = -2.0 * cw / a0;
      c.a1 = c.b1;
      c.b2 = (1.0 - alpha * A) / a0;
      c.a2 = (1.0 - alpha / A) / a0;
      return c;
    }
    // Gain is A squared at 0 Hz and 1 at half the sample rate. q plays no part, because the slope
    // is fixed.
    case 1: {  // low shelf, slope 1
      if (g == 0.0) return {};
      double const alpha = sw / 2.0 * std::sqrt(2.0);
      double const s = 2.0 * std::sqrt(A) * alpha;
      double const a0 = (A + 1.0) + (A - 1.0) * cw + s;
      c.b0 = A * ((A + 1.0) - (A - 1.0) * cw + s) / a0;
      c.b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cw) / a0;
      c.b2 = A * ((A + 1.0) - (A - 1.0) * cw - s) / a0;
      c.a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cw) / a0;
      c.a2 = ((A + 1.0) + (A - 1.0) * cw - s) / a0;
      return c;
    }
    // The mirror image of the low shelf: the signs of the cos w terms flip, so the gain is 1 at 0
    // Hz and A squared at half the sample rate.
    case 2: {  // high shelf, slope 1
      if (g == 0.0) return {};
      double const alpha = sw / 2.0 * std::sqrt(2.0);
      double const s = 2.0 * std::sqrt(A) * alpha;
      double const a0 = (A + 1.0) - (A - 1.0) * cw + s;
      c.b0 = A * ((A + 1.0) + (A - 1.0) * cw + s) / a0;
      c.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw) / a0;
      c.b2 = A * ((A + 1.0) + (A - 1.0) * cw - s) / a0;
      c.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cw) / a0;
      c.a2 = ((A + 1.0) - (A - 1.0) * cw - s) / a0;
      return c;
    }
    // The numerator's zeros lie on the unit circle at w, which cancels that frequency completely;
    // a larger q narrows the cut.
    case 3: {  // notch; the gain is ignored
      if (!(q > 0.0)) return {};
      double const alpha = sw / (2.0 * q);
      double const a0 = 1.0 + alpha;
      c.b0 = 1.0 / a0;
      c.b2 = c.b0;
      c.b1 = -2.0 * cw / a0;
      c.a1 = c.b1;
      c.a2 = (1.0 - alpha) / a0;
      return c;
    }
    default:
      return {};
  }
}

// NaN or infinity would otherwise circulate in the feedback for good. Tiny values become exact
// zero, so a fading tail does not sink into denormal numbers, which many processors handle slowly.
void BiquadState::guard() noexcept {
  if (!std::isfinite(s1) || std::fabs(s1) <= 1e-25) s1 = 0.0;
  if (!std::isfinite(s2) || std::fabs(s2) <= 1e-25) s2 = 0.0;
}

// The factor by which a one-pole smoother decays per sample, reaching 1/e after ms. 10 ms at 48000
// Hz is 480 samples, giving about 0.9979. Zero, negative or NaN times give 0, meaning no
// smoothing.
double timeCoef(double ms, double sampleRate) {
  if (!(ms > 0.0) || !(sampleRate > 0.0)) return 0.0;
  return std::exp(-1.0 / (sampleRate * ms / 1000.0));
}

// Transposed direct form II. s1 must be updated before s2, since it needs the s2 of the previous
// sample.
void runBiquad(BiquadCoeffs const& c, BiquadState& s, float* x, int frames) noexcept {
  double s1 = s.s1, s2 = s.s2;
  double const b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  for (int i = 0; i < frames; ++i) {
    double const in = x[i];
    double const y = b0 * in + s1;
    s1 = b1 * in - a1 * y + s2;
    s2 = b2 * in - a2 * y;
    x[i] = float(y);
  }
  s.s1 = s1;
  s.s2 = s2;
  s.guard();
}

// Gives each channel the same arithmetic as runBiquad, two channels per pass. With n = 5 the pairs
// are 0-1 and 2-3, and channel 4 goes to runBiquad at the end.
void runBiquads(BiquadCoeffs const& c, BiquadState* states, float* const* audio, int n,
                int frames) noexcept {
  int ch = 0;
  double const b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  for (; ch + 1 < n; ch += 2) {
    BiquadState& sa = states[ch];
    BiquadState& sb = states[ch + 1];
    float* xa = audio[ch];
    float* xb = audio[ch + 1];
    // These are filter memories, not coefficients: the leading a or b names the channel of the
    // pair, so a1s is s1 of the first channel, unrelated to the coefficient a1.
    double a1s = sa.s1, a2s = sa.s2, b1s = sb.s1, b2s = sb.s2;
    for (int i = 0; i < frames; ++i) {
      double const ia = xa[i];
      double const ib = xb[i];
      double const ya = b0 * ia + a1s;
      double const yb = b0 * ib + b1s;
      a1s = b1 * ia - a1 * ya + a2s;
      b1s = b1 * ib - a1 * yb + b2s;
      a2s = b2 * ia - a2 * ya;
      b2s = b2 * ib - a2 * yb;
      xa[i] = float(ya);
      xb[i] = float(yb);
    }
    sa.s1 = a1s;
    sa.s2 = a2s;
    sb.s1 = b1s;
    sb.s2 = b2s;
    sa.guard();
    sb.guard();
  }
  if (ch < n) runBiquad(c, states[ch], audio[ch], frames);
}

}  // namespace tarnel::audio
