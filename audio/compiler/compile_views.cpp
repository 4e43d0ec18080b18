// The views of one mix: the program flag, one gate per scene with its target, the view buffer
// and the program loudness meter.

#include <algorithm>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"

namespace tarnel::audio {

void compileViews(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  for (View const& view : mix.views) {
    PlanView planView;
    planView.program = view.id == "program";
    for (Scene const& scene : mix.scenes) {
      bool const open = !build.leaving() &&
                        std::find(view.open.begin(), view.open.end(), scene.id) != view.open.end();
      std::string viewScene = view.id;
      viewScene.push_back(kKeySeparator);
      viewScene.append(scene.id);
      // A new gate starts closed, so a newly opened scene fades in over its fade.
      RampState* gate = ctx.rampFor(k3("gate", mix.id, viewScene), 0.0f);
      planView.gates.push_back(&gate->ramp);
      planView.gateTargets.push_back(open ? 1.0f : 0.0f);
    }
    planView.buffer.reset(build.mix.channels, ctx.blockFrames());
    if (planView.program && !build.leaving()) {
      planView.loudness = loudnessFor(ctx, programLoudnessKey(mix.id), build.mix.channels);
    }
    planView.meter = -1;
    build.mix.views.push_back(std::move(planView));
  }
}

}  // namespace tarnel::audio
