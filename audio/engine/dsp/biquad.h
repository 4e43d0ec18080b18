#pragma once
// Second-order filter coefficients and memories, run in transposed direct form II in double
// precision. The design functions run on the control thread; run() on the block thread.

namespace tarnel::audio {

// The leading denominator coefficient is already divided out.
struct BiquadCoeffs {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  bool isIdentity() const noexcept {
    return b0 == 1.0 && b1 == 0.0 && b2 == 0.0 && a1 == 0.0 && a2 == 0.0;
  }
  bool operator==(BiquadCoeffs const&) const = default;

  // 2nd-order Butterworth high-pass at `hz` (designed as given; callers clamp).
  static BiquadCoeffs highpass(double hz, double sampleRate);
  // 2nd-order Butterworth low-pass at `hz` (designed as given; callers decide on the identity).
  static BiquadCoeffs lowpass(double hz, double sampleRate);
  // EQ bands: type 0 peak, 1 low shelf, 2 high shelf, 3 notch. The identity when the band does
  // nothing: frequency outside (0, 0.4995 fs), gain 0 (not for a notch), q <= 0 (peak, notch)
  // or an unknown type.
  static BiquadCoeffs eqBand(int type, double hz, double gainDb, double q, double sampleRate);
};

struct BiquadState {
  double s1 = 0.0;
  double s2 = 0.0;

  // Clears memories that are not finite or so small that they would turn denormal.
  void guard() noexcept;
};

// Highest frequency a filter is designed at: just below half the sample rate.
inline double filterLimit(double sampleRate) {
  return sampleRate * 0.5 * 0.999;
}

// One-pole coefficient of a time constant of `ms` milliseconds; 0 (jump at once) for ms <= 0.
double timeCoef(double ms, double sampleRate);

// Filters `frames` samples in place, then guards the state. Block thread.
void runBiquad(BiquadCoeffs const& c, BiquadState& s, float* samples, int frames) noexcept;

// Filters channels 0 .. n-1 in place, channel c with states[c], then guards the states. Runs
// two channels side by side, so that their independent recursions overlap in the pipeline.
void runBiquads(BiquadCoeffs const& c, BiquadState* states, float* const* audio, int n,
                int frames) noexcept;

// Runs `stages` filters one after another over channels 0 .. n-1 in place: stage k with
// coefficients *coeffs[k] and channel c with states[k][c]; then guards the states. The result is
// that of runBiquads stage by stage (each stage's output rounded to float), but stages and
// channel pairs run together so that their recursions overlap. Block thread.
void runBiquadCascade(BiquadCoeffs const* const* coeffs, BiquadState* const* states, int stages,
                      float* const* audio, int n, int frames) noexcept;

// One sample through the filter, without the guard.
inline double tickBiquad(BiquadCoeffs const& c, BiquadState& s, double x) noexcept {
  double const y = c.b0 * x + s.s1;
  s.s1 = c.b1 * x - c.a1 * y + s.s2;
  s.s2 = c.b2 * x - c.a2 * y;
  return y;
}

}  // namespace tarnel::audio
