// Per-channel phase of a mix: channel state, processing, routing, sends, cue feeds and the
// channel meter keys, walking build.channels in processing order.
//
// NOT BUILT YET: this phase belongs to the second half of the compiler. Until it lands, mixes
// carry no channels (build.mix.channelList stays empty) and report no channel problems.

#include "audio/compiler/compile_phases.h"

namespace tarnel::audio {

void compileChannels(CompileContext& /*ctx*/, MixBuild& /*build*/) {}

}  // namespace tarnel::audio
