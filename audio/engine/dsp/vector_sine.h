#pragma once
// Double-precision sines of a block of phases, several lanes at a time, for the sine generator.
// Phases in [0, 2 pi) take the vector path (within about 1 ulp of std::sin, so the float cast
// of the result is std::sin's but for a double lying within an ulp of a float rounding
// boundary); any other phase (negative, 2 pi and beyond, not finite) is handed to std::sin.
// An AVX2+FMA build is chosen at run time where the processor has it. Any thread; no
// allocation.

#include "audio/engine/dsp/channel_group.h"

namespace tarnel::audio::dsp {

// sines[i] = sin(phases[i]) for i < n, with the best instruction set (bestLaneIsa()). The two
// arrays must not overlap.
void vectorSine(double const* phases, double* sines, int n) noexcept;
// The same with the given instruction set; an unsupported one runs the baseline.
void vectorSine(double const* phases, double* sines, int n, LaneIsa isa) noexcept;

}  // namespace tarnel::audio::dsp
