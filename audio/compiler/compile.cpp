// Engine::compile: turns the document into a new plan by running the compile phases in order
// over one compile context, against the engine's state store.

#include <memory>

#include "audio/compiler/compile_context.h"
#include "audio/compiler/compile_phases.h"
#include "audio/engine/engine.h"
#include "audio/engine/plan.h"

namespace tarnel::audio {

std::unique_ptr<Plan> Engine::compile(DesiredState const& document, std::vector<Problem>& problems,
                                      std::map<std::string, std::uint16_t>& meterIds) {
  auto plan = std::make_unique<Plan>();
  CompileContext ctx(config_, *store_, *mediaWorker_, document, *plan, problems, meterIds);
  if (!checkMemoryBudget(ctx)) return nullptr;
  compileHeader(ctx, document_);
  compileSources(ctx);
  compilePlayers(ctx);
  compileMixList(ctx);
  for (MixEntry const& entry : ctx.mixes) {
    MixBuild build;
    build.entry = entry;
    startMix(ctx, build);
    compileScenes(ctx, build);
    compileBuses(ctx, build);
    compileViews(ctx, build);
    compileChannelOrder(ctx, build);
    compileChannels(ctx, build);
    compileMixMeters(ctx, build);
    compileProgramChain(ctx, build);
    compileTalkbacks(ctx, build);
    assembleMix(ctx, build);
    appendMix(ctx, build);
  }
  compileOutputs(ctx);
  compileMeterStorage(ctx);
  compileWorkAreas(ctx);
  pruneStates(ctx);
  return plan;
}

void compileHeader(CompileContext& ctx, std::shared_ptr<ParseResult const> const& kept) {
  preparePlanHeader(ctx.plan, ctx.document.rev, ctx.config.blockFrames);
  ctx.plan.document = kept;
}

void appendMix(CompileContext& ctx, MixBuild& build) {
  // The block thread advances every scene ramp and view gate into these rows.
  PlanMix& mix = build.mix;
  int const bf = ctx.blockFrames();
  layOutGateRows(mix, bf);
  mix.sceneRows.assign(mix.scenes.size() * static_cast<std::size_t>(bf), 0.0f);
  // A view hears a channel without a scene (or of an unknown scene index) and, through its
  // gate, a channel of one of its scenes. A view that can hear none stays silent for the
  // whole plan and shares one buffer of zeros; the Program view keeps its own for the strip.
  bool heardEverywhere = false;
  std::vector<bool> sceneHasChannels(mix.scenes.size(), false);
  for (PlanChannel const& ch : mix.channelList) {
    if (!ch.sceneFound) continue;
    if (ch.scene >= 0 && static_cast<std::size_t>(ch.scene) < mix.scenes.size()) {
      sceneHasChannels[static_cast<std::size_t>(ch.scene)] = true;
    } else {
      heardEverywhere = true;
    }
  }
  for (PlanView& view : mix.views) {
    bool hears = view.program || heardEverywhere;
    for (std::size_t s = 0; s < view.gates.size() && !hears; ++s) {
      hears = view.gates[s] != nullptr && s < sceneHasChannels.size() && sceneHasChannels[s];
    }
    view.silent = !hears;
    if (hears) {
      view.buffer.reset(mix.channels, bf);
    } else {
      if (mix.silentView.channels != mix.channels) mix.silentView.reset(mix.channels, bf);
      view.buffer.alias(mix.silentView);
    }
  }
  // Buffers move with their vectors' storage, so pointers taken by earlier phases stay valid.
  ctx.plan.mixes.push_back(std::move(build.mix));
}

}  // namespace tarnel::audio
