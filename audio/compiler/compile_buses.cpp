// The aux buses of one mix: gain ramp, layout matrix from the mix, buffer, limiter, strip
// processor and loudness meter. A leaving mix keeps its buses audible without strip
// processing or loudness measurement.

#include <algorithm>
#include <cmath>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/state_keys.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {
namespace {

constexpr double kDefaultCeilingDb = -0.1;
constexpr double kLimiterReleaseSeconds = 0.08;

// The mix-to-bus fold-down as floats, rows x cols, zero where layoutMatrix gives nothing.
std::vector<float> busMatrix(Layout const& mixLayout, Layout const& busLayout, int rows, int cols) {
  std::vector<float> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0f);
  if (busLayout.kind == Layout::source) return out;
  Matrix const m = layoutMatrix(mixLayout, busLayout);
  int const r = std::min(rows, static_cast<int>(m.size()));
  for (int o = 0; o < r; ++o) {
    auto const& row = m[static_cast<std::size_t>(o)];
    int const c = std::min(cols, static_cast<int>(row.size()));
    for (int i = 0; i < c; ++i) {
      out[static_cast<std::size_t>(o) * static_cast<std::size_t>(cols) +
          static_cast<std::size_t>(i)] = static_cast<float>(row[static_cast<std::size_t>(i)]);
    }
  }
  return out;
}

float ceilingOf(Strip const& strip) {
  double db = strip.limiter ? strip.limiter->ceilingDb : kDefaultCeilingDb;
  db = std::clamp(db, -60.0, kDefaultCeilingDb);
  return static_cast<float>(std::pow(10.0, db / 20.0));
}

}  // namespace

LoudnessState* loudnessFor(CompileContext& ctx, std::string const& key, int channels) {
  int const rate = ctx.sampleRate();
  return ctx.findOrCreate(
      ctx.store.loudnessStates, &ctx.used.loudnessStates, key,
      [channels](LoudnessState const& s) { return s.channels == channels; },
      [channels, rate] {
        auto made = std::make_shared<LoudnessState>();
        made->meter.prepare(channels, rate);
        made->channels = channels;
        return made;
      });
}

void compileBuses(CompileContext& ctx, MixBuild& build) {
  Mix const& mix = build.source();
  int const rate = ctx.sampleRate();
  int const mixChannels = build.mix.channels;
  for (Bus const& bus : mix.buses) {
    PlanBus planBus;
    planBus.target = targetGain(bus.gainDb, bus.muted);
    // A new bus starts at its level: it does not fade in.
    planBus.ramp = ctx.rampFor(k3("bus", mix.id, bus.id), planBus.target);
    planBus.mixMinus = bus.mode == BusMode::mixMinus;
    int const channels = layoutChannels(bus.layout);
    planBus.rows = channels;
    planBus.cols = mixChannels;
    planBus.matrix = busMatrix(mix.layout, bus.layout, channels, mixChannels);
    planBus.buffer.reset(channels, ctx.blockFrames());
    planBus.meter = -1;
    planBus.limitCeiling = ceilingOf(bus.strip);
    planBus.limitRelease = std::exp(-1.0 / (static_cast<double>(rate) * kLimiterReleaseSeconds));

    BusLimiterState* limiter = ctx.findOrCreate(
        ctx.store.busLimiters, &ctx.used.busLimiters, k2(mix.id, bus.id),
        [channels](BusLimiterState const& s) { return s.channels == channels; },
        [channels, rate] {
          auto made = std::make_shared<BusLimiterState>();
          made->limiter.prepare(std::max(1, channels), rate);
          made->channels = channels;
          return made;
        });
    planBus.limiter = &limiter->limiter;
    planBus.proc = ChannelProcConfig::make(bus.strip, rate);

    if (!build.leaving()) {
      ChannelProcState* proc = ctx.findOrCreate(
          ctx.store.procStates, &ctx.used.procStates, k2(mix.id, busSourceName(bus.id)),
          [channels](ChannelProcState const& s) { return s.channels == channels; },
          [channels] {
            auto made = std::make_shared<ChannelProcState>();
            made->processor.prepare(std::max(1, channels));
            made->channels = channels;
            return made;
          });
      planBus.processor = &proc->processor;
      planBus.loudness = loudnessFor(ctx, busLoudnessKey(mix.id, bus.id), channels);
      if (!bus.strip.plugins.empty()) {
        ctx.problem("mixes[" + mix.id + "].buses[" + bus.id + "].strip.plugins",
                    ProblemCode::feature_unavailable,
                    "Plug-ins arrive in phase 12; the bus plays without them.");
      }
    }

    build.busIndex[bus.id] = static_cast<std::int32_t>(build.mix.buses.size());
    build.mix.buses.push_back(std::move(planBus));
  }
}

}  // namespace tarnel::audio
