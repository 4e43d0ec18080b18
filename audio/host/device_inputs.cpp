// Device inputs: opening with the exclusive-mode fallback and the failure table, the feeds of
// the sources that take an input, the I/O thread's fan-out, and the status text of a stream.

#include <algorithm>
#include <cstdio>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/state_store.h"
#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

namespace host_shared {

void resetInput(Host::DeviceIn& input) {
  Host::closeInput(input);
  input.callbacks.exchange(0);
  input.sequence = 0;
  input.resync = true;
}

void failInput(Host& host, Host::DeviceIn& input, SourceState state, ProblemCode code,
               std::string const& message, double retryDelayMs, double nowMs,
               std::vector<Problem>* problems) {
  input.state = state;
  input.detail = message;
  input.retryAtMs = nowMs + retryDelayMs;
  input.failCode = code;
  for (std::string const& id : input.sources) host.report(sourcePath(id), code, message, problems);
}

}  // namespace host_shared

void Host::openInput(DeviceIn& input, std::vector<Problem>* problems) {
  resetInput(input);
  input.note.clear();
  input.noteCode = ProblemCode::busy;
  double const now = clock.nowMs();

  if (devicePort.inputAccess() == AccessState::denied) {
    failInput(*this, input, SourceState::denied, ProblemCode::no_access,
              microphoneDeniedText(devicePort.accessHolder()), failedOpenRetryMs, now, problems);
    return;
  }

  input.fanout = std::make_unique<Handover<DeviceIn::Fanout>>(std::make_unique<DeviceIn::Fanout>());
  FallbackOpen opened = openWithFallback(input.exclusive, [&](bool exclusive) {
    return devicePort.openInput(input.key, exclusive, settings.blockFrames, input);
  });
  OpenResult& r = opened.result;

  if (r.stream == nullptr) {
    // The stream never ran, so its empty table can go with it.
    input.fanout.reset();
    SourceState state = SourceState::unavailable;
    if (r.code == OpenCode::notThere) state = SourceState::no_device;
    if (r.code == OpenCode::accessRefused) state = SourceState::denied;
    if (r.code == OpenCode::held) state = SourceState::busy;
    std::string const message =
        r.message.empty() ? std::string("The device could not be opened.") : r.message;
    double const delay = r.code == OpenCode::notThere ? missingDeviceRetryMs : failedOpenRetryMs;
    failInput(*this, input, state, problemOfOpen(r.code), message, delay, now, problems);
    return;
  }

  input.stream = std::move(r.stream);
  input.format = input.stream->format();
  input.state = SourceState::starting;
  if (opened.note.empty() && input.exclusive && !input.format.exclusive) {
    opened.note = noExclusiveModeNote;
    opened.noteCode = ProblemCode::feature_unavailable;
  }
  input.note = opened.note;
  input.noteCode = opened.note.empty() ? ProblemCode::busy : opened.noteCode;
  input.detail = describeStream(input.format);

  for (std::string const& id : input.sources) forgetReported(sourcePrefix(id));
  if (!input.note.empty()) {
    for (std::string const& id : input.sources) {
      report(sourcePath(id), input.noteCode, input.note, problems);
    }
  }
  attachInputFeeds(input);
}

void Host::attachInputFeeds(DeviceIn& input) {
  if (input.fanout == nullptr || engine == nullptr) return;
  StreamFormat const& f = input.format;
  double const bufferMs = f.sampleRate > 0 ? f.bufferFrames * 1000.0 / f.sampleRate : 0.0;
  double const latencyMs = settings.blockFrames * 1000.0 / settings.sampleRate + bufferMs +
                           f.latencyMs + latencyMarginMs(settings.profile);

  // A buffer has one writer at a time: a source keeps its buffer only while this input already
  // writes it; one that comes from another input, a capture or a stream gets a fresh buffer, so
  // the old writer can go on with the old one until its own table changes.
  DeviceIn::Fanout const* previous = input.fanout->latest();
  auto writtenHere = [previous](SyncBuffer const* b) {
    if (previous == nullptr) return false;
    return std::find(previous->buffers.begin(), previous->buffers.end(), b) !=
           previous->buffers.end();
  };

  auto table = std::make_unique<DeviceIn::Fanout>();
  table->channels = f.channels;
  for (std::string const& id : input.sources) {
    auto& feeds = engine->store().feeds;
    if (auto it = feeds.find(id); it != feeds.end() && !writtenHere(it->second.get())) {
      feeds.erase(it);
    }
    std::shared_ptr<SyncBuffer> buffer =
        engine->attachFeed(id, f.channels, static_cast<double>(f.sampleRate), latencyMs);
    trackInputBuffer(*this, buffer);
    table->buffers.push_back(buffer.get());
    table->keep.push_back(std::move(buffer));
  }
  input.fanout->publish(std::move(table));
}

void Host::DeviceIn::onInput(float const* samples, int channelCount, int frames,
                             double timeMs) noexcept {
  callbacks.fetch_add(1, std::memory_order_relaxed);
  if (fanout == nullptr) return;
  Fanout const* t = fanout->acquire();
  if (t == nullptr || t->channels != channelCount) return;
  for (SyncBuffer* b : t->buffers) b->write(samples, frames, timeMs, sequence, resync, false);
  ++sequence;
  resync = false;
}

std::string describeStream(StreamFormat const& format) {
  std::vector<std::string> parts;
  if (!format.label.empty()) parts.push_back(format.label);
  if (!format.detail.empty()) parts.push_back(format.detail);
  char text[96];
  if (format.bufferFrames > 0 && format.sampleRate > 0) {
    std::snprintf(text, sizeof text, "%d frames (%.1f ms)", format.bufferFrames,
                  format.bufferFrames * 1000.0 / format.sampleRate);
    parts.emplace_back(text);
  }
  if (format.latencyMs > 0.05) {
    std::snprintf(text, sizeof text, "+%.1f ms", format.latencyMs);
    parts.emplace_back(text);
  }
  std::string out;
  for (std::string const& p : parts) {
    if (!out.empty()) out += " \xc2\xb7 ";
    out += p;
  }
  return out;
}

}  // namespace tarnel::audio
