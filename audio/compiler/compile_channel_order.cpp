// The channels a mix renders and their order: document channels, then removed channels that
// still fade out; reordered so that a channel feeding a sidechain renders before the channels
// that listen to it. Also wires the sidechain key signals of the mix's aux buses.

#include <functional>
#include <map>
#include <queue>
#include <string_view>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"

namespace tarnel::audio {
namespace {

std::string const* sidechainOf(Strip const& strip) {
  if (!strip.compressor || !strip.compressor->sidechain) return nullptr;
  return &*strip.compressor->sidechain;
}

void listChannels(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  for (Channel const& channel : mix.channels) {
    build.channels.push_back(ChannelEntry{&channel, build.leaving()});
    build.documentChannelKeys.insert(channel.key);
  }
  auto const cached = ctx.store.mixCache.find(mix.id);
  if (cached == ctx.store.mixCache.end()) return;
  for (Channel const& channel : cached->second.channels) {
    if (build.documentChannelKeys.contains(channel.key)) continue;
    // Listed only while its fade runs: a channel never compiled, or faded out, is gone.
    auto const state = ctx.store.channelStates.find(k2(mix.id, channel.key));
    if (state == ctx.store.channelStates.end() || state->second == nullptr) continue;
    if (state->second->fadeDone()) continue;
    build.channels.push_back(ChannelEntry{&channel, true});
  }
}

void collectSidechainSources(MixBuild& build) {
  Mix const& mix = build.source();
  for (Channel const& channel : mix.channels) {
    std::string const* name = sidechainOf(channel.strip);
    if (name != nullptr && *name != channel.key) build.sidechainSources.insert(*name);
  }
  for (Bus const& bus : mix.buses) {
    std::string const* name = sidechainOf(bus.strip);
    if (name != nullptr && *name != busSourceName(bus.id)) build.sidechainSources.insert(*name);
  }
}

// Repeatedly places the first unplaced entry whose sidechain source is placed (or is no
// document channel); the first unplaced entry when none is, which breaks a cycle at its
// earliest channel. Each entry waits on at most one key, so the ready entries sit in a heap by
// list position and move there when the key they wait on is first placed: O(n log n).
void orderForSidechains(MixBuild& build) {
  std::vector<ChannelEntry> const list = std::move(build.channels);
  std::size_t const n = list.size();
  std::vector<bool> placed(n, false);
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  // Key to the entries waiting for it; an entry is erased once its key is placed.
  std::map<std::string_view, std::vector<std::size_t>> waiting;
  for (std::size_t i = 0; i < n; ++i) {
    Channel const& channel = *list[i].channel;
    std::string const* name = sidechainOf(channel.strip);
    if (name == nullptr || *name == channel.key || !build.documentChannelKeys.contains(*name)) {
      ready.push(i);
    } else {
      waiting[*name].push_back(i);
    }
  }
  std::vector<ChannelEntry> out;
  out.reserve(n);
  std::size_t firstUnplaced = 0;
  while (out.size() < n) {
    while (!ready.empty() && placed[ready.top()]) ready.pop();
    while (placed[firstUnplaced]) ++firstUnplaced;
    std::size_t pick = firstUnplaced;
    if (!ready.empty()) {
      pick = ready.top();
      ready.pop();
    }
    placed[pick] = true;
    out.push_back(list[pick]);
    auto const waiters = waiting.find(list[pick].channel->key);
    if (waiters == waiting.end()) continue;
    for (std::size_t w : waiters->second) {
      if (!placed[w]) ready.push(w);
    }
    waiting.erase(waiters);
  }
  build.channels = std::move(out);
}

void wireBusSidechains(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  for (std::size_t b = 0; b < mix.buses.size() && b < build.mix.buses.size(); ++b) {
    Bus const& bus = mix.buses[b];
    PlanBus& planBus = build.mix.buses[b];
    std::string const self = busSourceName(bus.id);
    if (build.sidechainSources.contains(self)) planBus.keyOut = keyStateFor(ctx, mix.id, self);
    std::string const* name = sidechainOf(bus.strip);
    if (name == nullptr || planBus.processor == nullptr || *name == self) continue;
    bool const resolved = name->starts_with("bus:") ? build.busIndex.contains(name->substr(4))
                                                    : build.documentChannelKeys.contains(*name);
    if (resolved) {
      planBus.keyIn = keyStateFor(ctx, mix.id, *name);
    } else {
      ctx.problem(
          "mixes[" + mix.id + "].buses[" + bus.id + "].strip.compressor.sidechain",
          ProblemCode::invalid,
          "No channel or bus " + *name + " in this mix; the compressor listens to its own bus.");
    }
  }
}

}  // namespace

KeyState* keyStateFor(CompileContext& ctx, std::string const& mixId, std::string const& name) {
  auto const frames = static_cast<std::size_t>(ctx.blockFrames());
  return ctx.findOrCreate(
      ctx.store.keyStates, &ctx.used.keyStates, k2(mixId, name),
      [frames](KeyState const& s) { return s.buffer.size() >= frames; },
      [frames] {
        auto made = std::make_shared<KeyState>();
        made->buffer.assign(frames, 0.0f);
        return made;
      });
}

void compileChannelOrder(CompileContext& ctx, MixBuild& build) {
  listChannels(ctx, build);
  collectSidechainSources(build);
  if (!build.sidechainSources.empty()) orderForSidechains(build);
  if (!build.leaving()) wireBusSidechains(ctx, build);
}

}  // namespace tarnel::audio
