// The block thread: its schedule, the per-block output and tap writes, and its body.

#include "audio/host/block_thread.h"

#include <algorithm>
#include <cstring>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/plan.h"

namespace tarnel::audio {

BlockSchedule::BlockSchedule(int frames, double sampleRate) noexcept
    : blockFrames(frames),
      rate(sampleRate),
      periodMs(sampleRate > 0.0 ? frames * 1000.0 / sampleRate : 0.0) {}

void BlockSchedule::start(double startMs) noexcept {
  anchor = startMs + periodMs;
  position = 0;
  discontinuity = true;
  behind = false;
}

double BlockSchedule::deadline() const noexcept {
  return anchor + static_cast<double>(position) * 1000.0 / rate;
}

BlockSchedule::Wake BlockSchedule::wake(double wakeMs) noexcept {
  Wake w;
  double const offset = static_cast<double>(position) * 1000.0 / rate;
  w.deadline = anchor + offset;
  double const late = wakeMs - w.deadline;
  bool const overPeriod = late > periodMs;
  if (overPeriod && late > skipAfterMs) {
    // Restart the schedule from now without dropping sample positions.
    w.late = true;
    w.skip = true;
    anchor = wakeMs - offset;
    w.deadline = wakeMs;
    discontinuity = true;
    behind = false;
    return w;
  }
  // The blocks rendered back to back to catch up after a late wake belong to that one late
  // wake: one stall counts once, not once per block it delayed.
  w.late = overPeriod && !behind;
  behind = overPeriod;
  return w;
}

void BlockSchedule::advance() noexcept {
  position += blockFrames;
  discontinuity = false;
}

namespace {

// By kind and id: a device output, a stream output, the monitor and the cue may share an id.
PlanSink const* findSink(Plan const* plan, std::int32_t kind, std::string const& name) noexcept {
  if (plan == nullptr) return nullptr;
  for (PlanSink const& sink : plan->sinks) {
    if (sink.info.kind == kind && sink.info.name == name) return &sink;
  }
  return nullptr;
}

void writeDevice(Host::OutTable::Entry const& e, Plan const* plan, int frames, double deadline,
                 bool discontinuity, float g0, float g1) noexcept {
  Host::OutState& st = *e.state;
  int const channels = e.channels;
  std::size_t const samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
  if (channels <= 0 || frames < 0 || st.block.size() < samples) return;
  float* block = st.block.data();
  std::memset(block, 0, samples * sizeof(float));
  for (Host::SinkKey const& key : e.sinks) {
    PlanSink const* sink = findSink(plan, key.kind, key.name);
    if (sink == nullptr || sink->out.ptrs.empty()) continue;
    int const n = std::min(channels, sink->out.channels);
    for (int c = 0; c < n; ++c) {
      float const* src = sink->out.ptrs[static_cast<std::size_t>(c)];
      float* dst = block + c;
      for (int f = 0; f < frames; ++f) dst[static_cast<std::size_t>(f) * channels] += src[f];
    }
  }
  if (frames > 0 && (g0 != 1.0f || g1 != 1.0f)) {
    float const d = g1 - g0;
    float const fn = static_cast<float>(frames);
    float* p = block;
    for (int f = 0; f < frames; ++f) {
      float const g = g0 + static_cast<float>(f) * d / fn;
      for (int c = 0; c < channels; ++c) *p++ *= g;
    }
  }
  std::uint32_t const seq = st.sequence++;
  e.buffer->write(block, frames, deadline, seq, st.resync || discontinuity, false);
  st.resync = false;
}

void writeTap(StreamTap& tap, Plan const* plan, int frames, double deadline, bool discontinuity,
              float g0, float g1) noexcept {
  PlanSink const* sink = findSink(plan, SinkInfo::stream, tap.name);
  float const* const* source = nullptr;
  if (sink != nullptr && sink->info.channels == tap.channels &&
      sink->out.channels >= tap.channels && !sink->out.ptrs.empty()) {
    source = sink->out.ptrs.data();
  }
  tap.fill(source, tap.channels, frames, deadline, discontinuity, g0, g1);
}

}  // namespace

void writeBlockOutputs(Host::OutTable const& table, Plan const* plan, int blockFrames,
                       double deadline, bool discontinuity, float g0, float g1) noexcept {
  for (Host::OutTable::Entry const& e : table.entries) {
    if (e.tap != nullptr) {
      writeTap(*e.tap, plan, blockFrames, deadline, discontinuity, g0, g1);
    } else if (e.buffer != nullptr && e.state != nullptr) {
      writeDevice(e, plan, blockFrames, deadline, discontinuity, g0, g1);
    }
  }
}

void Host::runBlocks() {
  BlockSchedule schedule(settings.blockFrames, static_cast<double>(settings.sampleRate));
  clock.makeRealtime(schedule.periodMs);
  double const startMs = clock.nowMs();
  if (!running.load(std::memory_order_acquire)) return;
  schedule.start(startMs);
  while (running.load(std::memory_order_acquire)) {
    clock.sleepUntilMs(schedule.deadline());
    double const wakeMs = clock.nowMs();
    BlockSchedule::Wake const w = schedule.wake(wakeMs);
    if (w.late) lateBlocks.fetch_add(1, std::memory_order_relaxed);
    if (w.skip) skips.fetch_add(1, std::memory_order_relaxed);
    if (engine != nullptr) {
      engine->process(schedule.blockFrames, schedule.position, w.deadline);
      float const g0 = gain;
      float const g1 = fadeTarget.load(std::memory_order_seq_cst);
      gain = g1;
      if (outTable != nullptr) {
        if (OutTable const* table = outTable->acquire()) {
          writeBlockOutputs(*table, engine->currentPlan(), schedule.blockFrames, w.deadline,
                            schedule.discontinuity, g0, g1);
        }
      }
    }
    blocks.fetch_add(1, std::memory_order_relaxed);
    double const load =
        schedule.periodMs > 0.0 ? (clock.nowMs() - wakeMs) / schedule.periodMs : 0.0;
    double peak = loadPeak.load(std::memory_order_relaxed);
    while (load > peak && !loadPeak.compare_exchange_weak(peak, load, std::memory_order_relaxed)) {
    }
    schedule.advance();
  }
}

}  // namespace tarnel::audio
