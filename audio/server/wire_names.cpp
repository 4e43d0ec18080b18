/*
 * Turns a player's state number into its wire name by table position, so reordering the array
 * would change what clients read.
 */
#include "audio/server/wire_names.h"

#include <array>

namespace tarnel::audio {

std::string_view playerStateName(std::int32_t state) {
  static constexpr std::array<std::string_view, 6> kNames = {"preparing", "ready", "playing",
                                                             "paused",    "ended", "stalled"};
  if (state < 0 || state >= static_cast<std::int32_t>(kNames.size())) return "error";
  return kNames[static_cast<std::size_t>(state)];
}

}  // namespace tarnel::audio
