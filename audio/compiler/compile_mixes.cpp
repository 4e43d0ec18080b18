// The mix list (document mixes, then cached mixes that still fade out), the start of each
// PlanMix and its scenes.

#include <algorithm>
#include <vector>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {

void compileMixList(CompileContext& ctx) {
  std::set<std::string> present;
  for (Mix const& mix : ctx.document.mixes) {
    ctx.mixes.push_back(MixEntry{&mix, false});
    present.insert(mix.id);
    // Retired while it was already back (a plan still in the hand-over queue): it is live,
    // and its next removal must fade it.
    ctx.store.retiredMixes.erase(mix.id);
  }
  std::vector<std::string> retired;
  // The cache is ordered by id, so leaving mixes follow in ascending byte order.
  for (auto const& [id, cached] : ctx.store.mixCache) {
    if (present.contains(id)) continue;
    if (ctx.store.retiredMixes.contains(id)) {
      retired.push_back(id);
    } else {
      ctx.mixes.push_back(MixEntry{&cached, true});
    }
  }
  // A retired mix is left out: none of its keys are marked, so pruning releases its state.
  for (std::string const& id : retired) {
    ctx.store.mixCache.erase(id);
    ctx.store.retiredMixes.erase(id);
  }
}

void startMix(CompileContext& /*ctx*/, MixBuild& build) {
  build.mix = PlanMix{};
  build.mix.channels = layoutChannels(build.source().layout);
  build.mix.id = build.source().id;
  build.mix.leaving = build.leaving();
}

void compileScenes(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  int const rate = ctx.sampleRate();
  auto const minFrames = static_cast<std::int32_t>(framesForMs(ctx.config.minSceneFadeMs, rate));
  for (Scene const& scene : mix.scenes) {
    PlanScene planScene;
    planScene.gain = targetGain(scene.gainDb, scene.muted);
    // A new scene starts at its level: it does not fade in.
    planScene.ramp = ctx.rampFor(k3("scene", mix.id, scene.id), planScene.gain);
    auto const fade = static_cast<std::int32_t>(framesForMs(scene.fadeMs, rate));
    planScene.frames = std::max(fade, minFrames);
    planScene.meter = -1;
    planScene.buffer.reset(build.mix.channels, ctx.blockFrames());
    build.sceneIndex[scene.id] = static_cast<std::int32_t>(build.mix.scenes.size());
    build.mix.scenes.push_back(std::move(planScene));
  }
}

}  // namespace tarnel::audio
