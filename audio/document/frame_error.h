// Why a received audio packet or meter frame was refused. Plain values, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnel::audio {

enum class FrameError : std::int32_t {
  none = 0,
  truncated = 1,    // fewer bytes than the header or the declared content needs
  bad_magic = 2,    // not "TA" / "TM"
  bad_version = 3,  // version byte other than 1
  bad_size = 4,     // payload size or entry layout disagrees with the header
};

// One English sentence for a refusal ("" for none).
std::string_view describe(FrameError error);

}  // namespace tarnel::audio
