#include "audio/engine/dsp/vector_sine.h"

#include <cmath>
#include <numbers>

#include "audio/engine/dsp/lane_target.h"

namespace tarnel::audio::dsp {

namespace sine_baseline {
namespace {
#define TARNEL_SINE_FMA 0
#include "audio/engine/dsp/vector_sine_kernel.inc"
#undef TARNEL_SINE_FMA
}  // namespace
}  // namespace sine_baseline

#if TARNEL_LANES_X86
TARNEL_AVX2_FMA_BEGIN
namespace sine_avx2 {
namespace {
#define TARNEL_SINE_FMA 1
#include "audio/engine/dsp/vector_sine_kernel.inc"
#undef TARNEL_SINE_FMA
}  // namespace
}  // namespace sine_avx2
TARNEL_AVX2_FMA_END
#endif

void vectorSine(double const* phases, double* sines, int n) noexcept {
  vectorSine(phases, sines, n, bestLaneIsa());
}

void vectorSine(double const* phases, double* sines, int n, LaneIsa isa) noexcept {
  if (n <= 0) return;
#if TARNEL_LANES_X86
  if (isa == LaneIsa::avx2Fma && laneIsaSupported(isa)) {
    sine_avx2::sines(phases, sines, n);
    return;
  }
#else
  (void)isa;
#endif
  sine_baseline::sines(phases, sines, n);
}

}  // namespace tarnel::audio::dsp
