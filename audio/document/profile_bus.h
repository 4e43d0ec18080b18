#pragma once
// A playout-profile bus of the desired-state document (its id begins with "profile:") with
// its per-channel settings. Plain values built on the server thread by the document parser,
// read-only afterwards from any thread.

#include <optional>
#include <string>
#include <vector>

#include "audio/document/layout.h"
#include "audio/document/strip.h"

namespace tarnel::audio {

struct ProfileChannel {
  std::string key;      // a channel key, never empty
  double gainDb = 0.0;  // -120 .. 24
  double pan = 0.0;     // -1 .. 1
  bool muted = false;

  bool operator==(ProfileChannel const&) const = default;
};

struct ProfileBus {
  std::string id;       // begins with "profile:"
  Layout layout;        // stereo unless the document says otherwise; never "source"
  double gainDb = 0.0;  // -120 .. 24
  bool muted = false;
  Strip strip;
  std::optional<std::string> program;
  std::optional<std::string> preview;
  std::vector<ProfileChannel> channels;  // ascending by key, bytes compared unsigned

  bool operator==(ProfileBus const&) const = default;
};

}  // namespace tarnel::audio
