// The sentences that tell the user which application to allow, and where, when a privacy
// permission is missing. The holder is the application macOS asks about (permissionHolderName).
// Pure functions; any thread.
#pragma once

#include <string>

namespace tarnel::audio {

// The detail of a microphone input refused for want of the microphone permission.
std::string microphoneDeniedText(std::string const& holder);
// The detail of a capture refused for want of the system-audio recording permission.
std::string captureDeniedText(std::string const& holder);
// The note of a capture that hears nothing while what it captures plays: system for a capture
// of the whole computer, heard when its I/O callback has run.
std::string captureSilentText(bool system, bool heard, std::string const& holder);

}  // namespace tarnel::audio
