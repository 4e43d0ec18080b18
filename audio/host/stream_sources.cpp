// Stream sources (audio a client sends on a stream connection into a document source) and
// stream taps (an engine stream output copied out to sink connections).

#include <algorithm>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/state_store.h"
#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

namespace {

constexpr double streamSourceLatencyMs = 60.0;
constexpr int defaultTapChannels = 2;

}  // namespace

namespace host_shared {

int tapChannels(Engine const* engine, std::string const& name) {
  int wanted = defaultTapChannels;
  if (Plan const* plan = newestPlan(engine)) {
    for (PlanSink const& sink : plan->sinks) {
      if (sink.info.kind == SinkInfo::stream && sink.info.name == name && sink.info.channels > 0) {
        wanted = sink.info.channels;
      }
    }
  }
  return std::clamp(wanted, 1, StreamTap::maxChannels);
}

}  // namespace host_shared

std::shared_ptr<SyncBuffer> Host::openStreamSource(std::string const& stream, int channels,
                                                   double sampleRate, std::string& error) {
  if (engine == nullptr || document == nullptr) {
    error = "The engine has no document yet.";
    return nullptr;
  }
  Source const* taker = nullptr;
  for (Source const& s : document->state.sources) {
    auto const* kind = std::get_if<EmbeddedSourceKind>(&s.kind);
    if (s.enabled && kind != nullptr && kind->stream == stream) {
      taker = &s;
      break;
    }
  }
  if (taker == nullptr) {
    error = "No source of the engine's document takes the stream \"" + stream + "\".";
    return nullptr;
  }
  // One writer per buffer: the source keeps its buffer only when this stream already writes
  // it; a buffer a device input or capture filled stays with that writer.
  auto& feeds = engine->store().feeds;
  if (auto it = feeds.find(taker->id); it != feeds.end()) {
    auto const mine = streamSources.find(stream);
    if (mine == streamSources.end() || mine->second != it->second) feeds.erase(it);
  }
  std::shared_ptr<SyncBuffer> buffer =
      engine->attachFeed(taker->id, channels, sampleRate, streamSourceLatencyMs);
  trackInputBuffer(*this, buffer);
  streamSources[stream] = buffer;
  return buffer;
}

std::shared_ptr<StreamTap> Host::tap(std::string const& name) {
  std::shared_ptr<StreamTap>& slot = taps[name];
  if (slot != nullptr) return slot;
  slot = std::make_shared<StreamTap>(name, tapChannels(engine.get(), name), settings.blockFrames);
  std::shared_ptr<StreamTap> made = slot;
  rebuildOutTable();
  return made;
}

}  // namespace tarnel::audio
