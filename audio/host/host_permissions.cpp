// The Host's copies of the privacy permissions: read at most once per second, and a permission
// that turns granted makes the closed streams it guards retry at once. Server thread.

#include "audio/host/host.h"

namespace tarnel::audio {

namespace {

constexpr double kPermissionPeriodMs = 1000.0;
constexpr double kReadNow = -1e15;

// Moves the retry of every entry without a stream to now.
void retryClosed(std::map<std::string, std::unique_ptr<Host::DeviceIn>>& entries, double nowMs) {
  for (auto& [key, entry] : entries) {
    if (entry && !entry->stream) entry->retryAtMs = nowMs;
  }
}

}  // namespace

void Host::readPermissions(double nowMs) {
  if (nowMs - permissionsReadAt < kPermissionPeriodMs) return;
  permissionsReadAt = nowMs;
  std::string holder = devicePort.accessHolder();
  AccessState const mic = devicePort.inputAccess();
  AccessState const sys = capturePort != nullptr ? capturePort->access() : AccessState::unknown;
  bool const micGranted = mic == AccessState::granted && microphoneState != AccessState::granted;
  bool const sysGranted = sys == AccessState::granted && systemAudioState != AccessState::granted;
  permissionHolder = std::move(holder);
  microphoneState = mic;
  systemAudioState = sys;
  if (micGranted) retryClosed(inputs, nowMs);
  if (sysGranted) retryClosed(captures, nowMs);
}

bool Host::requestAccess(std::string const& what) {
  if (what == "microphone") {
    devicePort.requestInputAccess();
  } else if (what == "systemAudio") {
    if (capturePort != nullptr) capturePort->requestAccess();
  } else {
    return false;
  }
  permissionsReadAt = kReadNow;
  return true;
}

}  // namespace tarnel::audio
