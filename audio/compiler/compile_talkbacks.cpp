// Talkbacks of a mix, and the assembly entries of a finished mix: the buffer index that outputs
// resolve their buses through, and the mix cache that lets a removed mix or channel fade out
// (appendMix in compile.cpp sizes the gate and scene rows and moves the record).

#include <algorithm>
#include <type_traits>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"

namespace tarnel::audio {

// The buffer index points into the view and bus vectors of a PlanMix; they must move, not copy,
// when the PlanMix moves into the plan.
static_assert(std::is_nothrow_move_constructible_v<PlanMix>);

void compileTalkbacks(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  for (Talkback const& talkback : mix.talkbacks) {
    PlanTalkback tb;
    // No used-set: talkback states are kept for the talkbacks the document names.
    tb.state = ctx.findOrCreate(
        ctx.store.talkbackStates, nullptr, k2(mix.id, talkback.id),
        [](TalkbackState const&) { return true; },
        [] { return std::make_shared<TalkbackState>(); });
    int sourceChannels = 1;
    if (auto const it = ctx.sourceIndex.find(talkback.source); it != ctx.sourceIndex.end()) {
      tb.source = it->second;
      sourceChannels = ctx.plan.sources[static_cast<std::size_t>(tb.source)].channels;
    }
    tb.gain = dbToGain(talkback.gainDb);
    tb.dim = dbToGain(talkback.dimDb);
    auto const S = static_cast<std::size_t>(std::max(sourceChannels, 0));
    for (std::string const& target : talkback.targets) {
      auto const it = build.busIndex.find(target);
      if (it == build.busIndex.end()) continue;
      int const busChannels = build.mix.buses[static_cast<std::size_t>(it->second)].buffer.channels;
      auto const B = static_cast<std::size_t>(std::max(busChannels, 0));
      RoutingMatrix routing = talkback.routing;
      if (routing.empty()) {
        // A mono source reaches every bus channel; otherwise channel o feeds channel o.
        routing.assign(B, std::vector<double>(S, 0.0));
        for (std::size_t o = 0; o < B; ++o) {
          if (S == 1) {
            routing[o][0] = 1.0;
          } else if (o < S) {
            routing[o][o] = 1.0;
          }
        }
      }
      TalkbackMatrix m;
      m.rows = static_cast<std::int32_t>(B);
      m.cols = static_cast<std::int32_t>(S);
      m.coefficients.assign(B * S, 0.0f);
      for (std::size_t o = 0; o < B && o < routing.size(); ++o) {
        for (std::size_t i = 0; i < S && i < routing[o].size(); ++i) {
          m.coefficients[o * S + i] = static_cast<float>(routing[o][i]);
        }
      }
      tb.targets.push_back(it->second);
      tb.matrices.push_back(std::move(m));
    }
    build.mix.talkbacks.push_back(std::move(tb));
  }
}

void assembleMix(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  // Leaving mixes are registered too: outputs keep hearing a mix while it fades out.
  auto& buses = ctx.bufferIndex[mix.id];
  for (std::size_t v = 0; v < mix.views.size() && v < build.mix.views.size(); ++v) {
    buses[k2(mix.views[v].id, "program")] = &build.mix.views[v].buffer;
  }
  for (std::size_t b = 0; b < mix.buses.size() && b < build.mix.buses.size(); ++b) {
    buses[k2("program", mix.buses[b].id)] = &build.mix.buses[b].buffer;
  }
  if (build.leaving()) return;
  // The cached copy carries the channels still fading out, so they stay listed until done.
  Mix copy = mix;
  for (ChannelEntry const& entry : build.channels) {
    if (entry.leaving) copy.channels.push_back(*entry.channel);
  }
  ctx.store.mixCache[mix.id] = std::move(copy);
  // Leaving entries pointed into the cache entry just replaced.
  build.channels.clear();
}

}  // namespace tarnel::audio
