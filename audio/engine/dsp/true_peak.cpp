#include "audio/engine/dsp/true_peak.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/engine/dsp/block_kernels.h"

namespace tarnel::audio {

namespace {

struct Kernel {
  float h[TruePeak::kPhases][TruePeak::kTaps];
  // Each coefficient 8 times over, phase-major: whole vectors of one coefficient for the kernels.
  alignas(32) float splat[TruePeak::kPhases * TruePeak::kTaps * 8];

  Kernel() {
    constexpr int n = TruePeak::kTaps * TruePeak::kPhases;  // 48
    for (int i = 0; i < n; ++i) {
      double const x = (i - 23.5) / 4.0;
      double const sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      double const w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 47.0) +
                       0.08 * std::cos(4.0 * std::numbers::pi * i / 47.0);
      h[i % TruePeak::kPhases][i / TruePeak::kPhases] = float(sinc * w);
    }
    for (int p = 0; p < TruePeak::kPhases; ++p) {
      for (int t = 0; t < TruePeak::kTaps; ++t) {
        for (int j = 0; j < 8; ++j) splat[(p * TruePeak::kTaps + t) * 8 + j] = h[p][t];
      }
    }
  }
};

Kernel const& kernelTable() {
  static Kernel const table;
  return table;
}

}  // namespace

float TruePeak::kernel(int phase, int tap) noexcept {
  return kernelTable().h[phase][tap];
}

float TruePeak::process(float const* samples, int count) noexcept {
  if (count <= 0) return 0.0f;
  float const best =
      blockKernels().truePeak(kernelTable().splat, history.data() + 1, samples, count);
  // Keep the 12 newest samples, in time order.
  std::size_t const n = std::size_t(count);
  if (n >= history.size()) {
    std::memcpy(history.data(), samples + (n - history.size()), sizeof history);
  } else {
    std::memmove(history.data(), history.data() + n, (history.size() - n) * sizeof(float));
    std::memcpy(history.data() + (history.size() - n), samples, n * sizeof(float));
  }
  return best;
}

}  // namespace tarnel::audio
