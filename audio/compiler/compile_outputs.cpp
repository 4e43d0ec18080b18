// After the last mix: the cue meter point and one sink per output (device outputs, stream
// outputs, the monitor, the cue output) with their matrices, ramps, delays and crossfades.
//
// NOT BUILT YET: this phase belongs to the second half of the compiler. Until it lands, plans
// carry no sinks and the cue meter point stays -1.

#include "audio/compiler/compile_phases.h"

namespace tarnel::audio {

void compileOutputs(CompileContext& /*ctx*/) {}

}  // namespace tarnel::audio
