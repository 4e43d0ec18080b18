#pragma once
// The program's capture port on Linux. Until the PipeWire layer carries process audio, it
// answers that captures are unavailable (so the host reports the reason once and never retries
// on a timer) and lists no applications; it opens nothing. Any thread.

#include <memory>

#include "audio/host/mac/system_clock.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

// The sentence of a build that cannot capture.
inline constexpr char kCaptureUnavailableText[] =
    "This build cannot capture this computer's sound.";

// main owns the port; the clock must outlive it.
std::unique_ptr<CapturePort> makeLinuxCapturePort(SystemClock& clock);

}  // namespace tarnel::audio
