// The memory check that runs before a compile touches the state store: the render memory the
// document's mixes would take (scene, view and bus buffers, gate rows, gate states and channel
// matrices, sized as the later phases size them) and its outputs (buffers and matrices). A
// document over the budget is refused with an "overload" problem at its largest part, and the
// running plan stays.

#include <algorithm>
#include <cstdint>
#include <set>

#include "audio/compiler/compile_phases.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {
namespace {

// A gate's state, its key and its map node, roughly.
constexpr std::uint64_t kGateStateBytes = 192;

std::uint64_t mixBytes(CompileContext const& ctx, Mix const& mix, bool leaving) {
  auto const bf = static_cast<std::uint64_t>(std::max(ctx.config.blockFrames, 0));
  auto const channels = static_cast<std::uint64_t>(layoutChannels(mix.layout));
  std::uint64_t const scenes = mix.scenes.size();

  // Which scenes have channels, and whether a channel is heard in every view; the channels
  // still fading out come from the cached copy.
  std::vector<Channel const*> list;
  for (Channel const& channel : mix.channels) list.push_back(&channel);
  if (!leaving) {
    if (auto const cached = ctx.store.mixCache.find(mix.id); cached != ctx.store.mixCache.end()) {
      for (Channel const& channel : cached->second.channels) list.push_back(&channel);
    }
  }
  std::vector<bool> sceneHasChannels(scenes, false);
  bool heardEverywhere = false;
  std::uint64_t matrixFloats = 0;
  for (Channel const* channel : list) {
    auto const own = static_cast<std::uint64_t>(std::max(layoutChannels(channel->layout), 2));
    matrixFloats += 3 * channels * own;  // pan matrix, its previous one and the pan state
    if (!channel->scene) {
      heardEverywhere = true;
      continue;
    }
    for (std::size_t s = 0; s < mix.scenes.size(); ++s) {
      if (mix.scenes[s].id == *channel->scene) sceneHasChannels[s] = true;
    }
  }

  std::uint64_t gates = 0;
  std::uint64_t soundingViews = 0;
  bool silentView = false;
  for (View const& view : mix.views) {
    bool hears = view.id == "program" || heardEverywhere;
    for (std::size_t s = 0; s < mix.scenes.size(); ++s) {
      Scene const& scene = mix.scenes[s];
      bool const open =
          !leaving && std::find(view.open.begin(), view.open.end(), scene.id) != view.open.end();
      if (!open && !ctx.store.ramps.contains(gateKey(mix.id, view.id, scene.id))) continue;
      ++gates;
      hears = hears || sceneHasChannels[s];
    }
    soundingViews += hears ? 1 : 0;
    silentView = silentView || !hears;
  }

  std::uint64_t busFloats = 0;
  for (Bus const& bus : mix.buses) {
    busFloats += static_cast<std::uint64_t>(std::max(layoutChannels(bus.layout), 0));
  }
  std::uint64_t const rowFloats = bf * (channels * (scenes + soundingViews + (silentView ? 1 : 0)) +
                                        busFloats + gates + 1 + scenes);
  std::uint64_t const perViewScene = mix.views.size() * scenes * 16;  // gate, target, row
  return 4 * (rowFloats + matrixFloats) + perViewScene + gates * kGateStateBytes;
}

Mix const* findMix(CompileContext const& ctx, std::string const& id) {
  for (Mix const& mix : ctx.document.mixes) {
    if (mix.id == id) return &mix;
  }
  auto const cached = ctx.store.mixCache.find(id);
  return cached != ctx.store.mixCache.end() ? &cached->second : nullptr;
}

// The channels of the buffer an output plays: a bus's layout, else its mix's, else stereo.
std::uint64_t sourceChannels(CompileContext const& ctx, BusRef const& ref) {
  Mix const* mix = ref.bus == "cue" ? nullptr : findMix(ctx, ref.mix);
  if (mix == nullptr) return 2;
  for (Bus const& bus : mix->buses) {
    if (bus.id == ref.bus)
      return static_cast<std::uint64_t>(std::max(layoutChannels(bus.layout), 0));
  }
  return static_cast<std::uint64_t>(std::max(layoutChannels(mix->layout), 0));
}

// An output's buffer and its matrices (the current and a fading source's).
std::uint64_t sinkBytes(CompileContext const& ctx, BusRef const& from, RoutingMatrix const* routing,
                        Layout const* layout) {
  auto const bf = static_cast<std::uint64_t>(std::max(ctx.config.blockFrames, 0));
  std::uint64_t const cols = sourceChannels(ctx, from);
  std::uint64_t rows = cols;
  if (routing != nullptr && !routing->empty()) {
    rows = routing->size();
  } else if (layout != nullptr) {
    rows = static_cast<std::uint64_t>(std::max(layoutChannels(*layout), 0));
  }
  return 4 * (bf * rows + 2 * rows * cols);
}

}  // namespace

bool checkMemoryBudget(CompileContext& ctx) {
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  std::string largestPath;
  auto count = [&](std::uint64_t bytes, std::string path) {
    total += bytes;
    if (bytes > largest) {
      largest = bytes;
      largestPath = std::move(path);
    }
  };
  DesiredState const& doc = ctx.document;
  std::set<std::string> present;
  for (Mix const& mix : doc.mixes) {
    count(mixBytes(ctx, mix, false), "mixes[" + mix.id + "]");
    present.insert(mix.id);
  }
  for (auto const& [id, cached] : ctx.store.mixCache) {
    if (!present.contains(id) && !ctx.store.retiredMixes.contains(id)) {
      count(mixBytes(ctx, cached, true), "mixes[" + id + "]");
    }
  }
  for (DeviceOutput const& out : doc.deviceOutputs) {
    if (!out.enabled) continue;
    count(sinkBytes(ctx, out.from, &out.routing, out.layout ? &*out.layout : nullptr),
          "deviceOutputs[" + out.id + "]");
  }
  for (StreamOutput const& out : doc.streamOutputs) {
    count(sinkBytes(ctx, out.from, nullptr, &out.layout), "streamOutputs[" + out.id + "]");
  }
  if (doc.monitor) {
    Monitor const& m = *doc.monitor;
    count(sinkBytes(ctx, m.from, &m.routing, m.layout ? &*m.layout : nullptr), "monitor");
  }
  if (doc.cue) {
    count(sinkBytes(ctx, BusRef{std::string(), std::string(), "cue"}, &doc.cue->routing, nullptr),
          "cue");
  }
  if (total <= kPlanMemoryBudget) return true;
  constexpr std::uint64_t MiB = 1024 * 1024;
  ctx.problem(largestPath, ProblemCode::overload,
              "The document needs " + std::to_string((total + MiB - 1) / MiB) +
                  " MiB of render memory, more than the " +
                  std::to_string(kPlanMemoryBudget / MiB) +
                  " MiB a plan may take; the engine keeps playing the previous document.");
  return false;
}

}  // namespace tarnel::audio
