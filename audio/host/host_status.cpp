// The Host's status and counters: one snapshot of the revision, load, dropouts, sources,
// players, outputs, loudness meters and permissions, gathered on the server thread.

#include <algorithm>
#include <variant>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/state_store.h"
#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

namespace host_shared {

// Compares by pointer, not by content. A second entry for the same buffer would count its
// underruns twice and hold its use count above one, so the sweep would never let it go.
void trackInputBuffer(Host const& host, std::shared_ptr<SyncBuffer> const& buffer) {
  if (buffer == nullptr) return;
  if (std::find(host.inputBuffers.begin(), host.inputBuffers.end(), buffer) ==
      host.inputBuffers.end()) {
    host.inputBuffers.push_back(buffer);
  }
}

// If the list alone holds a buffer with 5 underruns and a plan still holds one with 3, the carried
// total grows by 5, the first buffer is dropped and 3 is returned. Callers add the carried total
// to the result to get the full count.
std::uint64_t sweepInputBuffers(Host const& host) {
  std::uint64_t live = 0;
  // Every other owner (plans, fan-out tables, the engine's store, connections) lets go on the
  // server thread, so the count read here is exact.
  std::erase_if(host.inputBuffers, [&](std::shared_ptr<SyncBuffer> const& b) {
    // A count of one is the list's own reference. The buffer has no other owner left, so its
    // underruns are final.
    if (b.use_count() == 1) {
      host.closedInputUnderruns += b->underruns();
      return true;
    }
    live += b->underruns();
    return false;
  });
  return live;
}

}  // namespace host_shared

// The switch has no default label, so a compiler can warn when a new state is left out. Idle, and
// a value outside the enum, end at the last return.
std::string_view wireName(SourceState state) {
  switch (state) {
    case SourceState::starting:
      return "starting";
    case SourceState::live:
      return "live";
    case SourceState::no_device:
      return "no_device";
    case SourceState::no_signal:
      return "no_signal";
    case SourceState::denied:
      return "denied";
    case SourceState::busy:
      return "busy";
    case SourceState::off:
      return "off";
    case SourceState::unavailable:
      return "unavailable";
    case SourceState::idle:
      break;
  }
  return "idle";
}

// Built like the source version above, with idle as the fallback.
std::string_view wireName(OutputState state) {
  switch (state) {
    case OutputState::live:
      return "live";
    case OutputState::no_device:
      return "no_device";
    case OutputState::busy:
      return "busy";
    case OutputState::off:
      return "off";
    case OutputState::idle:
      break;
  }
  return "idle";
}

// Adds what closed streams left behind to what the open ones count now. The atomics are read one
// by one with relaxed order, so the figures may come from slightly different moments.
HostCounters Host::counters() const {
  HostCounters c;
  c.blocks = blocks.load(std::memory_order_relaxed);
  c.lateBlocks = lateBlocks.load(std::memory_order_relaxed);
  c.skips = skips.load(std::memory_order_relaxed);
  // Starting from the carried value keeps the total from falling when an output closes and its
  // buffer goes.
  c.outputUnderruns = closedOutputUnderruns;
  for (auto const& [key, out] : outputs) {
    if (out->buffer != nullptr) c.outputUnderruns += out->buffer->underruns();
  }
  c.latePackets = closedLatePackets;
  // Reads only the newest fan-out table of each input or capture. Input underruns cover just the
  // buffers in use now, which is why status() takes its input total from sweepInputBuffers
  // instead.
  auto addFeeds = [&c](std::map<std::string, std::unique_ptr<DeviceIn>> const& map) {
    for (auto const& [key, in] : map) {
      if (in->fanout == nullptr) continue;
      DeviceIn::Fanout const* t = in->fanout->latest();
      if (t == nullptr) continue;
      for (SyncBuffer const* b : t->buffers) {
        c.inputUnderruns += b->underruns();
        c.latePackets += b->latePackets();
      }
    }
  };
  addFeeds(inputs);
  addFeeds(captures);
  // Embedded streams have no device record, so their buffers are added separately.
  for (auto const& [stream, b] : streamSources) {
    if (b == nullptr) continue;
    c.inputUnderruns += b->underruns();
    c.latePackets += b->latePackets();
  }
  return c;
}

namespace {

// A source or output that is read from a Host map by exact key.
HostStatus::Source fromInput(std::map<std::string, std::unique_ptr<Host::DeviceIn>> const& map,
                             std::string const& key) {
  HostStatus::Source s;
  auto const it = map.find(key);
  // A key without a record gives a default entry, not an error.
  if (it == map.end()) return s;
  s.state = it->second->state;
  s.channels = it->second->format.channels;
  s.detail = it->second->detail;
  return s;
}

HostStatus::Output fromOutput(std::map<std::string, std::unique_ptr<Host::DeviceOut>> const& map,
                              std::string const& device) {
  HostStatus::Output o;
  // wantedOutputs makes no record for an empty device name, so this case is answered before the
  // lookup.
  if (device.empty()) {
    o.state = OutputState::no_device;
    o.detail = "Choose a device.";
    return o;
  }
  auto const it = map.find(device);
  if (it == map.end()) return o;
  o.state = it->second->state;
  o.latencyMs = it->second->latencyMs;
  o.detail = it->second->detail;
  return o;
}

// For an enabled source whose device or application is not chosen yet, which has no record to
// read.
HostStatus::Source noDevice(char const* detail) {
  HostStatus::Source s;
  s.state = SourceState::no_device;
  s.detail = detail;
  return s;
}

}  // namespace

// Although const, this call changes Host state: it raises xrunsReported and sweeps the input
// buffers. It therefore belongs on the server thread like the rest of the upkeep.
HostStatus Host::status() const {
  HostStatus st;
  st.rev = document != nullptr ? document->state.rev : 0;
  // tick() resets loadPeak to zero at each roll. If it has just moved 0.8 into lastLoadPeak, the
  // larger of the two still shows 0.8 instead of a sudden zero.
  st.dspLoad = std::max(loadPeak.load(std::memory_order_relaxed), lastLoadPeak);
  st.sampleRate = settings.sampleRate;
  st.blockFrames = settings.blockFrames;

  HostCounters const c = counters();
  // Buffers that are gone keep their underruns through the carried total, so that a freed
  // buffer's count cannot hide new dropouts behind the highest total reported so far.
  std::uint64_t const inputTotal = closedInputUnderruns + sweepInputBuffers(*this);
  // The reported total never goes down. Two output underruns, one late block and four input
  // underruns give 7; if a later sum came to 5, the status would still say 7.
  xrunsReported = std::max(c.outputUnderruns + c.lateBlocks + inputTotal, xrunsReported);
  st.xruns = xrunsReported;
  st.latePackets = c.latePackets;

  if (engine != nullptr) {
    StateStore& store = engine->store();
    for (auto const& [id, slot] : store.playerSlots) {
      // A slot without a media player is left out of the map.
      if (slot.mediaPlayer != nullptr) st.players[id] = slot.mediaPlayer->status();
    }
    for (auto const& [key, state] : store.loudnessStates) {
      if (state == nullptr) continue;
      // The four readings are loaded separately, so they may straddle an update of the meter.
      LoudnessMeter const& m = state->meter;
      st.loudness[key] = LoudnessReading{
          m.momentary.load(std::memory_order_relaxed), m.shortTerm.load(std::memory_order_relaxed),
          m.integrated.load(std::memory_order_relaxed), m.truePeak.load(std::memory_order_relaxed)};
    }
  }

  st.holder = permissionHolder;
  st.microphone = microphoneState;
  st.systemAudio = systemAudioState;

  // Before the first document there are no sources or outputs to list, but the load, counters and
  // permissions above are already filled in.
  if (document == nullptr) return st;
  DesiredState const& doc = document->state;
  for (Source const& s : doc.sources) {
    HostStatus::Source entry;
    if (!s.enabled) {
      entry.state = SourceState::off;
    } else if (std::holds_alternative<GeneratorSourceKind>(s.kind)) {
      // A generator depends on no device or stream, so it counts as live whenever it is enabled.
      entry.state = SourceState::live;
      entry.channels = 1;
    } else if (auto const* e = std::get_if<EmbeddedSourceKind>(&s.kind)) {
      // Waiting is assumed until a live buffer turns up. The channel count is filled in as soon as
      // a buffer exists, even while it is not live.
      entry.state = SourceState::no_signal;
      entry.detail = "Waiting for the stream.";
      auto const it = streamSources.find(e->stream);
      if (it != streamSources.end() && it->second != nullptr) {
        entry.channels = it->second->config().channels;
        if (it->second->live()) {
          entry.state = SourceState::live;
          entry.detail.clear();
        }
      }
    } else if (auto const* d = std::get_if<DeviceSourceKind>(&s.kind)) {
      entry = d->device.empty() ? noDevice("Choose a device.") : fromInput(inputs, d->device);
    } else if (auto const* a = std::get_if<ApplicationSourceKind>(&s.kind)) {
      // The key has to be spelled exactly as wantedCaptures spells it.
      entry = a->appKey.empty() ? noDevice("Choose an application.")
                                : fromInput(captures, "app:" + a->appKey);
    } else {
      // Whatever kind is left after the tests above is read as the system capture.
      entry = fromInput(captures, "system");
    }
    st.sources[s.id] = std::move(entry);
  }

  for (DeviceOutput const& o : doc.deviceOutputs) {
    if (!o.enabled) {
      HostStatus::Output off;
      off.state = OutputState::off;
      st.outputs[o.id] = off;
    } else {
      st.outputs[o.id] = fromOutput(outputs, o.device);
    }
  }
  // The monitor and the cue have no enabled flag here; being present in the document is what lists
  // them.
  if (doc.monitor) st.outputs["monitor"] = fromOutput(outputs, doc.monitor->device);
  if (doc.cue) st.outputs["cue"] = fromOutput(outputs, doc.cue->device);
  for (StreamOutput const& o : doc.streamOutputs) {
    HostStatus::Output entry;
    // A stream output has no device to wait for, so having a tap is enough to be live.
    if (taps.contains(o.id)) entry.state = OutputState::live;
    st.outputs[o.id] = entry;
  }
  return st;
}

}  // namespace tarnel::audio
