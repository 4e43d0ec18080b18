#pragma once
// Wire name of a media player's state number, as the status snapshot, the status signature and
// "player" events write it (source, output and access states have theirs beside their types).

#include <cstdint>
#include <string_view>

namespace tarnel::audio {

// 0 "preparing", 1 "ready", 2 "playing", 3 "paused", 4 "ended", 5 "stalled"; "error" otherwise.
std::string_view playerStateName(std::int32_t state);

}  // namespace tarnel::audio
