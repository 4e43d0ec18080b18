#pragma once
// Hand-built plans for the engine runtime tests: a plan header with meter points and work
// areas, sources, mixes, channels and sinks in their simplest useful shape, and a helper that
// keeps a shared state alive for a plan the way the compiler does.

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/engine/engine.h"
#include "audio/engine/plan.h"
#include "audio/engine/state_store.h"

namespace tarnel::audio::test {

inline constexpr int kRate = 48000;
inline constexpr int kBlock = 256;
inline constexpr int kRampFrames = 480;  // 10 ms at 48 kHz

inline EngineConfig testConfig() {
  EngineConfig c;
  c.sampleRate = kRate;
  c.blockFrames = kBlock;
  c.meterRateHz = 30.0;
  c.rampMs = 10.0;
  c.leavingFadeMs = 10.0;
  c.minSceneFadeMs = 2.0;
  c.talkbackRampMs = 10.0;
  c.threadedMedia = false;
  return c;
}

inline std::unique_ptr<Plan> newPlan(std::uint64_t revision, std::vector<int> meterPoints = {},
                                     int width = 2, int lanes = 1) {
  auto plan = std::make_unique<Plan>();
  preparePlanHeader(*plan, revision, kBlock);
  prepareMeterPoints(*plan, meterPoints);
  prepareWorkAreas(*plan, width, lanes);
  return plan;
}

// Keeps `state` alive as long as the plan and returns the raw pointer the plan records hold.
template <typename T>
T* keep(Plan& plan, std::shared_ptr<T> const& state) {
  plan.keepAlive.push_back(state);
  return state.get();
}

inline std::shared_ptr<RampState> ramp(float value) {
  return std::make_shared<RampState>(value);
}
inline std::shared_ptr<ChannelState> fader(float value) {
  auto s = std::make_shared<ChannelState>();
  s->ramp.value = s->ramp.target = value;
  return s;
}

inline std::vector<float> identity(int rows, int cols) {
  std::vector<float> m(static_cast<std::size_t>(rows * cols), 0.0f);
  for (int i = 0; i < rows && i < cols; ++i) m[static_cast<std::size_t>(i * cols + i)] = 1.0f;
  return m;
}

// A mono generator source holding a constant `level`: a sine frozen at its crest.
inline PlanSource dcSource(GeneratorState* g, float level, int channels = 1) {
  g->phase = std::numbers::pi / 2.0;
  PlanSource s;
  s.kind = PlanSource::kindGenerator;
  s.channels = channels;
  s.frequency = 0.0;
  s.level = level;
  s.generator = g;
  s.output.reset(channels, kBlock);
  return s;
}

// A mix of `channels` channels with one program view and no scenes; master at rest at 1.
inline PlanMix programMix(Plan& plan, int channels, std::shared_ptr<RampState> const& master) {
  PlanMix mix;
  mix.id = "m1";
  mix.channels = channels;
  mix.master = keep(plan, master);
  mix.leaveMarker = mix.master;
  mix.masterTarget = 1.0f;
  PlanView view;
  view.program = true;
  view.buffer.reset(channels, kBlock);
  mix.views.push_back(std::move(view));
  return mix;
}

// A mono channel of `source`, panned by (left, right) into a stereo mix.
inline PlanChannel monoChannel(Plan& plan, std::int32_t source,
                               std::shared_ptr<ChannelState> const& f, float target,
                               float left = 1.0f, float right = 1.0f) {
  PlanChannel ch;
  ch.ramp = keep(plan, f);
  ch.source = source;
  ch.inChannels = 1;
  ch.inRows = 1;
  ch.inCols = 1;
  ch.inMatrix = {1.0f};
  ch.trim = 1.0f;
  ch.polarity = {1.0f};
  ch.target = target;
  ch.rows = 2;
  ch.cols = 1;
  ch.matrix = {left, right};
  ch.viewMeters = {-1};
  return ch;
}

// A sink that plays `from` through an identity matrix with its gain at rest at 1.
inline PlanSink sinkOf(Plan& plan, std::string name, Buffer* from, int channels,
                       std::shared_ptr<RampState> const& gain) {
  PlanSink s;
  s.info.name = std::move(name);
  s.info.kind = SinkInfo::stream;
  s.info.channels = channels;
  s.source = from;
  s.rows = channels;
  s.cols = from != nullptr ? from->channels : 2;
  s.matrix = identity(s.rows, s.cols);
  s.ramp = keep(plan, gain);
  s.target = 1.0f;
  s.out.reset(channels, kBlock);
  return s;
}

// Renders block number n (0-based) of kBlock frames.
inline void renderBlock(Engine& e, std::int64_t n, int frames = kBlock) {
  std::int64_t const t0 = n * kBlock;
  e.process(frames, t0, static_cast<double>(t0) * 1000.0 / kRate);
}

inline float const* sinkChannel(Engine& e, std::size_t sink, std::size_t channel) {
  return e.currentPlan()->sinks[sink].out.ptrs[channel];
}

// Renders blocks [from, to) and returns channel 0 of sink 0 of each, end to end.
inline std::vector<float> renderSink0(Engine& e, std::int64_t from, std::int64_t to) {
  std::vector<float> out;
  for (std::int64_t n = from; n < to; ++n) {
    renderBlock(e, n);
    out.insert(out.end(), sinkChannel(e, 0, 0), sinkChannel(e, 0, 0) + kBlock);
  }
  return out;
}

}  // namespace tarnel::audio::test
