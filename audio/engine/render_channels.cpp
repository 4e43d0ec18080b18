// The channels of one mix: input matrix, trim and polarity, strip, delay, pan, fader, cue and
// the views, scene buses, mix-minus buses and sends they feed.

#include "audio/engine/dsp/channel_group.h"
#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/render.h"

namespace tarnel::audio::render {
namespace {

// The channel's input in its own layout, through the input matrix, trim and polarity, into
// `rows` (nIn of them).
void feedInput(Plan& P, PlanChannel& ch, float* const* rows, int nIn, int F) noexcept {
  Buffer& in = sourceOutput(P, ch.source);
  clearChannels(rows, nIn, F);
  mulAdd(ch.inMatrix.data(), std::min(ch.inRows, nIn), ch.inCols, in.data(), in.channels, rows, nIn,
         nullptr, F);
  for (int c = 0; c < nIn; ++c) {
    float const polarity = static_cast<std::size_t>(c) < ch.polarity.size()
                               ? ch.polarity[static_cast<std::size_t>(c)]
                               : 1.0f;
    float const factor = ch.trim * polarity;
    if (factor == 1.0f) continue;
    scaleBy(rows[c], factor, F);
  }
}

float const* keyOf(PlanChannel const& ch) noexcept {
  return ch.keyIn != nullptr ? ch.keyIn->buffer.data() : nullptr;
}

// The channel's input (`in`, after its strip) panned into the mix layout (chanPre); a changed
// matrix glides across this block, from the matrix last rendered when the channel has a pan state
// of its shape.
void renderPan(WorkArea& W, PlanChannel& ch, float* const* in, int nIn, int M, int F) noexcept {
  PanState* const last = ch.pan != nullptr && ch.pan->rows == ch.rows && ch.pan->cols == ch.cols &&
                                 ch.pan->coefficients.size() == ch.matrix.size()
                             ? ch.pan
                             : nullptr;
  if (M < 1) {
    ch.matrixChanged = false;
    if (last != nullptr) std::copy(ch.matrix.begin(), ch.matrix.end(), last->coefficients.begin());
    return;
  }
  clearChannels(W.chanPre.data(), M, F);
  for (int i = 0; i < M; ++i) {
    float* __restrict pre = W.chanPre.ptrs[static_cast<std::size_t>(i)];
    for (int j = 0; j < nIn; ++j) {
      float const now = (i < ch.rows && j < ch.cols)
                            ? ch.matrix[static_cast<std::size_t>(i * ch.cols + j)]
                            : 0.0f;
      float old = now;
      if (last != nullptr) {
        if (i < ch.rows && j < ch.cols) {
          old = last->coefficients[static_cast<std::size_t>(i * ch.cols + j)];
        }
      } else if (ch.matrixChanged) {
        old = (i < ch.oldRows && j < ch.oldCols)
                  ? ch.oldMatrix[static_cast<std::size_t>(i * ch.oldCols + j)]
                  : 0.0f;
      }
      if (old == 0.0f && now == 0.0f) continue;
      float const* __restrict x = in[j];
      if (old != now) {
        float const d = now - old;
        for (int k = 0; k + 1 < F; ++k) {
          pre[k] += x[k] * (old + static_cast<float>(k + 1) * d / static_cast<float>(F));
        }
        // The glide ends exactly on the new coefficient.
        if (F > 0) pre[F - 1] += x[F - 1] * now;
      } else {
        multiplyAdd(pre, x, now, F);
      }
    }
  }
  ch.matrixChanged = false;
  if (last != nullptr) std::copy(ch.matrix.begin(), ch.matrix.end(), last->coefficients.begin());
}

// The channel as view v hears it (chanView), then what that view and its meter take.
void renderView(Block& b, PlanMix& mix, PlanChannel& ch, std::size_t v, int M) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  auto const S = mix.scenes.size();
  auto const bf = static_cast<std::size_t>(P.blockFrames);
  PlanView& view = mix.views[v];
  bool const inScene = ch.sceneFound && ch.scene >= 0 && static_cast<std::size_t>(ch.scene) < S;
  bool const heard = ch.sceneFound && (ch.scene < 0 || inScene);
  if (view.silent) {
    // Not heard here: only the reductions reach this view's channel meter.
    std::int32_t const m = v < ch.viewMeters.size() ? ch.viewMeters[v] : -1;
    if (ch.processor != nullptr && meterAt(P, m) != nullptr) {
      gatherReduction(P, m, ch.procResult.compressorReductionDb + ch.procResult.deesserReductionDb,
                      ch.procResult.gateClosed);
    }
    return;
  }
  float const* gate = nullptr;
  float const* sceneGain = nullptr;
  if (inScene) {
    auto const s = static_cast<std::size_t>(ch.scene);
    gate = mix.gateRows.data() + static_cast<std::size_t>(view.gateRow[s]) * bf;
    sceneGain = mix.sceneRows.data() + s * bf;
  }

  if (M >= 1) {
    int const into = std::min(M, view.buffer.channels);
    for (int i = 0; i < M; ++i) {
      float* __restrict out = W.chanView.ptrs[static_cast<std::size_t>(i)];
      float const* __restrict post = W.chanPost.ptrs[static_cast<std::size_t>(i)];
      if (inScene) {
        product(out, post, gate, sceneGain, F);
      } else if (heard) {
        std::copy(post, post + F, out);
      } else {
        fillRow(out, 0.0f, F);
      }
      if (i < into) addInto(view.buffer.ptrs[static_cast<std::size_t>(i)], out, F);
    }
  }

  std::int32_t const m = v < ch.viewMeters.size() ? ch.viewMeters[v] : -1;
  if (LevelMeter* meter = meterAt(P, m)) {
    if (M >= 1) meter->accumulate(W.chanView.data(), M, F);
    if (ch.processor != nullptr) {
      gatherReduction(P, m, ch.procResult.compressorReductionDb + ch.procResult.deesserReductionDb,
                      ch.procResult.gateClosed);
    }
  }

  if (!view.program) return;
  if (ch.keyOut != nullptr) writeKey(ch.keyOut->buffer.data(), W.chanView.data(), M, F);
  if (inScene && M >= 1) {
    Buffer& sceneBus = mix.scenes[static_cast<std::size_t>(ch.scene)].buffer;
    int const into = std::min(M, sceneBus.channels);
    for (int i = 0; i < into; ++i) {
      addInto(sceneBus.ptrs[static_cast<std::size_t>(i)],
              W.chanView.ptrs[static_cast<std::size_t>(i)], F);
    }
  }
  for (std::size_t bi = 0; bi < mix.buses.size(); ++bi) {
    PlanBus& bus = mix.buses[bi];
    if (!bus.mixMinus || (bi < ch.minusSet.size() && ch.minusSet[bi])) continue;
    mulAdd(bus.matrix.data(), bus.rows, bus.cols, W.chanView.data(), M, bus.buffer.data(),
           bus.buffer.channels, nullptr, F);
  }
  for (PlanSend& send : ch.sends) {
    if (send.ramp != nullptr) {
      advanceInto(send.ramp->ramp, W.gainB.data(), b);
    } else {
      fillRow(W.gainB.data(), 0.0f, F);
    }
    if (send.bus < 0 || static_cast<std::size_t>(send.bus) >= mix.buses.size()) continue;
    PlanBus& bus = mix.buses[static_cast<std::size_t>(send.bus)];
    if (bus.mixMinus) continue;
    if (send.pre) {
      if (inScene) {
        product(W.gainC.data(), W.gainB.data(), gate, F);
      } else {
        float const heardGain = ch.sceneFound ? 1.0f : 0.0f;
        float* __restrict c = W.gainC.data();
        float const* __restrict g = W.gainB.data();
        TARNEL_FOR_SAMPLES(F, c[k] = g[k] * heardGain);
      }
      mulAdd(bus.matrix.data(), bus.rows, bus.cols, W.chanPre.data(), M, bus.buffer.data(),
             bus.buffer.channels, W.gainC.data(), F);
    } else {
      mulAdd(bus.matrix.data(), bus.rows, bus.cols, W.chanView.data(), M, bus.buffer.data(),
             bus.buffer.channels, W.gainB.data(), F);
    }
  }
}

void delayChannel(PlanChannel& ch, float* const* in, int nIn, int F) noexcept {
  if (ch.delay != nullptr) ch.delay->process(ch.delaySamples, in, nIn, F);
}

// The rest of one channel after its strip and delay: pan, fader, cue, key and views, from its
// input rows `in`.
void renderChannel(Block& b, PlanMix& mix, PlanChannel& ch, float* const* in, int nIn, int M,
                   bool hasProgramView) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  renderPan(W, ch, in, nIn, M, F);

  if (ch.ramp != nullptr) {
    advanceInto(ch.ramp->ramp, W.gainA.data(), b);
    if (ch.leaving && ch.ramp->ramp.restsAtZero()) {
      ch.ramp->doneAtZero.store(ch.life, std::memory_order_release);
    }
  } else {
    fillRow(W.gainA.data(), 0.0f, F);
  }
  if (M >= 1) {
    for (int i = 0; i < M; ++i) {
      product(W.chanPost.ptrs[static_cast<std::size_t>(i)],
              W.chanPre.ptrs[static_cast<std::size_t>(i)], W.gainA.data(), F);
    }
  }

  if (ch.cueRamp != nullptr && (!ch.cueRamp->ramp.idle() || ch.cueRamp->ramp.value != 0.0f)) {
    advanceInto(ch.cueRamp->ramp, W.gainB.data(), b);
    // Into the mix's own cue feed where it has one, so mixes can render at once.
    Buffer& cue = mix.cue.channels == P.cue.channels ? mix.cue : P.cue;
    if (&cue == &mix.cue && !mix.cueFed) {
      clearBuffer(cue, F);
      mix.cueFed = true;
    }
    mulAdd(ch.cueMatrix.data(), ch.cueRows, ch.cueCols,
           ch.cuePost ? W.chanPost.data() : W.chanPre.data(), M, cue.data(), cue.channels,
           W.gainB.data(), F);
  }

  if (!hasProgramView && ch.keyOut != nullptr) {
    writeKey(ch.keyOut->buffer.data(), W.chanPost.data(), M, F);
  }
  for (std::size_t v = 0; v < mix.views.size(); ++v) renderView(b, mix, ch, v, M);
}

// Feeds `size` channels from list[at] into consecutive rows from `rows`, runs their strips as
// one group (one strip alone when size is 1), then their delays; `lanes` gets each channel's
// rows and result.
void stripGroup(Plan& P, std::vector<PlanChannel>& list, std::size_t at, std::size_t size,
                float* const* rows, int width, StripLane* lanes, int F, float* scratch) noexcept {
  int row = 0;
  for (std::size_t k = 0; k < size; ++k) {
    PlanChannel& ch = list[at + k];
    int const nIn = std::min(ch.inChannels, width);
    feedInput(P, ch, rows + row, nIn, F);
    lanes[k] = StripLane{&ch.proc, ch.processor, rows + row, nIn, keyOf(ch), {}};
    row += nIn;
  }
  processStripGroup(lanes, static_cast<int>(size), F, scratch);
  for (std::size_t k = 0; k < size; ++k) {
    PlanChannel& ch = list[at + k];
    ch.procResult = lanes[k].result;
    delayChannel(ch, lanes[k].audio, lanes[k].channelCount, F);
  }
}

}  // namespace

void renderChannels(Block& b, PlanMix& mix) noexcept {
  Plan& P = b.plan;
  WorkArea& W = *b.work;
  int const F = b.frames;
  auto const S = mix.scenes.size();
  auto const bf = static_cast<std::size_t>(P.blockFrames);

  if (S > 0) {
    for (std::size_t j = 0; j < S; ++j) {
      if (mix.scenes[j].ramp != nullptr) {
        advanceInto(mix.scenes[j].ramp->ramp, mix.sceneRows.data() + j * bf, b);
      }
    }
    for (std::size_t v = 0; v < mix.views.size(); ++v) {
      PlanView& view = mix.views[v];
      for (std::size_t j = 0; j < S && j < view.gates.size() && j < view.gateRow.size(); ++j) {
        if (view.gates[j] != nullptr) {
          advanceInto(*view.gates[j],
                      mix.gateRows.data() + static_cast<std::size_t>(view.gateRow[j]) * bf, b);
        }
      }
    }
  }
  for (PlanView& view : mix.views) {
    if (!view.silent) clearBuffer(view.buffer, F);
  }
  for (PlanBus& bus : mix.buses) clearBuffer(bus.buffer, F);
  for (PlanScene& scene : mix.scenes) clearBuffer(scene.buffer, F);

  bool hasProgramView = false;
  for (PlanView const& view : mix.views) hasProgramView = hasProgramView || view.program;

  // Work buffers hold at most `width` channels.
  int const width = W.chanIn.channels;
  int const M = std::min(mix.channels, width);
  auto& list = mix.channelList;
  // One channel outside the strip jobs (no strip, or a mix without jobs laid out) through
  // chanIn: input, its strip if it has one, delay, the rest.
  auto const alone = [&](PlanChannel& ch) {
    int const nIn = std::min(ch.inChannels, width);
    feedInput(P, ch, W.chanIn.data(), nIn, F);
    ch.procResult = ChannelProcResult{};
    if (ch.processor != nullptr) {
      ch.procResult =
          ch.processor->process(ch.proc, W.chanIn.data(), nIn, F, keyOf(ch), W.dspScratch.data());
    }
    delayChannel(ch, W.chanIn.data(), nIn, F);
    renderChannel(b, mix, ch, W.chanIn.data(), nIn, M, hasProgramView);
  };
  auto job = static_cast<std::size_t>(mix.firstJob);
  auto const jobsEnd = job + static_cast<std::size_t>(std::max(mix.jobCount, 0));
  for (std::size_t at = 0; at < list.size();) {
    if (job == jobsEnd || static_cast<std::size_t>(P.stripJobs[job].first) != at) {
      alone(list[at++]);
      continue;
    }
    StripJob const& j = P.stripJobs[job++];
    auto const size = static_cast<std::size_t>(j.count);
    if (j.early && P.stripsFirst) {
      // Strips and delays rendered before the mixes.
      for (std::size_t k = 0; k < size; ++k) {
        PlanChannel& ch = list[at + k];
        renderChannel(b, mix, ch, mix.staged.data() + ch.stagedRow, std::min(ch.inChannels, width),
                      M, hasProgramView);
      }
    } else {
      // The strips side by side, each channel in its own rows of groupIn; then the rest of each
      // channel in order.
      StripLane lanes[kGroupLanes];
      stripGroup(P, list, at, size, W.groupIn.data(), width, lanes, F, W.dspScratch.data());
      for (std::size_t k = 0; k < size; ++k) {
        renderChannel(b, mix, list[at + k], lanes[k].audio, lanes[k].channelCount, M,
                      hasProgramView);
      }
    }
    at += size;
  }
}

void renderStripJob(Block const& b, StripJob const& job) noexcept {
  PlanMix& mix = b.plan.mixes[static_cast<std::size_t>(job.mix)];
  auto const at = static_cast<std::size_t>(job.first);
  StripLane lanes[kGroupLanes];
  stripGroup(b.plan, mix.channelList, at, static_cast<std::size_t>(job.count),
             mix.staged.data() + mix.channelList[at].stagedRow, b.work->chanIn.channels, lanes,
             b.frames, b.work->dspScratch.data());
}

}  // namespace tarnel::audio::render
