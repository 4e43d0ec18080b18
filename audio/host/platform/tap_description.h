// The records that describe a process tap and the private aggregate device that carries it:
// stand in for the tap description object and the aggregate device's dictionary of the macOS
// audio hardware layer. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::audio::platform {

// What the tapped processes hear while tapped.
enum class TapMute : std::int32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

struct TapDescription {
  std::vector<std::uint32_t> processes;  // process object ids
  bool exclusive = false;                // true: every process except `processes` (a global tap)
  bool mono = false;                     // false: a stereo mix
  std::string name;
  bool isPrivate = false;
  TapMute mute = TapMute::unmuted;
  std::string uuid;  // the tap's unique id, as the aggregate device names it

  // A stereo tap of everything except the processes, with a new unique id.
  static TapDescription stereoGlobalExcluding(std::vector<std::uint32_t> processes);
  // A stereo mixdown of the processes, with a new unique id.
  static TapDescription stereoMixdown(std::vector<std::uint32_t> processes);

  bool operator==(TapDescription const&) const = default;
};

// A private aggregate device that holds taps, by their unique ids.
struct AggregateDescription {
  std::string name;
  std::string uid;
  bool isPrivate = false;
  std::vector<std::string> tapUids;
  bool tapAutoStart = false;

  bool operator==(AggregateDescription const&) const = default;
};

// A random (version 4) unique id in its 36-character lowercase text form.
std::string newUuid();

}  // namespace tarnel::audio::platform
