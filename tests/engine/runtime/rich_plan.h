#pragma once
// A large hand-built plan that exercises every rendering path at once: generator sources,
// stereo channels with full strips, delays, sends, cue feeds and sidechain keys, scenes, two
// views per mix, Program strips, aux buses with strips, limiters and loudness, a mix-minus bus,
// a talkback, outputs with a running crossfade and a delay, and meters everywhere. The states
// live in a `RichState` so that successive plans share them as compiled plans do.

#include <memory>
#include <string>
#include <vector>

#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/dsp/delay_line.h"
#include "audio/engine/dsp/limiter.h"
#include "audio/engine/dsp/loudness_meter.h"
#include "audio/engine/dsp/strip_processor.h"
#include "plan_kit.h"

namespace tarnel::audio::test {

struct RichShape {
  int mixes = 2;
  int channelsPerMix = 16;
  int busesPerMix = 2;
  // Render lanes, as the compiler sizes them for an engine with lanes - 1 render workers; with
  // more than one the mixes also get their cue feeds, so they can render at once.
  int lanes = 1;
};

// States by role, kept across plans.
struct RichState {
  std::vector<std::shared_ptr<void>> all;
  template <typename T>
  T* make(Plan& plan, std::size_t& cursor, auto&& init) {
    if (cursor == all.size()) {
      auto s = std::make_shared<T>();
      init(*s);
      all.push_back(s);
    }
    auto s = std::static_pointer_cast<T>(all[cursor++]);
    plan.keepAlive.push_back(s);
    return s.get();
  }
};

inline Strip fullStrip() {
  Strip s;
  s.gate = GateSettings{};
  s.highpassHz = 80.0;
  s.lowpassHz = 16000.0;
  s.eq = {EqBand{EqBand::peak, 400.0, -3.0, 1.0}, EqBand{EqBand::lowShelf, 120.0, 2.0, 0.7},
          EqBand{EqBand::highShelf, 8000.0, 1.5, 0.7}, EqBand{EqBand::notch, 60.0, 0.0, 8.0}};
  s.compressor = CompressorSettings{};
  s.deesser = DeesserSettings{};
  return s;
}

// `target` varies the gain targets so that a new plan starts ramps.
inline std::unique_ptr<Plan> richPlan(RichState& st, std::uint64_t rev, float target,
                                      RichShape shape = {}) {
  std::size_t cur = 0;
  int const M = 2;
  int const views = 2;
  int const scenes = 2;
  int const chans = shape.mixes * shape.channelsPerMix;
  int const points = chans * views + shape.mixes * (views + scenes + shape.busesPerMix) + 1;
  std::vector<int> pointChannels(static_cast<std::size_t>(points), 2);
  auto plan = newPlan(rev, pointChannels, 2, shape.lanes);
  Plan& p = *plan;
  int point = 0;
  auto rampAt = [&](float v) {
    return st.make<RampState>(p, cur, [v](RampState& r) { r.ramp.value = r.ramp.target = v; });
  };

  for (int c = 0; c < chans; ++c) {
    PlanSource s;
    s.kind = PlanSource::kindGenerator;
    s.channels = 1;
    s.pink = c % 3 == 0;
    s.frequency = 100.0 + 37.0 * c;
    s.level = 0.2f;
    s.generator = st.make<GeneratorState>(p, cur, [](GeneratorState&) {});
    s.output.reset(1, kBlock);
    p.sources.push_back(std::move(s));
  }
  ChannelProcConfig const proc = ChannelProcConfig::make(fullStrip(), kRate);
  Strip busStrip;
  busStrip.compressor = CompressorSettings{};
  ChannelProcConfig const busProc = ChannelProcConfig::make(busStrip, kRate);
  ProgramSettings program;
  program.strip.compressor = CompressorSettings{};
  program.strip.eq = {EqBand{EqBand::peak, 2000.0, 2.0, 1.0}};
  program.pan = 0.2;

  for (int mi = 0; mi < shape.mixes; ++mi) {
    PlanMix m;
    m.id = "m" + std::to_string(mi);
    m.channels = M;
    m.master = rampAt(1.0f);
    m.leaveMarker = m.master;
    m.masterTarget = target;
    m.fader = rampAt(1.0f);
    m.faderTarget = target;
    m.program = StripConfig::program(program, M, kRate);
    m.strip = &st.make<StripState>(p, cur, [](StripState& s) {
                   s.processor.prepare(2, kRate, 0);
                   s.channels = 2;
                 })->processor;
    for (int s = 0; s < scenes; ++s) {
      PlanScene sc;
      sc.ramp = rampAt(1.0f);
      sc.gain = target;
      sc.frames = 96;
      sc.meter = point++;
      sc.buffer.reset(M, kBlock);
      m.scenes.push_back(std::move(sc));
    }
    for (int v = 0; v < views; ++v) {
      PlanView view;
      view.program = v == 0;
      for (int s = 0; s < scenes; ++s) {
        view.gates.push_back(&rampAt(1.0f)->ramp);
        view.gateTargets.push_back(s == v || s == 0 ? 1.0f : 0.0f);
      }
      view.buffer.reset(M, kBlock);
      view.meter = point++;
      if (view.program) {
        view.loudness = st.make<LoudnessState>(p, cur, [](LoudnessState& l) {
          l.meter.prepare(2, kRate);
          l.channels = 2;
        });
      }
      m.views.push_back(std::move(view));
    }
    layOutGateRows(m, kBlock);
    m.sceneRows.assign(static_cast<std::size_t>(scenes * kBlock), 0.0f);
    for (int b = 0; b < shape.busesPerMix; ++b) {
      PlanBus bus;
      bus.ramp = rampAt(1.0f);
      bus.target = target;
      bus.mixMinus = b == 1;
      bus.rows = bus.cols = M;
      bus.matrix = identity(M, M);
      bus.buffer.reset(M, kBlock);
      bus.meter = point++;
      bus.limitCeiling = 0.9f;
      bus.limitRelease = 0.9997;
      bus.limiter = &st.make<BusLimiterState>(p, cur, [](BusLimiterState& l) {
                         l.limiter.prepare(2, kRate);
                         l.channels = 2;
                       })->limiter;
      bus.proc = busProc;
      bus.processor = &st.make<ChannelProcState>(p, cur, [](ChannelProcState& c) {
                           c.processor.prepare(2);
                           c.channels = 2;
                         })->processor;
      bus.loudness = st.make<LoudnessState>(p, cur, [](LoudnessState& l) {
        l.meter.prepare(2, kRate);
        l.channels = 2;
      });
      if (b == 0) {
        bus.keyOut = st.make<KeyState>(p, cur, [](KeyState& k) { k.buffer.assign(kBlock, 0.0f); });
      }
      m.buses.push_back(std::move(bus));
    }
    KeyState* firstKey = nullptr;
    for (int c = 0; c < shape.channelsPerMix; ++c) {
      int const source = mi * shape.channelsPerMix + c;
      PlanChannel ch;
      ch.ramp = st.make<ChannelState>(p, cur, [](ChannelState& f) { f.ramp.value = 1.0f; });
      ch.source = source;
      ch.inChannels = 2;
      ch.inRows = 2;
      ch.inCols = 1;
      ch.inMatrix = {1.0f, 1.0f};
      ch.trim = 0.9f;
      ch.polarity = {1.0f, -1.0f};
      ch.target = target;
      ch.rows = ch.cols = M;
      ch.matrix = {0.8f, 0.2f, 0.2f, 0.8f};
      ch.oldRows = ch.oldCols = M;
      ch.oldMatrix = identity(M, M);
      ch.matrixChanged = true;
      ch.scene = c % scenes;
      for (int b = 0; b < shape.busesPerMix; ++b) {
        ch.sends.push_back(PlanSend{rampAt(0.5f), target * 0.5f, b, b == 0});
      }
      ch.minusSet.assign(static_cast<std::size_t>(shape.busesPerMix), c == 0);
      for (int v = 0; v < views; ++v) ch.viewMeters.push_back(point++);
      if (c % 4 == 1) {
        ch.delay = &st.make<SinkDelayState>(p, cur, [](SinkDelayState& d) {
                        d.line.prepare(2, 4800);
                        d.channels = 2;
                        d.capacity = 4800;
                      })->line;
        ch.delaySamples = 240;
      }
      ch.cueRamp = rampAt(c == 2 ? 1.0f : 0.0f);
      ch.cueTarget = c == 2 ? 1.0f : 0.0f;
      ch.cueRows = ch.cueCols = 2;
      ch.cueMatrix = identity(2, 2);
      ch.proc = proc;
      ch.processor = &st.make<ChannelProcState>(p, cur, [](ChannelProcState& c2) {
                          c2.processor.prepare(2);
                          c2.channels = 2;
                        })->processor;
      if (c == 0) {
        firstKey = st.make<KeyState>(p, cur, [](KeyState& k) { k.buffer.assign(kBlock, 0.0f); });
        ch.keyOut = firstKey;
      } else if (c == 1) {
        ch.keyIn = firstKey;
      }
      m.channelList.push_back(std::move(ch));
    }
    PlanTalkback tb;
    tb.state = st.make<TalkbackState>(p, cur, [](TalkbackState& t) { t.on.store(true); });
    tb.source = mi;
    tb.gain = 0.5f;
    tb.dim = 0.5f;
    tb.targets = {0};
    tb.matrices = {TalkbackMatrix{2, 1, {1.0f, 1.0f}}};
    m.talkbacks.push_back(std::move(tb));
    p.mixes.push_back(std::move(m));
  }
  p.cueMeter = point++;

  // Outputs: each mix's program, the first aux bus (crossfading from the second mix's one),
  // and the cue with a delay.
  for (int mi = 0; mi < shape.mixes; ++mi) {
    p.sinks.push_back(sinkOf(p, "program" + std::to_string(mi), &p.mixes[mi].views[0].buffer, 2,
                             std::make_shared<RampState>(1.0f)));
    p.sinks.back().ramp = rampAt(1.0f);
    p.sinks.back().target = target;
  }
  PlanSink aux = sinkOf(p, "aux", &p.mixes[0].buses[0].buffer, 2, std::make_shared<RampState>());
  aux.ramp = rampAt(1.0f);
  aux.xfade = st.make<XfadeState>(p, cur, [](XfadeState&) {});
  aux.xfadeGeneration = static_cast<std::int32_t>(rev);
  aux.fadingSource = &p.mixes[static_cast<std::size_t>(shape.mixes - 1)].buses[0].buffer;
  aux.fadingRows = aux.fadingCols = 2;
  aux.fadingMatrix = identity(2, 2);
  p.sinks.push_back(std::move(aux));
  PlanSink cue = sinkOf(p, "cue", &p.cue, 2, std::make_shared<RampState>());
  cue.info.kind = SinkInfo::cue;
  cue.ramp = rampAt(1.0f);
  cue.delay = &st.make<SinkDelayState>(p, cur, [](SinkDelayState& d) {
                   d.line.prepare(2, 24000);
                   d.channels = 2;
                   d.capacity = 24000;
                 })->line;
  cue.delaySamples = 480;
  p.sinks.push_back(std::move(cue));
  if (shape.lanes > 1) {
    for (PlanMix& mix : p.mixes) mix.cue.reset(2, kBlock);
  }
  prepareStripJobs(p);  // as compiled plans get them
  return plan;
}

}  // namespace tarnel::audio::test
