// Document reconciliation: rebuilding the engine when its settings change, handing the document
// to the engine, and bringing the device inputs, process captures and output devices in line
// with what the document asks for.

#include <variant>

#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

namespace {

// What one device key is wanted for.
struct WantIn {
  // Ids of the enabled sources that read this device. One stream serves them all, and the set is
  // compared with the open record's to decide whether its feeds must be attached again.
  std::set<std::string> sources;
  bool exclusive = false;
};
// Device outputs, the monitor and the cue may all point at one device. They then share a single
// stream, and each keeps its own name in the list.
struct WantOut {
  std::vector<Host::SinkKey> names;  // in document order: device outputs, monitor, cue
  bool exclusive = false;
};

// Groups the enabled device sources by device. One exclusive source makes the whole entry
// exclusive: a shared source "a" and an exclusive source "b" on one device give sources {a, b}
// with exclusive true.
std::map<std::string, WantIn> wantedInputs(DesiredState const& doc) {
  std::map<std::string, WantIn> wanted;
  for (Source const& s : doc.sources) {
    auto const* device = std::get_if<DeviceSourceKind>(&s.kind);
    // A source with no device chosen gets no entry; status() answers for it without a record.
    if (!s.enabled || device == nullptr || device->device.empty()) continue;
    WantIn& w = wanted[device->device];
    w.sources.insert(s.id);
    if (device->exclusive) w.exclusive = true;
  }
  return wanted;
}

std::map<std::string, WantOut> wantedOutputs(DesiredState const& doc) {
  std::map<std::string, WantOut> wanted;
  for (DeviceOutput const& o : doc.deviceOutputs) {
    if (!o.enabled || o.device.empty()) continue;
    WantOut& w = wanted[o.device];
    w.names.push_back({SinkInfo::device, o.id});
    if (o.exclusive) w.exclusive = true;
  }
  if (doc.monitor && !doc.monitor->device.empty()) {
    WantOut& w = wanted[doc.monitor->device];
    w.names.push_back({SinkInfo::monitor, "monitor"});
    if (doc.monitor->exclusive) w.exclusive = true;
  }
  if (doc.cue && !doc.cue->device.empty()) {
    // The cue has no say in exclusive mode; it takes whatever the other sinks on the device ask
    // for.
    wanted[doc.cue->device].names.push_back({SinkInfo::cue, "cue"});
  }
  return wanted;
}

// Builds the capture keys "system" and "app:" + appKey. status() looks captures up by the same
// keys, so both places must change together. The prefix keeps an application whose key is "system"
// apart from the system capture.
std::map<std::string, std::set<std::string>> wantedCaptures(DesiredState const& doc) {
  std::map<std::string, std::set<std::string>> wanted;
  for (Source const& s : doc.sources) {
    if (!s.enabled) continue;
    if (std::holds_alternative<SystemSourceKind>(s.kind)) {
      wanted["system"].insert(s.id);
    } else if (auto const* app = std::get_if<ApplicationSourceKind>(&s.kind);
               app != nullptr && !app->appKey.empty()) {
      wanted["app:" + app->appKey].insert(s.id);
    }
  }
  return wanted;
}

// Walks the map while erasing from it, so it steps on with the iterator that erase returns. The
// record is closed while it still exists and destroyed only afterwards.
template <typename Map, typename Wanted, typename Close>
void dropUnwanted(Map& open, Wanted const& wanted, Close close) {
  for (auto it = open.begin(); it != open.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    close(*it->second);
    it = open.erase(it);
  }
}

template <typename Record>
Record& findOrMake(std::map<std::string, std::unique_ptr<Record>>& map, std::string const& key) {
  // operator[] leaves a null pointer for a new key, which the next line fills. The record sits on
  // the heap, so its address stays the same when the map grows.
  std::unique_ptr<Record>& slot = map[key];
  if (slot == nullptr) slot = std::make_unique<Record>(key);
  return *slot;
}

}  // namespace

// The stored document is replaced only once the engine has accepted the result. After a refusal,
// status() therefore goes on describing the previous document, and no device is touched by
// reconciliation.
ApplyOutcome Host::apply(std::shared_ptr<ParseResult const> result) {
  if (result == nullptr) return ApplyOutcome{};
  if (!result->ok) {
    ApplyOutcome refused;
    refused.rev = result->state.rev;
    refused.problems = result->problems;
    return refused;
  }
  EngineSettings const& wanted = result->state.engine;
  // Only these three settings force a new engine. A block size going from 256 to 512 rebuilds it;
  // a new clock device alone does not.
  if (engine == nullptr || wanted.sampleRate != settings.sampleRate ||
      wanted.blockFrames != settings.blockFrames || wanted.profile != settings.profile) {
    rebuildEngine(wanted);
  }
  ApplyOutcome outcome = engine->apply(*result);
  if (!outcome.applied) return outcome;

  // From here on the parameter is null, so the code below reads through document.
  document = std::move(result);
  if (document->state.engine.clockDevice.has_value()) {
    report("engine.clock", ProblemCode::feature_unavailable,
           "The engine runs on this computer's clock; locking to a device's clock arrives later.",
           &outcome.problems);
  }
  reconcileDevices(outcome.problems);
  return outcome;
}

// Unwanted inputs and outputs are both closed before any wanted device is opened, so a device that
// a dropped record still held is released first.
void Host::reconcileDevices(std::vector<Problem>& problems) {
  if (document == nullptr) return;
  DesiredState const& doc = document->state;
  std::map<std::string, WantIn> const wantIn = wantedInputs(doc);
  std::map<std::string, WantOut> const wantOut = wantedOutputs(doc);

  dropUnwanted(inputs, wantIn, [](DeviceIn& in) { closeInput(in); });
  dropUnwanted(outputs, wantOut, [this](DeviceOut& out) { closeOutput(out); });

  for (auto const& [key, want] : wantIn) {
    DeviceIn& input = findOrMake(inputs, key);
    // Both comparisons need the old values, so they are taken before the record is overwritten.
    bool const sameSources = input.sources == want.sources;
    bool const wasExclusive = input.exclusive;
    input.sources = want.sources;
    input.exclusive = want.exclusive;
    // An input without a stream is opened here at once, whatever its retry time says. Captures
    // further down do wait for theirs.
    if (wasExclusive != input.exclusive || input.stream == nullptr) {
      openInput(input, &problems);
    } else if (!sameSources) {
      attachInputFeeds(input);
    } else if (!input.note.empty()) {
      // Nothing is reopened in this case, so the note kept from the earlier open is put into this
      // reply again.
      for (std::string const& id : input.sources) {
        report(sourcePath(id), input.noteCode, input.note, &problems);
      }
    }
  }

  // A document that leaves the field out counts as one with a default OwnProcesses. The member is
  // updated before the capture loop, so it already holds the new value when captures reopen.
  OwnProcesses own = doc.ownProcesses.value_or(OwnProcesses{});
  bool const ownChanged = !(own == ownProcesses);
  ownProcesses = std::move(own);

  std::map<std::string, std::set<std::string>> const wantCap = wantedCaptures(doc);
  dropUnwanted(captures, wantCap, [](DeviceIn& cap) { closeInput(cap); });
  for (auto const& [key, sources] : wantCap) {
    DeviceIn& capture = findOrMake(captures, key);
    bool const sameSources = capture.sources == sources;
    capture.sources = sources;
    if (capture.stream != nullptr) {
      // A change of the own processes reopens even a running capture; a change of sources only
      // attaches the feeds again.
      if (ownChanged) {
        openCapture(capture, &problems);
      } else if (!sameSources) {
        attachInputFeeds(capture);
      }
      continue;
    }
    // With retryAtMs at 13000, an apply at 11000 only repeats the failure and one at 13000 opens.
    // A change of the own processes skips the wait.
    if (!ownChanged && clock.nowMs() < capture.retryAtMs) {
      // Still waiting for its retry: the reply says again why it is closed, with the code of
      // its last failure.
      if (!capture.detail.empty()) {
        for (std::string const& id : capture.sources) {
          report(sourcePath(id), capture.failCode, capture.detail, &problems);
        }
      }
      continue;
    }
    openCapture(capture, &problems);
  }

  for (auto const& [key, want] : wantOut) {
    DeviceOut& output = findOrMake(outputs, key);
    bool const wasExclusive = output.exclusive;
    // The names are stored before the open, so problems are reported against the sinks of the new
    // document.
    output.names = want.names;
    output.exclusive = want.exclusive;
    if (wasExclusive != output.exclusive || output.stream == nullptr) {
      openOutput(output, &problems);
    } else if (!output.note.empty()) {
      for (SinkKey const& name : output.names) {
        report(outputPath(name), output.noteCode, output.note, &problems);
      }
    }
  }

  // Runs even when no stream was opened or closed, because the names on an open output may have
  // changed.
  rebuildOutTable();
}

}  // namespace tarnel::audio
