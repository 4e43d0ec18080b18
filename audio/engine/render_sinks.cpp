// The outputs of one block: each sink's gain ramp, its crossfade from the previous source, its
// matrix and its delay.

#include "audio/engine/dsp/delay_line.h"
#include "audio/engine/render.h"

namespace tarnel::audio::render {
namespace {

// Whether the sink crossfades in this block; starts the crossfade its plan carries.
bool crossfades(Block const& b, PlanSink const& sink, XfadeState& x) noexcept {
  if (sink.xfadeGeneration != x.seen) {
    x.seen = sink.xfadeGeneration;
    GainRamp& r = x.ramp;
    r.value = 0.0f;
    r.target = 0.0f;
    r.remaining = 0;
    r.pending = true;
    r.pendingTarget = 1.0f;
    r.pendingFrames =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(b.rampFrames, 0, INT32_MAX));
    r.startSample = b.t0;
    return true;
  }
  return !x.ramp.idle();
}

// The crossfade has ended: the old source may go, but only when no newer source change is
// waiting for its own plan. The compiler clears `done` and then bumps the generation, so a
// crossfade of an older generation that ends in the meantime must not release the source the
// newer crossfade still has to fade out. The second look undoes a store that raced with a bump.
void markDone(XfadeState& x) noexcept {
  if (x.generation.load(std::memory_order_seq_cst) != x.seen) return;
  x.doneGeneration.store(x.seen, std::memory_order_seq_cst);
  x.done.store(true, std::memory_order_seq_cst);
  if (x.generation.load(std::memory_order_seq_cst) != x.seen) {
    x.done.store(false, std::memory_order_seq_cst);
  }
}

}  // namespace

void renderSinks(Block& b) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  float* __restrict gainA = W.gainA.data();
  float* __restrict gainB = W.gainB.data();
  float* __restrict gainC = W.gainC.data();
  float* __restrict gainD = W.gainD.data();
  for (PlanSink& sink : P.sinks) {
    clearBuffer(sink.out, F);
    if (sink.ramp != nullptr) {
      advanceInto(sink.ramp->ramp, gainA, b);
    } else {
      fillRow(gainA, sink.target, F);
    }
    XfadeState* x = sink.xfade;
    if (x != nullptr && crossfades(b, sink, *x)) {
      advanceInto(x->ramp, gainB, b);
      TARNEL_FOR_SAMPLES(F, gainC[k] = gainA[k] * gainB[k];
                         gainD[k] = (1.0f - gainB[k]) * gainA[k]);
      if (sink.source != nullptr) {
        mulAdd(sink.matrix.data(), sink.rows, sink.cols, sink.source->data(), sink.source->channels,
               sink.out.data(), sink.out.channels, gainC, F);
      }
      if (sink.fadingSource != nullptr) {
        mulAdd(sink.fadingMatrix.data(), sink.fadingRows, sink.fadingCols,
               sink.fadingSource->data(), sink.fadingSource->channels, sink.out.data(),
               sink.out.channels, gainD, F);
      }
      if (x->ramp.idle()) markDone(*x);
    } else if (sink.source != nullptr) {
      mulAdd(sink.matrix.data(), sink.rows, sink.cols, sink.source->data(), sink.source->channels,
             sink.out.data(), sink.out.channels, gainA, F);
    }
    if (sink.delay != nullptr) {
      sink.delay->process(sink.delaySamples, sink.out.data(), sink.out.channels, F);
    }
  }
}

}  // namespace tarnel::audio::render
