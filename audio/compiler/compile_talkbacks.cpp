// Talkbacks of a mix, and the assembly entries of a finished mix: the buffer index and the mix
// cache (appendMix in compile.cpp sizes the gate and scene rows and moves the record).
//
// NOT BUILT YET: these phases belong to the second half of the compiler. Until they land,
// mixes carry no talkbacks, outputs find no buffers and the mix cache is not written (so a
// removed mix does not fade out unless the cache was filled otherwise).

#include "audio/compiler/compile_phases.h"

namespace tarnel::audio {

void compileTalkbacks(CompileContext& /*ctx*/, MixBuild& /*build*/) {}

void assembleMix(CompileContext& /*ctx*/, MixBuild& /*build*/) {}

}  // namespace tarnel::audio
