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
  auto const scenes = build.mix.scenes.size();
  auto const views = build.mix.views.size();
  auto const frames = static_cast<std::size_t>(ctx.blockFrames());
  build.mix.gateRows.assign(scenes * views * frames, 0.0f);
  build.mix.sceneRows.assign(scenes * frames, 0.0f);
  // Buffers move with their vectors' storage, so pointers taken by earlier phases stay valid.
  ctx.plan.mixes.push_back(std::move(build.mix));
}

}  // namespace tarnel::audio
