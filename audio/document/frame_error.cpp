#include "audio/document/frame_error.h"

namespace tarnel::audio {

std::string_view describe(FrameError error) {
  switch (error) {
    case FrameError::none:
      return "";
    case FrameError::truncated:
      return "The frame is shorter than its header says; it is dropped.";
    case FrameError::bad_magic:
      return "The frame does not start with the expected magic; it is dropped.";
    case FrameError::bad_version:
      return "The frame has an unknown version; it is dropped.";
    case FrameError::bad_size:
      return "The frame's sizes disagree with its header; it is dropped.";
  }
  return "The frame is not understood; it is dropped.";
}

}  // namespace tarnel::audio
