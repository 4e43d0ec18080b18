// After the last mix: the cue meter point and one sink per output (enabled device outputs,
// stream outputs, the monitor, the cue output), in that order, with their matrices, device
// channel claims, gain ramps, delays and source crossfades.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/delay_state.h"
#include "audio/compiler/state_keys.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {
namespace {

Layout const kStereo{Layout::stereo, 0};

// What shapes an output's matrix besides its source.
struct SinkShape {
  RoutingMatrix const* routing = nullptr;  // null or empty: no routing rows
  Layout const* fixed = nullptr;           // a stream output's own layout
  Layout const* preferred = nullptr;       // a device output's or the monitor's layout
  int channels = 0;                        // output channels

  bool routed() const { return routing != nullptr && !routing->empty(); }
};

class SinkBuilder {
 public:
  explicit SinkBuilder(CompileContext& ctx) : ctx_(ctx) {}

  // The registered buffer of a bus reference, or null; *layout becomes its layout when found.
  Buffer* busBuffer(BusRef const& ref, Layout* layout) const {
    if (ref.bus == "cue") {
      *layout = kStereo;
      return &ctx_.plan.cue;
    }
    auto const mix = ctx_.bufferIndex.find(ref.mix);
    if (mix == ctx_.bufferIndex.end()) return nullptr;
    auto const bus = mix->second.find(k2(ref.view, ref.bus));
    if (bus == mix->second.end()) return nullptr;
    if (Mix const* record = mixRecord(ref.mix)) {
      *layout = record->layout;
      for (Bus const& b : record->buses) {
        if (b.id == ref.bus) *layout = b.layout;
      }
    }
    return bus->second;
  }

  void addSink(SinkInfo info, BusRef const* from, RoutingMatrix const* routing, Layout const* fixed,
               float gain, std::string const& sinkKey, double delayMs, std::string const& deviceKey,
               std::string const& problemPath, Layout const* preferred) {
    PlanSink sink;
    Layout sourceLayout = kStereo;
    sink.source = from != nullptr ? busBuffer(*from, &sourceLayout) : nullptr;
    int const sourceChannels = sink.source != nullptr ? sink.source->channels : 2;

    SinkShape shape{routing, fixed, preferred, 0};
    if (fixed != nullptr) {
      shape.channels = layoutChannels(*fixed);
    } else if (shape.routed()) {
      shape.channels = static_cast<int>(routing->size());
    } else if (preferred != nullptr) {
      shape.channels = layoutChannels(*preferred);
    } else {
      shape.channels = sourceChannels;
    }
    info.channels = shape.channels;
    sink.rows = shape.channels;
    sink.cols = sourceChannels;
    sink.matrix = sinkMatrix(shape, sourceLayout, sourceChannels);

    if (!deviceKey.empty() && !claimDeviceChannels(sink, deviceKey, problemPath)) return;

    sink.info = std::move(info);
    sink.ramp = ctx_.rampFor(k2("sink", sinkKey), gain);
    sink.target = gain;
    sink.out.reset(shape.channels, ctx_.blockFrames());
    delay(sink, sinkKey, delayMs);
    crossfade(sink, shape, from, sinkKey);
    ctx_.plan.sinks.push_back(std::move(sink));
  }

 private:
  Mix const* mixRecord(std::string const& id) const {
    for (Mix const& mix : ctx_.document.mixes) {
      if (mix.id == id) return &mix;
    }
    auto const cached = ctx_.store.mixCache.find(id);
    return cached != ctx_.store.mixCache.end() ? &cached->second : nullptr;
  }

  // Output channels x source channels, row-major, computed in doubles.
  static std::vector<float> sinkMatrix(SinkShape const& shape, Layout const& sourceLayout,
                                       int sourceChannels) {
    auto const rows = static_cast<std::size_t>(std::max(shape.channels, 0));
    auto const cols = static_cast<std::size_t>(std::max(sourceChannels, 0));
    std::vector<float> out(rows * cols, 0.0f);
    auto set = [&](std::size_t r, std::size_t c, double w) {
      if (r < rows && c < cols) out[r * cols + c] = static_cast<float>(w);
    };
    if (shape.fixed != nullptr || shape.preferred != nullptr) {
      Matrix const m =
          layoutMatrix(sourceLayout, shape.fixed != nullptr ? *shape.fixed : *shape.preferred);
      if (shape.fixed == nullptr && shape.routed()) {
        // The routing rows pick from the preferred layout's channels.
        RoutingMatrix const& R = *shape.routing;
        for (std::size_t i = 0; i < R.size() && i < rows; ++i) {
          for (std::size_t l = 0; l < cols; ++l) {
            double w = 0.0;
            for (std::size_t j = 0; j < R[i].size() && j < m.size(); ++j) {
              if (l < m[j].size()) w += R[i][j] * m[j][l];
            }
            set(i, l, w);
          }
        }
      } else {
        for (std::size_t r = 0; r < m.size(); ++r) {
          for (std::size_t c = 0; c < m[r].size(); ++c) set(r, c, m[r][c]);
        }
      }
    } else if (shape.routed()) {
      RoutingMatrix const& R = *shape.routing;
      for (std::size_t r = 0; r < R.size(); ++r) {
        for (std::size_t c = 0; c < R[r].size(); ++c) set(r, c, R[r][c]);
      }
    } else {
      for (std::size_t r = 0; r < rows && r < cols; ++r) set(r, r, 1.0);
    }
    return out;
  }

  // Registers the device channels the matrix reaches, or reports the first one another output
  // of this compile already plays and leaves the output out.
  bool claimDeviceChannels(PlanSink const& sink, std::string const& deviceKey,
                           std::string const& problemPath) {
    std::vector<int> reached;
    auto const cols = static_cast<std::size_t>(std::max(sink.cols, 0));
    for (int r = 0; r < sink.rows; ++r) {
      auto const row = sink.matrix.begin() + static_cast<std::ptrdiff_t>(r * cols);
      // A NaN weight counts as reaching the channel.
      if (std::any_of(row, row + static_cast<std::ptrdiff_t>(cols),
                      [](float w) { return !(w == 0.0f); })) {
        reached.push_back(r);
      }
    }
    auto& claims = ctx_.deviceChannels[deviceKey];
    for (int r : reached) {
      auto const held = claims.find(r);
      if (held == claims.end()) continue;
      ctx_.problem(problemPath, ProblemCode::output_conflict,
                   "Channel " + std::to_string(r + 1) + " of this device already plays " +
                       held->second + "; this output is left out.");
      return false;
    }
    for (int r : reached) claims[r] = problemPath;
    return true;
  }

  void delay(PlanSink& sink, std::string const& sinkKey, double delayMs) {
    std::int32_t const frames = delayFrames(delayMs, ctx_.sampleRate());
    if (frames <= 0) return;
    sink.delay = &delayStateFor(ctx_, ctx_.store.outputDelays, ctx_.used.outputDelays, sinkKey,
                                sink.rows, frames)
                      ->line;
    sink.delaySamples = frames;
  }

  // A changed source crossfades from the previous one; the old source is dropped once the
  // block thread reports the crossfade finished.
  void crossfade(PlanSink& sink, SinkShape const& shape, BusRef const* from,
                 std::string const& sinkKey) {
    ctx_.used.sinkSources.insert(sinkKey);
    SinkFrom& record = ctx_.store.sinkSources[sinkKey];
    if (record.xfade == nullptr) record.xfade = std::make_shared<XfadeState>();
    XfadeState& x = *record.xfade;
    BusRef const ref = from != nullptr ? *from : BusRef{};
    if (record.valid && !(record.current == ref)) {
      record.fading = record.current;
      x.done.store(false, std::memory_order_release);
      x.generation.fetch_add(1, std::memory_order_acq_rel);
    } else if (record.fading && x.done.load(std::memory_order_acquire) &&
               x.doneGeneration.load(std::memory_order_acquire) ==
                   x.generation.load(std::memory_order_relaxed)) {
      record.fading.reset();
    }
    record.valid = true;
    record.current = ref;
    ctx_.keep(record.xfade);
    sink.xfade = record.xfade.get();
    sink.xfadeGeneration = x.generation.load(std::memory_order_acquire);
    if (!record.fading) return;
    Layout fadingLayout = kStereo;
    sink.fadingSource = busBuffer(*record.fading, &fadingLayout);
    if (sink.fadingSource == nullptr) return;
    sink.fadingRows = shape.channels;
    sink.fadingCols = sink.fadingSource->channels;
    sink.fadingMatrix = sinkMatrix(shape, fadingLayout, sink.fadingCols);
  }

  CompileContext& ctx_;
};

}  // namespace

void compileOutputs(CompileContext& ctx) {
  ctx.plan.cueMeter = ctx.numberMeter("cue", 2);
  ctx.deviceChannels.clear();
  SinkBuilder sinks(ctx);
  DesiredState const& doc = ctx.document;
  for (DeviceOutput const& out : doc.deviceOutputs) {
    if (!out.enabled) continue;
    sinks.addSink(SinkInfo{out.id, SinkInfo::device, 0}, &out.from, &out.routing, nullptr, 1.0f,
                  "device:" + out.id, out.delayMs, out.device, "deviceOutputs[" + out.id + "]",
                  out.layout ? &*out.layout : nullptr);
  }
  for (StreamOutput const& out : doc.streamOutputs) {
    sinks.addSink(SinkInfo{out.id, SinkInfo::stream, 0}, &out.from, nullptr, &out.layout, 1.0f,
                  "stream:" + out.id, out.videoDelayMs + out.delayMs, std::string(), std::string(),
                  nullptr);
  }
  if (doc.monitor) {
    Monitor const& m = *doc.monitor;
    sinks.addSink(SinkInfo{"monitor", SinkInfo::monitor, 0}, &m.from, &m.routing, nullptr,
                  dbToGain(m.levelDb), "monitor", 0.0, m.device, "monitor",
                  m.layout ? &*m.layout : nullptr);
  }
  if (doc.cue) {
    CueOutput const& c = *doc.cue;
    BusRef const cueBus{std::string(), std::string(), "cue"};
    sinks.addSink(SinkInfo{"cue", SinkInfo::cue, 0}, &cueBus, &c.routing, nullptr,
                  dbToGain(c.levelDb), "cue", 0.0, c.device, "cue", nullptr);
  }
}

}  // namespace tarnel::audio
