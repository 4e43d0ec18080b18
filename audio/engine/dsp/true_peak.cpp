#include "audio/engine/dsp/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tarnel::audio {

namespace {

// Four lanes, one per phase. Each lane adds its 12 products in tap order, exactly as a scalar
// loop would, so the vector form changes speed only, not results.
typedef float Lanes __attribute__((vector_size(16)));

struct Kernel {
  Lanes taps[TruePeak::kTaps];  // taps[t][p] = h[4t + p]

  Kernel() {
    constexpr int n = TruePeak::kTaps * TruePeak::kPhases;  // 48
    for (int i = 0; i < n; ++i) {
      double const x = (i - 23.5) / 4.0;
      double const sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      double const w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 47.0) +
                       0.08 * std::cos(4.0 * std::numbers::pi * i / 47.0);
      taps[i / TruePeak::kPhases][i % TruePeak::kPhases] = float(sinc * w);
    }
  }
};

Kernel const& kernelTable() {
  static Kernel const table;
  return table;
}

// y[p] for the sample at x[0], x[-t] being the sample t before it.
inline Lanes phases(Lanes const* k, float const* x) noexcept {
  Lanes acc = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int t = 0; t < TruePeak::kTaps; ++t) acc += k[t] * x[-t];
  return acc;
}

inline float largest(Lanes v, float best) noexcept {
  return std::max({best, std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2]), std::fabs(v[3])});
}

}  // namespace

float TruePeak::kernel(int phase, int tap) noexcept {
  return kernelTable().taps[tap][phase];
}

float TruePeak::process(float const* samples, int count) noexcept {
  if (count <= 0) return 0.0f;
  Lanes const* k = kernelTable().taps;
  constexpr int kChunk = 128;
  constexpr int kKeep = kTaps - 1;  // samples of history a window reaches back
  // The 11 newest history samples, then a chunk of input: every window is contiguous.
  float buf[kKeep + kChunk];
  std::memcpy(buf, history.data() + 1, kKeep * sizeof(float));
  float best = 0.0f;
  for (int done = 0; done < count;) {
    int const m = std::min(kChunk, count - done);
    std::memcpy(buf + kKeep, samples + done, std::size_t(m) * sizeof(float));
    float const* x = buf + kKeep;
    int i = 0;
    // Four samples at a time: four independent sums keep the pipeline full.
    for (; i + 4 <= m; i += 4) {
      Lanes const y0 = phases(k, x + i);
      Lanes const y1 = phases(k, x + i + 1);
      Lanes const y2 = phases(k, x + i + 2);
      Lanes const y3 = phases(k, x + i + 3);
      best = largest(y3, largest(y2, largest(y1, largest(y0, best))));
    }
    for (; i < m; ++i) best = largest(phases(k, x + i), best);
    std::memmove(buf, buf + m, kKeep * sizeof(float));
    done += m;
  }
  // Keep the 12 newest samples, in time order.
  history[0] = count >= kTaps ? samples[count - kTaps] : history[std::size_t(count)];
  std::memcpy(history.data() + 1, buf, kKeep * sizeof(float));
  return best;
}

}  // namespace tarnel::audio
