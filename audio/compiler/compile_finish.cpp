// The last phases of a compile: meter accumulators and snapshots for the numbered meter
// points, the work areas of the block thread, and the pruning of every state this compile
// did not mark.

#include <algorithm>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {
namespace {

// The widest channel count a work buffer must hold: sources, and every mix, channel and bus
// layout of the document and of the mix cache.
int workWidth(CompileContext const& ctx) {
  int width = 2;
  for (PlanSource const& source : ctx.plan.sources) width = std::max(width, source.channels);
  auto widen = [&width](Mix const& mix) {
    width = std::max(width, layoutChannels(mix.layout));
    for (Channel const& channel : mix.channels) {
      width = std::max(width, layoutChannels(channel.layout));
    }
    for (Bus const& bus : mix.buses) width = std::max(width, layoutChannels(bus.layout));
  };
  for (Mix const& mix : ctx.document.mixes) widen(mix);
  for (auto const& [id, mix] : ctx.store.mixCache) widen(mix);
  return std::min(width, 64);
}

template <typename Container, typename Keep>
void eraseUnless(Container& container, Keep&& keep) {
  for (auto it = container.begin(); it != container.end();) {
    it = keep(it->first) ? std::next(it) : container.erase(it);
  }
}

template <typename Container>
void pruneTo(Container& container, std::set<std::string> const& used) {
  eraseUnless(container, [&used](std::string const& key) { return used.contains(key); });
}

}  // namespace

void compileMeterStorage(CompileContext& ctx) {
  prepareMeterPoints(ctx.plan, ctx.meterPoints);
}

void compileWorkAreas(CompileContext& ctx) {
  // A lane per rendering thread: the block thread and its workers (strips of one mix spread
  // over all of them).
  int const lanes = std::max(1, ctx.config.renderWorkers + 1);
  prepareWorkAreas(ctx.plan, workWidth(ctx), lanes);
}

void pruneStates(CompileContext& ctx) {
  StateStore& store = ctx.store;
  UsedSets const& used = ctx.used;
  pruneTo(store.ramps, used.ramps);
  pruneTo(store.channelStates, used.channelStates);
  pruneTo(store.panStates, used.panStates);
  std::set<std::string> talkbacks;
  for (Mix const& mix : ctx.document.mixes) {
    for (Talkback const& talkback : mix.talkbacks) talkbacks.insert(k2(mix.id, talkback.id));
  }
  pruneTo(store.talkbackStates, talkbacks);
  eraseUnless(store.stripStates,
              [&store](std::string const& key) { return store.mixCache.contains(key); });
  pruneTo(store.outputDelays, used.outputDelays);
  pruneTo(store.channelDelays, used.channelDelays);
  pruneTo(store.busLimiters, used.busLimiters);
  pruneTo(store.sinkSources, used.sinkSources);
  pruneTo(store.procStates, used.procStates);
  pruneTo(store.keyStates, used.keyStates);
  pruneTo(store.loudnessStates, used.loudnessStates);
}

}  // namespace tarnel::audio
