#pragma once
// The desired-state document: everything a controller wants the engine to do, read from the
// "state" object of an "apply" request by `parseDesired` into a `ParseResult`. Parsing runs on
// the server thread; the result is immutable afterwards and shared read-only across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/document/json.h"
#include "audio/document/mix.h"
#include "audio/document/outputs.h"
#include "audio/document/player.h"
#include "audio/document/problem.h"
#include "audio/document/profile_bus.h"
#include "audio/document/source.h"

namespace tarnel::audio {

struct EngineSettings {
  // Values of `profile`.
  static constexpr std::int32_t lowLatency = 0;
  static constexpr std::int32_t balanced = 1;
  static constexpr std::int32_t safe = 2;

  std::int32_t sampleRate = 48000;         // 44100, 48000 or 96000
  std::int32_t blockFrames = 256;          // 64, 128, 256, 512 or 1024
  std::optional<std::string> clockDevice;  // absent: the engine's internal clock
  std::int32_t profile = balanced;         // latency profile

  bool operator==(EngineSettings const&) const = default;
};

// The controller's own processes, left out of system-sound capture.
struct OwnProcesses {
  std::vector<std::int32_t> pids;    // each 1 .. 2147483647
  std::vector<std::string> bundles;  // each non-empty

  bool operator==(OwnProcesses const&) const = default;
};

struct DesiredState {
  // The largest revision a document can carry: the engine's "nothing applied yet" value is
  // all bits set, and no document may look like it.
  static constexpr std::uint64_t maxRev = UINT64_MAX - 1;

  std::optional<OwnProcesses> ownProcesses;
  std::int32_t protocol = 1;  // always 1; the document's "protocol" is tested, never stored
  std::uint64_t rev = 0;
  std::optional<double> at;  // host-clock milliseconds at which scene changes start
  EngineSettings engine;
  std::vector<Source> sources;
  std::vector<Player> players;
  std::vector<ProfileBus> profiles;
  std::vector<Mix> mixes;
  std::vector<DeviceOutput> deviceOutputs;
  std::vector<StreamOutput> streamOutputs;
  std::optional<Monitor> monitor;
  std::optional<CueOutput> cue;

  bool operator==(DesiredState const&) const = default;
};

struct ParseResult {
  DesiredState state;
  std::vector<Problem> problems;  // in reading order
  bool ok = true;                 // false only when the document is not a JSON object

  bool operator==(ParseResult const&) const = default;
};

// Reads a desired-state document. Never fails and never throws: bad members are defaulted,
// clamped or dropped and reported as problems with the code `invalid`.
ParseResult parseDesired(json::Value const& document);

}  // namespace tarnel::audio
