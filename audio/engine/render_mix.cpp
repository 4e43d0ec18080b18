// After the channels of a mix: its master ramp, Program chain and views; its talkbacks, buses
// and scene meters.

#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/dsp/loudness_meter.h"
#include "audio/engine/dsp/strip_processor.h"
#include "audio/engine/render.h"

namespace tarnel::audio::render {
namespace {

void renderTalkbacks(Block& b, PlanMix& mix) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  for (PlanTalkback& tb : mix.talkbacks) {
    if (tb.state == nullptr) continue;
    GainRamp& ramp = tb.state->ramp;
    float const on = tb.state->on.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    ramp.schedule(on, b.talkbackFrames, b.t0);
    // A talkback resting off leaves its buses untouched: nothing to do.
    if (ramp.idle() && ramp.value == 0.0f) continue;
    advanceInto(ramp, W.gainA.data(), b);
    Buffer& in = sourceOutput(P, tb.source);
    for (std::size_t t = 0; t < tb.targets.size() && t < tb.matrices.size(); ++t) {
      std::int32_t const bi = tb.targets[t];
      if (bi < 0 || static_cast<std::size_t>(bi) >= mix.buses.size()) continue;
      Buffer& bus = mix.buses[static_cast<std::size_t>(bi)].buffer;
      float const depth = 1.0f - tb.dim;
      float const* __restrict on = W.gainA.data();
      for (int c = 0; c < bus.channels; ++c) {
        float* __restrict x = bus.ptrs[static_cast<std::size_t>(c)];
        TARNEL_FOR_SAMPLES(F, x[k] *= 1.0f - depth * on[k]);
      }
      float* __restrict gain = W.gainB.data();
      TARNEL_FOR_SAMPLES(F, gain[k] = on[k] * tb.gain);
      TalkbackMatrix const& m = tb.matrices[t];
      mulAdd(m.coefficients.data(), m.rows, m.cols, in.data(), in.channels, bus.data(),
             bus.channels, W.gainB.data(), F);
    }
  }
}

// A leaving mix is done once its master rests at 0 and the limiter's look-ahead, which follows
// the master gain in the strip, has played out the end of the fade.
void markFadeDone(Block& b, PlanMix& mix) noexcept {
  if (!mix.master->ramp.restsAtZero()) {
    mix.silentFrames = 0;
    return;
  }
  float const* g = b.work->gainA.data();
  int zeros = 0;
  while (zeros < b.frames && g[b.frames - 1 - zeros] == 0.0f) ++zeros;
  std::int32_t const tail = mix.strip != nullptr ? mix.strip->limiter.lookahead : 0;
  mix.silentFrames = zeros == b.frames ? std::min(mix.silentFrames + zeros, tail) : zeros;
  if (mix.silentFrames >= tail)
    mix.leaveMarker->doneAtZero.store(mix.life, std::memory_order_release);
}

void renderViews(Block& b, PlanMix& mix, int M) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  for (PlanView& view : mix.views) {
    int const n = std::min(M, view.buffer.channels);
    if (view.program) {
      // A leaving mix fades through its fader and strip too, so its level does not jump
      // and its output keeps the limiter's delay.
      if (mix.strip != nullptr) {
        if (mix.fader != nullptr) {
          advanceInto(mix.fader->ramp, W.gainD.data(), b);
        } else {
          fillRow(W.gainD.data(), 1.0f, F);
        }
        auto const r = mix.strip->process(mix.program, view.buffer.data(), F, W.gainD.data(),
                                          W.gainA.data(), W.dspScratch.data());
        mix.grHold = std::max(mix.grHold, r.compressorReductionDb + r.limiterReductionDb);
        if (view.meter >= 0 && static_cast<std::size_t>(view.meter) < P.meterGr.size()) {
          P.meterGr[static_cast<std::size_t>(view.meter)] = mix.grHold;
        }
      } else if (n >= 1) {
        multiplyBy(view.buffer.data(), n, W.gainA.data(), F);
      }
      if (view.loudness != nullptr) feedLoudness(*view.loudness, view.buffer.data(), n, F);
    }
    if (view.silent) continue;  // its meter reads silence without summing zeros
    if (LevelMeter* meter = meterAt(P, view.meter)) meter->accumulate(view.buffer.data(), n, F);
  }
}

// The rest of one bus after its strip: fader, limiter, meter, key and loudness.
void finishBus(Block& b, PlanBus& bus, ChannelProcResult const* strip) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  int const n = bus.buffer.channels;
  float* const* x = bus.buffer.data();
  if (strip != nullptr) {
    gatherReduction(P, bus.meter, strip->compressorReductionDb + strip->deesserReductionDb,
                    strip->gateClosed);
  }
  if (bus.ramp != nullptr) {
    advanceInto(bus.ramp->ramp, W.gainB.data(), b);
  } else {
    fillRow(W.gainB.data(), 0.0f, F);
  }
  multiplyBy(x, n, W.gainB.data(), F);
  if (bus.limiter != nullptr) {
    float const g = bus.limiter->process(bus.limitCeiling, bus.limitRelease, x, n, F);
    if (bus.meter >= 0 && static_cast<std::size_t>(bus.meter) < P.meterGr.size()) {
      auto& gr = P.meterGr[static_cast<std::size_t>(bus.meter)];
      gr = std::max(gr, g);
    }
  }
  if (LevelMeter* meter = meterAt(P, bus.meter)) meter->accumulate(x, n, F);
  if (bus.keyOut != nullptr && F >= 1) writeKey(bus.keyOut->buffer.data(), x, n, F);
  if (bus.loudness != nullptr) feedLoudness(*bus.loudness, x, n, F);
}

void renderBuses(Block& b, PlanMix& mix) noexcept {
  WorkArea& W = *b.work;
  int const F = b.frames;
  auto& list = mix.buses;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t const size =
        stripGroupAt(list, at, [](PlanBus const& bus) { return bus.buffer.channels; });
    if (size < 2) {
      PlanBus& bus = list[at++];
      if (bus.processor == nullptr) {
        finishBus(b, bus, nullptr);
        continue;
      }
      float const* key = bus.keyIn != nullptr ? bus.keyIn->buffer.data() : nullptr;
      ChannelProcResult const r = bus.processor->process(
          bus.proc, bus.buffer.data(), bus.buffer.channels, F, key, W.dspScratch.data());
      finishBus(b, bus, &r);
      continue;
    }
    // The strips of the group side by side in the buses' own buffers, then each bus in order.
    StripLane lanes[kGroupLanes];
    for (std::size_t k = 0; k < size; ++k) {
      PlanBus& bus = list[at + k];
      float const* key = bus.keyIn != nullptr ? bus.keyIn->buffer.data() : nullptr;
      lanes[k] =
          StripLane{&bus.proc, bus.processor, bus.buffer.data(), bus.buffer.channels, key, {}};
    }
    processStripGroup(lanes, static_cast<int>(size), F, W.dspScratch.data());
    for (std::size_t k = 0; k < size; ++k) finishBus(b, list[at + k], &lanes[k].result);
    at += size;
  }
}

}  // namespace

void feedLoudness(LoudnessState& state, float const* const* channels, int n, int frames) noexcept {
  std::int32_t const asked = state.resetRequests.load(std::memory_order_acquire);
  if (asked != state.resetsSeen) {
    state.resetsSeen = asked;
    state.meter.reset();
  }
  state.meter.add(channels, n, frames);
}

void renderMixViews(Block& b, PlanMix& mix) noexcept {
  WorkArea& W = *b.work;
  int const F = b.frames;
  int const M = std::min(mix.channels, W.chanIn.channels);
  if (mix.master != nullptr) {
    advanceInto(mix.master->ramp, W.gainA.data(), b);
    if (mix.leaving && mix.leaveMarker != nullptr) markFadeDone(b, mix);
  } else {
    fillRow(W.gainA.data(), 1.0f, F);
  }
  renderViews(b, mix, M);
}

void renderMixBuses(Block& b, PlanMix& mix) noexcept {
  Plan& P = b.plan;
  int const F = b.frames;
  int const M = std::min(mix.channels, b.work->chanIn.channels);
  renderTalkbacks(b, mix);
  renderBuses(b, mix);
  if (M >= 1) {
    for (PlanScene& scene : mix.scenes) {
      if (LevelMeter* meter = meterAt(P, scene.meter)) {
        meter->accumulate(scene.buffer.data(), std::min(M, scene.buffer.channels), F);
      }
    }
  }
}

}  // namespace tarnel::audio::render
