#include "audio/engine/dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnel::audio {

namespace {

// 2nd-order Butterworth (Q = 1/sqrt 2): the two designs differ only in the sign of cos w in
// the numerator.
BiquadCoeffs butterworth(double hz, double fs, bool high) {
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

using v2d = double __attribute__((vector_size(16)));

// Rounds both lanes to float and back, as storing a stage's output would.
inline v2d roundToFloat(v2d y) noexcept {
#if defined(__SSE2__)
  return _mm_cvtps_pd(_mm_cvtpd_ps(y));
#else
  return v2d{double(float(y[0])), double(float(y[1]))};
#endif
}

// K stages over one channel pair (lanes a and b) or, when !Pair, over channel a alone. The
// states live in registers for the whole block; the stages of one sample depend on each other
// but each stage's recursion only on itself, so the pipeline overlaps them.
template <int K, bool Pair>
void cascadeKernel(BiquadCoeffs const* const* coeffs, BiquadState* const* states, int ch, float* a,
                   float* b, int frames) noexcept {
  v2d b0[K], b1[K], b2[K], a1[K], a2[K], s1[K], s2[K];
  for (int k = 0; k < K; ++k) {
    BiquadCoeffs const& c = *coeffs[k];
    b0[k] = v2d{c.b0, c.b0};
    b1[k] = v2d{c.b1, c.b1};
    b2[k] = v2d{c.b2, c.b2};
    a1[k] = v2d{c.a1, c.a1};
    a2[k] = v2d{c.a2, c.a2};
    BiquadState const& sa = states[k][ch];
    BiquadState const& sb = Pair ? states[k][ch + 1] : sa;
    s1[k] = v2d{sa.s1, sb.s1};
    s2[k] = v2d{sa.s2, sb.s2};
  }
  for (int i = 0; i < frames; ++i) {
    v2d x = {double(a[i]), Pair ? double(b[i]) : 0.0};
    for (int k = 0; k < K; ++k) {
      v2d const y = b0[k] * x + s1[k];
      s1[k] = b1[k] * x - a1[k] * y + s2[k];
      s2[k] = b2[k] * x - a2[k] * y;
      x = roundToFloat(y);
    }
    a[i] = float(x[0]);
    if constexpr (Pair) b[i] = float(x[1]);
  }
  for (int k = 0; k < K; ++k) {
    BiquadState& sa = states[k][ch];
    sa.s1 = s1[k][0];
    sa.s2 = s2[k][0];
    sa.guard();
    if constexpr (Pair) {
      BiquadState& sb = states[k][ch + 1];
      sb.s1 = s1[k][1];
      sb.s2 = s2[k][1];
      sb.guard();
    }
  }
}

template <bool Pair>
void cascadeGroup(BiquadCoeffs const* const* coeffs, BiquadState* const* states, int stages, int ch,
                  float* a, float* b, int frames) noexcept {
  switch (stages) {
    case 1:
      return cascadeKernel<1, Pair>(coeffs, states, ch, a, b, frames);
    case 2:
      return cascadeKernel<2, Pair>(coeffs, states, ch, a, b, frames);
    case 3:
      return cascadeKernel<3, Pair>(coeffs, states, ch, a, b, frames);
    default:
      return cascadeKernel<4, Pair>(coeffs, states, ch, a, b, frames);
  }
}

}  // namespace

void runBiquadCascade(BiquadCoeffs const* const* coeffs, BiquadState* const* states, int stages,
                      float* const* audio, int n, int frames) noexcept {
  constexpr int kGroup = 4;
  for (int k = 0; k < stages; k += kGroup) {
    int const group = std::min(kGroup, stages - k);
    int ch = 0;
    for (; ch + 1 < n; ch += 2) {
      cascadeGroup<true>(coeffs + k, states + k, group, ch, audio[ch], audio[ch + 1], frames);
    }
    if (ch < n) cascadeGroup<false>(coeffs + k, states + k, group, ch, audio[ch], nullptr, frames);
  }
}

BiquadCoeffs BiquadCoeffs::highpass(double hz, double sampleRate) {
  return butterworth(hz, sampleRate, true);
}

BiquadCoeffs BiquadCoeffs::lowpass(double hz, double sampleRate) {
  return butterworth(hz, sampleRate, false);
}

BiquadCoeffs BiquadCoeffs::eqBand(int type, double f, double g, double q, double fs) {
  if (!(f > 0.0 && f < filterLimit(fs))) return {};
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

void BiquadState::guard() noexcept {
  if (!std::isfinite(s1) || std::fabs(s1) <= 1e-25) s1 = 0.0;
  if (!std::isfinite(s2) || std::fabs(s2) <= 1e-25) s2 = 0.0;
}

double timeCoef(double ms, double sampleRate) {
  if (!(ms > 0.0) || !(sampleRate > 0.0)) return 0.0;
  return std::exp(-1.0 / (sampleRate * ms / 1000.0));
}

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

void runBiquads(BiquadCoeffs const& c, BiquadState* states, float* const* audio, int n,
                int frames) noexcept {
  int ch = 0;
  double const b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  for (; ch + 1 < n; ch += 2) {
    BiquadState& sa = states[ch];
    BiquadState& sb = states[ch + 1];
    float* xa = audio[ch];
    float* xb = audio[ch + 1];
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
