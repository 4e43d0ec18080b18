// The views of one mix: the program flag, one gate per scene with its target and the program
// loudness meter (the view buffers are made once the channels are known, see appendMix).

#include <algorithm>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"

namespace tarnel::audio {

std::string gateKey(std::string const& mixId, std::string const& viewId,
                    std::string const& sceneId) {
  std::string viewScene = viewId;
  viewScene.push_back(kKeySeparator);
  viewScene.append(sceneId);
  return k3("gate", mixId, viewScene);
}

void compileViews(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  for (View const& view : mix.views) {
    PlanView planView;
    planView.program = view.id == "program";
    for (Scene const& scene : mix.scenes) {
      bool const open = !build.leaving() &&
                        std::find(view.open.begin(), view.open.end(), scene.id) != view.open.end();
      std::string const key = gateKey(mix.id, view.id, scene.id);
      // A new gate starts closed, so a newly opened scene fades in over its fade. A closed
      // scene without a gate would rest at 0 all through the plan: it gets none (and no row).
      RampState* gate = open ? ctx.rampFor(key, 0.0f) : ctx.existingRamp(key);
      planView.gates.push_back(gate != nullptr ? &gate->ramp : nullptr);
      planView.gateTargets.push_back(open ? 1.0f : 0.0f);
    }
    if (planView.program && !build.leaving()) {
      planView.loudness = loudnessFor(ctx, programLoudnessKey(mix.id), build.mix.channels);
    }
    planView.meter = -1;
    build.mix.views.push_back(std::move(planView));
  }
}

}  // namespace tarnel::audio
