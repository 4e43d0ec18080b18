// Meter points of a mix (views, buses, scenes, after its channel points) and its program
// chain: master ramp, fader ramp and the program strip with the state that survives recompiles.

#include <algorithm>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {

void compileMixMeters(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  PlanMix& plan = build.mix;
  // A leaving mix has no meter points: nothing is numbered for it.
  if (build.leaving()) {
    for (PlanView& view : plan.views) view.meter = -1;
    for (PlanBus& bus : plan.buses) bus.meter = -1;
    for (PlanScene& scene : plan.scenes) scene.meter = -1;
    return;
  }
  for (std::size_t v = 0; v < mix.views.size() && v < plan.views.size(); ++v) {
    plan.views[v].meter =
        ctx.numberMeter(mix.id + "/" + mix.views[v].id + "/bus:program", plan.channels);
  }
  for (std::size_t b = 0; b < mix.buses.size() && b < plan.buses.size(); ++b) {
    plan.buses[b].meter = ctx.numberMeter(mix.id + "/program/bus:" + mix.buses[b].id,
                                          layoutChannels(mix.buses[b].layout));
  }
  for (std::size_t s = 0; s < mix.scenes.size() && s < plan.scenes.size(); ++s) {
    plan.scenes[s].meter = ctx.numberMeter(mix.id + "/scene:" + mix.scenes[s].id, plan.channels);
  }
}

void compileProgramChain(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  PlanMix& plan = build.mix;
  ProgramSettings const& program = mix.program;
  bool const leaving = build.leaving();

  plan.masterTarget = leaving ? 0.0f : targetGain(program.gainDb, program.muted);
  plan.master = ctx.rampFor(k2("master", mix.id), leaving ? 1.0f : plan.masterTarget);
  plan.leaveMarker = plan.master;
  // A mix back in the document is live again: when it leaves later it fades out anew.
  if (!leaving) plan.master->revive();
  plan.life = plan.master->life;

  plan.faderTarget = dbToGain(program.faderDb);
  plan.fader = ctx.rampFor(k2("fader", mix.id), plan.faderTarget);

  int const rate = ctx.sampleRate();
  int const channels = plan.channels;
  plan.program = StripConfig::program(program, channels, rate);
  std::int32_t const delay = plan.program.delaySamples;
  // No used-set: a program strip lives while the mix cache holds its mix.
  StripState* strip = ctx.findOrCreate(
      ctx.store.stripStates, nullptr, mix.id,
      [channels, delay](StripState const& s) {
        return s.channels == channels && s.capacity > delay;
      },
      [channels, delay, rate] {
        auto made = std::make_shared<StripState>();
        made->channels = channels;
        made->capacity = std::max(delay + 1, rate);
        made->processor.prepare(channels, rate, made->capacity);
        return made;
      });
  plan.strip = &strip->processor;
}

}  // namespace tarnel::audio
