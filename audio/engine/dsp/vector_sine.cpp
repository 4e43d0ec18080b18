#include "audio/engine/dsp/vector_sine.h"

#include <cmath>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#define TARNEL_SINE_X86 1
#include <immintrin.h>
#else
#define TARNEL_SINE_X86 0
#endif

namespace tarnel::audio::dsp {

namespace sine_baseline {
namespace {
#define TARNEL_SINE_FMA 0
#include "audio/engine/dsp/vector_sine_kernel.inc"
#undef TARNEL_SINE_FMA
}  // namespace
}  // namespace sine_baseline

#if TARNEL_SINE_X86
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace sine_avx2 {
namespace {
#define TARNEL_SINE_FMA 1
#include "audio/engine/dsp/vector_sine_kernel.inc"
#undef TARNEL_SINE_FMA
}  // namespace
}  // namespace sine_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

void vectorSine(double const* phases, double* sines, int n) noexcept {
  vectorSine(phases, sines, n, bestLaneIsa());
}

void vectorSine(double const* phases, double* sines, int n, LaneIsa isa) noexcept {
  if (n <= 0) return;
#if TARNEL_SINE_X86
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
