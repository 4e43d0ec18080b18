#pragma once
// Inter-sample peak of one channel by 4x oversampling with a 48-tap windowed-sinc kernel.
// process() runs on the block thread; the shared kernel is built once, thread-safely (the
// loudness meter builds it while it is prepared).

#include <array>
#include <cstdint>

namespace tarnel::audio {

struct TruePeak {
  static constexpr int kTaps = 12;   // taps per phase
  static constexpr int kPhases = 4;  // oversampling factor

  // The last 12 input samples in time order (newest last), so that the taps of a product run
  // over adjacent memory.
  std::array<float, kTaps> history{};

  // The largest oversampled magnitude of the block (0 when count <= 0).
  float process(float const* samples, int count) noexcept;

  // Kernel coefficient of phase p, tap t (h[4t + p]).
  static float kernel(int phase, int tap) noexcept;
};

}  // namespace tarnel::audio
