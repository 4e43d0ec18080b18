// Engine::process: the plan switch, the first-block scheduling of a plan's ramps, the order of
// the rendering steps and the meter snapshots. Block thread only.

#include <cmath>
#include <cstdint>

#include "audio/engine/engine.h"
#include "audio/engine/render.h"
#include "audio/engine/render_workers.h"

namespace tarnel::audio {
namespace render {

void scheduleFirstBlock(Block& b) noexcept {
  Plan& P = b.plan;
  std::int64_t const t0 = b.t0;
  std::int64_t takeStart = t0;
  if (P.document != nullptr && P.document->state.at.has_value()) {
    double const d = (*P.document->state.at - b.hostTimeMs) / 1000.0 * b.sampleRate;
    if (d > 0.0) {
      // A take time millions of years ahead never starts (no overflow on 1e300).
      takeStart = d < 4.0e18 ? t0 + std::llround(d) : INT64_MAX;
    }
  }
  for (PlanMix& mix : P.mixes) {
    if (mix.master != nullptr) {
      mix.master->ramp.schedule(mix.masterTarget, mix.leaving ? b.leavingFrames : b.rampFrames, t0);
    }
    for (PlanScene& scene : mix.scenes) {
      if (scene.ramp != nullptr) scene.ramp->ramp.schedule(scene.gain, b.rampFrames, t0);
    }
    for (PlanBus& bus : mix.buses) {
      if (bus.ramp != nullptr) bus.ramp->ramp.schedule(bus.target, b.rampFrames, t0);
    }
    for (PlanView& view : mix.views) {
      for (std::size_t j = 0; j < view.gates.size() && j < view.gateTargets.size(); ++j) {
        if (view.gates[j] == nullptr) continue;
        std::int32_t const frames = j < mix.scenes.size() ? mix.scenes[j].frames : 0;
        view.gates[j]->schedule(view.gateTargets[j], frames, view.program ? takeStart : t0);
      }
    }
    if (mix.fader != nullptr) mix.fader->ramp.schedule(mix.faderTarget, b.rampFrames, t0);
    for (PlanChannel& ch : mix.channelList) {
      if (ch.ramp != nullptr) {
        ch.ramp->ramp.schedule(ch.target, ch.leaving ? b.leavingFrames : b.rampFrames, t0);
      }
      for (PlanSend& send : ch.sends) {
        if (send.ramp != nullptr) send.ramp->ramp.schedule(send.target, b.rampFrames, t0);
      }
      if (ch.cueRamp != nullptr) ch.cueRamp->ramp.schedule(ch.cueTarget, b.rampFrames, t0);
    }
  }
  for (PlanSink& sink : P.sinks) {
    if (sink.ramp != nullptr) sink.ramp->ramp.schedule(sink.target, b.rampFrames, t0);
  }
}

}  // namespace render

namespace {

float toDb(double linear) noexcept {
  return std::max(static_cast<float>(20.0 * std::log10(linear)), -120.0f);
}

void clearLevels(Plan& P) noexcept {
  for (LevelMeter& m : P.meters) {
    for (ChannelLevels& l : m.levels) l.clear();
  }
}

}  // namespace

void Engine::process(int frames, std::int64_t sampleTime, double hostTimeMs) noexcept {
  while (Plan* next = incoming_.pop()) {
    // With the retired ring full the outgoing plan is let go: it stays in plans_.
    if (current_ != nullptr) retired_.push(current_);
    current_ = next;
  }
  if (current_ == nullptr || current_->work.empty()) return;
  Plan& P = *current_;
  int const F = std::max(0, std::min(frames, P.blockFrames));
  render::Block b{P,           &P.work.front(), F,
                  sampleTime,  hostTimeMs,      static_cast<double>(config_.sampleRate),
                  rampFrames_, leavingFrames_,  talkbackFrames_};
  if (!P.started) {
    P.started = true;
    render::scheduleFirstBlock(b);
  }
  renderSources(b);
  renderStrips(b);
  render::clearBuffer(P.cue, F);
  renderMixes(b);
  if (LevelMeter* cueMeter = render::meterAt(P, P.cueMeter)) {
    cueMeter->accumulate(P.cue.data(), P.cue.channels, F);
  }
  render::renderSinks(b);
  closeSnapshot(P, F, hostTimeMs);
}

namespace {

struct MixJob {
  render::Block* block;
};

render::Block laneBlock(void* context, int lane) noexcept {
  render::Block const& b = *static_cast<MixJob*>(context)->block;
  render::Block own{b};
  own.work = &b.plan.work[static_cast<std::size_t>(lane)];
  return own;
}

void renderChannelsTask(void* context, int index, int lane) noexcept {
  render::Block own = laneBlock(context, lane);
  render::renderChannels(own, own.plan.mixes[static_cast<std::size_t>(index)]);
}

// Two tasks per mix: its buses, then its views.
void renderOutputsTask(void* context, int index, int lane) noexcept {
  render::Block own = laneBlock(context, lane);
  PlanMix& mix = own.plan.mixes[static_cast<std::size_t>(index / 2)];
  if (index % 2 == 0) {
    render::renderMixBuses(own, mix);
  } else {
    render::renderMixViews(own, mix);
  }
}

}  // namespace

namespace {

void renderSourceTask(void* context, int index, int) noexcept {
  render::Block const& b = *static_cast<MixJob*>(context)->block;
  render::renderSource(b, b.plan.sources[static_cast<std::size_t>(index)]);
}

}  // namespace

void Engine::renderSources(render::Block& b) noexcept {
  // Each source writes only its own output and state, so they spread over every worker.
  MixJob job{&b};
  renderWorkers_->run(static_cast<int>(b.plan.sources.size()), renderWorkers_->count() + 1,
                      &renderSourceTask, &job);
}

namespace {

void renderStripTask(void* context, int index, int lane) noexcept {
  render::Block own = laneBlock(context, lane);
  auto const job = own.plan.earlyJobs[static_cast<std::size_t>(index)];
  render::renderStripJob(own, own.plan.stripJobs[static_cast<std::size_t>(job)]);
}

}  // namespace

void Engine::renderStrips(render::Block& b) noexcept {
  // The strips that wait on no key of this block, of every mix, over every lane.
  if (!b.plan.stripsFirst) return;
  MixJob job{&b};
  renderWorkers_->run(static_cast<int>(b.plan.earlyJobs.size()),
                      static_cast<int>(b.plan.work.size()), &renderStripTask, &job);
}

void Engine::renderMixes(render::Block& b) noexcept {
  Plan& P = b.plan;
  // Mixes meet only in the cue: each feeds its own, so they can render at once; a plan made
  // without those feeds renders its mixes in turn.
  bool independent = true;
  for (PlanMix& mix : P.mixes) {
    mix.cueFed = false;
    independent = independent && mix.cue.channels == P.cue.channels;
  }
  int const lanes = independent ? static_cast<int>(P.work.size()) : 1;
  MixJob job{&b};
  auto const mixes = static_cast<int>(P.mixes.size());
  renderWorkers_->run(mixes, lanes, &renderChannelsTask, &job);
  renderWorkers_->run(2 * mixes, lanes, &renderOutputsTask, &job);
  // Summed in mix order, whichever lane rendered each mix.
  for (PlanMix& mix : P.mixes) {
    if (!mix.cueFed) continue;
    for (int c = 0; c < P.cue.channels; ++c) {
      render::addInto(P.cue.ptrs[static_cast<std::size_t>(c)],
                      mix.cue.ptrs[static_cast<std::size_t>(c)], b.frames);
    }
  }
}

void Engine::closeSnapshot(Plan& P, int frames, double hostTimeMs) noexcept {
  framesSinceSnapshot_ += frames;
  if (snapshotPeriod_ < 0 || framesSinceSnapshot_ < snapshotPeriod_) return;
  std::int32_t const left = framesSinceSnapshot_ - snapshotPeriod_;
  // A backlog of a whole period or more is dropped, not caught up.
  framesSinceSnapshot_ = left < snapshotPeriod_ ? left : 0;

  MeterSnapshot* S = P.freeSnapshots.pop();
  if (S == nullptr) {
    clearLevels(P);
    return;
  }
  S->timeMs = hostTimeMs + static_cast<double>(frames) * 1000.0 / config_.sampleRate;
  for (std::size_t p = 0; p < P.meters.size(); ++p) {
    auto const first = static_cast<std::size_t>(p < P.meterFirst.size() ? P.meterFirst[p] : 0);
    bool clip = false;
    auto& levels = P.meters[p].levels;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      ChannelLevels& l = levels[i];
      clip = clip || l.clip;
      if (first + i < S->peakDb.size()) {
        S->peakDb[first + i] = l.peak > 0.0f ? toDb(l.peak) : -120.0f;
        double const meanSq = l.count > 0 ? l.sumSq / static_cast<double>(l.count) : 0.0;
        S->rmsDb[first + i] = meanSq > 0.0 ? toDb(std::sqrt(meanSq)) : -120.0f;
      }
      l.clear();
    }
    if (p < S->flags.size()) {
      std::uint8_t const gate = p < P.meterGateClosed.size() && P.meterGateClosed[p] != 0 ? 2 : 0;
      S->flags[p] = static_cast<std::uint8_t>((clip ? 1 : 0) | gate);
    }
    if (p < S->grDb.size() && p < P.meterGr.size()) {
      S->grDb[p] = P.meterGr[p];
      P.meterGr[p] = 0.0f;
    }
  }
  for (PlanMix& mix : P.mixes) mix.grHold = 0.0f;
  P.filledSnapshots.push(S);
}

}  // namespace tarnel::audio
