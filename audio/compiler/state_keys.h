#pragma once
// Keys of the per-key state the plan compiler keeps across plans: parts joined by the unit
// separator 0x1F without escaping, and the path-like keys of loudness points. Pure functions,
// used by the compiler on the control thread and by the server to reach the same state.

#include <string>
#include <string_view>

namespace tarnel::audio {

inline constexpr char kKeySeparator = '\x1f';

// a, 0x1F, b.
std::string k2(std::string_view a, std::string_view b);
// a, 0x1F, b, 0x1F, c.
std::string k3(std::string_view a, std::string_view b, std::string_view c);

// The name of a bus among channel keys and sidechain names: "bus:" + bus id.
std::string busSourceName(std::string_view busId);

// Loudness point of an aux bus: mix id + "/program/bus:" + bus id.
std::string busLoudnessKey(std::string_view mixId, std::string_view busId);
// Loudness point of a mix's program view: mix id + "/program/bus:program".
std::string programLoudnessKey(std::string_view mixId);

}  // namespace tarnel::audio
