#pragma once
// Signals and measurements shared by the DSP tests.

#include <cmath>
#include <numbers>
#include <vector>

namespace tarnel::audio::test {

inline std::vector<float> sine(double hz, double amplitude, int frames, double rate = 48000.0,
                               double phase = 0.0) {
  std::vector<float> s(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    s[std::size_t(i)] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate + phase));
  }
  return s;
}

// Amplitude of the `hz` component of x[from..], by correlation with a sine and a cosine.
inline double amplitudeAt(std::vector<float> const& x, double hz, std::size_t from,
                          double rate = 48000.0) {
  double si = 0.0, co = 0.0;
  std::size_t n = 0;
  for (std::size_t i = from; i < x.size(); ++i, ++n) {
    double const w = 2.0 * std::numbers::pi * hz * double(i) / rate;
    si += x[i] * std::sin(w);
    co += x[i] * std::cos(w);
  }
  return 2.0 * std::sqrt(si * si + co * co) / double(n);
}

inline double toDb(double ratio) {
  return 20.0 * std::log10(ratio);
}

}  // namespace tarnel::audio::test
