// Meter points of a mix (views, buses, scenes) and its program chain (master ramp, fader ramp,
// program strip).
//
// NOT BUILT YET: these phases belong to the second half of the compiler. Until they land, a
// mix has no meter points (every meter index stays -1, ctx.meterPoints and ctx.meterIds stay
// empty) and no master, fader or program strip (the block thread skips null pointers).

#include "audio/compiler/compile_phases.h"

namespace tarnel::audio {

void compileMixMeters(CompileContext& /*ctx*/, MixBuild& /*build*/) {}

void compileProgramChain(CompileContext& /*ctx*/, MixBuild& /*build*/) {}

}  // namespace tarnel::audio
