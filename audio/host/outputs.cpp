// Output devices: opening one per device key with its clock-domain buffer, closing with the
// carried counts, the output table the block thread reads, and the I/O thread's pull.

#include <algorithm>
#include <cstring>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

void Host::openOutput(DeviceOut& output, std::vector<Problem>* problems) {
  closeOutput(output);
  output.callbacks.exchange(0);
  double const now = clock.nowMs();

  FallbackOpen opened = openWithFallback(output.exclusive, [&](bool exclusive) {
    return devicePort.openOutput(output.key, exclusive, settings.blockFrames, output);
  });
  OpenResult& r = opened.result;

  if (r.stream == nullptr) {
    output.state = r.code == OpenCode::held ? OutputState::busy : OutputState::no_device;
    output.detail = r.message.empty() ? std::string("The device could not be opened.") : r.message;
    output.retryAtMs =
        now + (r.code == OpenCode::notThere ? missingDeviceRetryMs : failedOpenRetryMs);
    for (SinkKey const& name : output.names) {
      report(outputPath(name), problemOfOpen(r.code), output.detail, problems);
    }
    return;
  }

  StreamFormat const f = r.stream->format();
  double const periodMs = f.sampleRate > 0 ? 2.0 * f.bufferFrames * 1000.0 / f.sampleRate : 0.0;
  double const latencyMs = periodMs + f.latencyMs + latencyMarginMs(settings.profile);
  int const maxFrames = std::max(4096, 2 * f.bufferFrames);
  int const channelCount = std::max(f.channels, 0);

  SyncBuffer::Config config;
  config.channels = f.channels;
  config.sourceRate = static_cast<double>(settings.sampleRate);
  config.engineRate = static_cast<double>(f.sampleRate);
  config.targetLatencyMs = latencyMs;
  config.capacityMs = 2000.0;
  config.maxBlock = maxFrames;
  output.buffer = std::make_shared<SyncBuffer>(config);
  output.outState = std::make_shared<OutState>();
  output.outState->block.assign(
      static_cast<std::size_t>(channelCount) * static_cast<std::size_t>(settings.blockFrames),
      0.0f);
  output.maxFrames = maxFrames;
  output.channels = f.channels;
  output.scratch.assign(
      static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(channelCount), 0.0f);
  output.channelPtrs.resize(static_cast<std::size_t>(channelCount));
  for (int c = 0; c < channelCount; ++c) {
    output.channelPtrs[static_cast<std::size_t>(c)] =
        output.scratch.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(maxFrames);
  }

  output.format = f;
  output.latencyMs = latencyMs;
  output.stream = std::move(r.stream);
  output.state = OutputState::idle;
  if (opened.note.empty() && output.exclusive && !f.exclusive) {
    opened.note = noExclusiveModeNote;
    opened.noteCode = ProblemCode::feature_unavailable;
  }
  output.note = opened.note;
  output.noteCode = opened.note.empty() ? ProblemCode::busy : opened.noteCode;
  output.detail = describeStream(f);
  // The last store before the I/O thread may read the buffer.
  output.liveBuffer.store(output.buffer.get(), std::memory_order_release);

  for (SinkKey const& name : output.names) {
    std::string const path = outputPath(name);
    forgetReported(path);
    if (!output.note.empty()) report(path, output.noteCode, output.note, problems);
  }
}

void Host::closeOutput(DeviceOut& output) {
  output.stream.reset();
  output.liveBuffer.store(nullptr, std::memory_order_release);
  if (output.buffer != nullptr) {
    closedOutputUnderruns += output.buffer->underruns();
    closedLatePackets += output.buffer->latePackets();
  }
  // The current output table may still hold both until the next rebuild.
  output.buffer.reset();
  output.outState.reset();
}

void Host::rebuildOutTable() {
  if (outTable == nullptr) return;
  auto table = std::make_unique<OutTable>();
  for (auto const& [key, out] : outputs) {
    if (out->stream == nullptr || out->buffer == nullptr || out->outState == nullptr) continue;
    table->entries.push_back(OutTable::Entry{out->buffer.get(), out->outState.get(),
                                             out->format.channels, out->names, nullptr});
    table->keep.push_back(out->buffer);
    table->keep.push_back(out->outState);
  }
  for (auto const& [name, t] : taps) {
    if (t == nullptr) continue;
    table->entries.push_back(OutTable::Entry{nullptr, nullptr, 0, {}, t.get()});
    table->keep.push_back(t);
  }
  outTable->publish(std::move(table));
}

void Host::DeviceOut::onOutput(float* samples, int channelCount, int frames,
                               double timeMs) noexcept {
  callbacks.fetch_add(1, std::memory_order_relaxed);
  std::size_t const total = static_cast<std::size_t>(std::max(channelCount, 0)) *
                            static_cast<std::size_t>(std::max(frames, 0));
  if (SyncBuffer* b = liveBuffer.load(std::memory_order_acquire)) {
    if (channelCount == channels && frames <= maxFrames && frames >= 0) {
      b->read(channelPtrs.data(), frames, timeMs);
      float* out = samples;
      for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channelCount; ++c) *out++ = channelPtrs[static_cast<std::size_t>(c)][f];
      }
      return;
    }
    mismatches.fetch_add(1, std::memory_order_relaxed);
  }
  if (samples != nullptr && total > 0) std::memset(samples, 0, total * sizeof(float));
}

}  // namespace tarnel::audio
