// The program's audio hardware layer on Linux: stands in for the macOS audio hardware layer.
// For now it has no devices: the system object answers an empty device list and no defaults,
// accepts listeners that never fire, and every device call names a missing object. The
// PipeWire layer replaces its inside, not its interface. Every operation may run on any
// thread.
#pragma once

#include <memory>

#include "audio/host/platform/audio_hardware.h"

namespace tarnel::audio::platform {

// A new Linux hardware layer (main owns it and passes it to the device port).
std::unique_ptr<AudioHardware> makeLinuxAudioHardware();

// The process's Linux hardware layer, made on first use and kept until the process ends.
AudioHardware& linuxAudioHardware();

}  // namespace tarnel::audio::platform
