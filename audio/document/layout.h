// Channel layout of a mix, bus, channel, output or monitor: a plain record read by the document
// parser and used by the compiler and the matrices. No thread of its own.
#pragma once

#include <cstdint>

namespace tarnel::audio {

struct Layout {
  // Values of `kind`.
  static constexpr std::int32_t mono = 0;
  static constexpr std::int32_t stereo = 1;
  static constexpr std::int32_t surround51 = 2;  // "5.1"
  static constexpr std::int32_t surround71 = 3;  // "7.1"
  static constexpr std::int32_t discrete = 4;    // `channels` channels, 1 to 64
  static constexpr std::int32_t source = 5;      // as many channels as the source delivers

  std::int32_t kind = stereo;
  std::int32_t channels = 0;  // the channel count for discrete; 0 for every other kind

  bool operator==(const Layout&) const = default;
};

}  // namespace tarnel::audio
