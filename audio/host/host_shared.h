#pragma once
// Pieces shared by the Host's open operations, its document reconciliation, its tick and its
// status: problem paths, retry delays, the latency margin of a profile, the reset and failure
// steps of an input or capture open, the exclusive-mode fallback of device opens, the newest
// plan's stream sinks, and the tracking of input buffers for the xrun total. Server thread only.

#include <string>
#include <utility>
#include <vector>

#include "audio/document/problem.h"
#include "audio/engine/engine.h"
#include "audio/engine/plan.h"
#include "audio/host/host.h"
#include "audio/host/mac/permission_texts.h"

namespace tarnel::audio::host_shared {

// Retry delays in ms.
inline constexpr double deadStreamRetryMs = 300.0;
inline constexpr double missingDeviceRetryMs = 1000.0;
inline constexpr double failedOpenRetryMs = 3000.0;
// An unavailable capture is never retried on a timer: a granted permission or a change of the
// own processes reopens it.
inline constexpr double noTimedRetryMs = 1e15;

// "sources[" + id + "].kind": where the Host reports an input's or a capture's problems.
inline std::string sourcePath(std::string const& id) {
  return "sources[" + id + "].kind";
}
// "sources[" + id + "]": the prefix a recovered source clears.
inline std::string sourcePrefix(std::string const& id) {
  return "sources[" + id + "]";
}
// "monitor", "cue", or "deviceOutputs[" + id + "]" for a device output of any id.
inline std::string outputPath(Host::SinkKey const& key) {
  if (key.kind == SinkInfo::monitor) return "monitor";
  if (key.kind == SinkInfo::cue) return "cue";
  return "deviceOutputs[" + key.name + "]";
}

// Added to every device-side buffer latency: low-latency 1.5 ms, safe 20 ms, otherwise 4 ms.
inline double latencyMarginMs(std::int32_t profile) {
  if (profile == EngineSettings::lowLatency) return 1.5;
  if (profile == EngineSettings::safe) return 20.0;
  return 4.0;
}

// The problem code of a refused open: 2 no_access, 3 busy, 4 unsupported_format, else no_device.
inline ProblemCode problemOfOpen(std::int32_t code) {
  switch (code) {
    case OpenCode::accessRefused:
      return ProblemCode::no_access;
    case OpenCode::held:
      return ProblemCode::busy;
    case OpenCode::noFormat:
      return ProblemCode::unsupported_format;
    default:
      return ProblemCode::no_device;
  }
}

// Closes an input or capture and clears what its I/O thread counted, before a new open.
void resetInput(Host::DeviceIn& input);

// The failure step of an input or capture open: state, detail and retry time, and one problem
// per source.
void failInput(Host& host, Host::DeviceIn& input, SourceState state, ProblemCode code,
               std::string const& message, double retryDelayMs, double nowMs,
               std::vector<Problem>* problems);

// A device open with the exclusive-mode fallback: an exclusive open refused for any reason but
// "not there" is tried again shared, and the refusal becomes a note on the shared stream.
struct FallbackOpen {
  OpenResult result;
  std::string note;  // empty when the first open stood
  ProblemCode noteCode = ProblemCode::busy;
};
template <typename OpenFn>
FallbackOpen openWithFallback(bool exclusive, OpenFn&& open) {
  FallbackOpen out;
  out.result = open(exclusive);
  if (out.result.stream == nullptr && out.result.code != OpenCode::notThere && exclusive) {
    out.note = (out.result.message.empty() ? std::string("Exclusive mode was refused.")
                                           : out.result.message) +
               " The device is shared instead.";
    out.noteCode = problemOfOpen(out.result.code);
    out.result = open(false);
  }
  return out;
}

inline constexpr char const* noExclusiveModeNote =
    "This device has no exclusive mode here; it is shared.";

// The plan the engine compiled last (the one waiting to be handed over, else the newest handed
// over), or null.
inline Plan const* newestPlan(Engine const* engine) {
  if (engine == nullptr) return nullptr;
  if (engine->pendingPlan() != nullptr) return engine->pendingPlan();
  return engine->plans().empty() ? nullptr : engine->plans().back().get();
}

// The channel count of the stream output `name` in the newest plan: 2 when it has none with
// channels, else the last one's count, clamped to 1..64.
int tapChannels(Engine const* engine, std::string const& name);

// Registers a buffer handed to a writer with the Host's underrun carry (no repeats).
void trackInputBuffer(Host const& host, std::shared_ptr<SyncBuffer> const& buffer);
// Moves the underruns of every tracked buffer that only the Host still holds into the carried
// total and lets the buffer go. Returns the underruns of the buffers that remain.
std::uint64_t sweepInputBuffers(Host const& host);

}  // namespace tarnel::audio::host_shared
