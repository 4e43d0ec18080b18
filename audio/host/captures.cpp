// Process captures: this computer's sound ("system") or one application's ("app:" + bundle
// id), opened through the capture port and fed to their sources like a device input.

#include <algorithm>

#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

void Host::openCapture(DeviceIn& capture, std::vector<Problem>* problems) {
  resetInput(capture);
  capture.captureNote.clear();
  double const now = clock.nowMs();

  std::string reason;
  if (capturePort == nullptr || !capturePort->available(&reason)) {
    if (capturePort == nullptr || reason.empty()) {
      reason = "This build cannot capture this computer's sound.";
    }
    failInput(*this, capture, SourceState::unavailable, ProblemCode::feature_unavailable, reason,
              noTimedRetryMs, now, problems);
    return;
  }
  if (capturePort->access() == AccessState::denied) {
    failInput(*this, capture, SourceState::denied, ProblemCode::no_access,
              captureDeniedText(devicePort.accessHolder()), failedOpenRetryMs, now, problems);
    return;
  }

  capture.fanout =
      std::make_unique<Handover<DeviceIn::Fanout>>(std::make_unique<DeviceIn::Fanout>());
  CaptureResult r = capture.key == "system"
                        ? capturePort->openSystem(ownProcesses, capture)
                        : capturePort->openApplication(
                              capture.key.substr(std::min<std::size_t>(4, capture.key.size())),
                              ownProcesses, capture);
  if (r.stream == nullptr) {
    capture.fanout.reset();
    SourceState state = SourceState::unavailable;
    if (r.code == OpenCode::notThere) state = SourceState::no_signal;
    if (r.code == OpenCode::accessRefused) state = SourceState::denied;
    std::string const message =
        r.message.empty() ? std::string("The capture could not start.") : r.message;
    failInput(*this, capture, state, problemOfOpen(r.code), message, failedOpenRetryMs, now,
              problems);
    return;
  }

  capture.capture = r.stream.get();
  capture.stream = std::move(r.stream);
  capture.format = capture.stream->format();
  capture.state = SourceState::starting;
  capture.detail = describeStream(capture.format);
  for (std::string const& id : capture.sources) forgetReported(sourcePrefix(id));
  attachInputFeeds(capture);
}

}  // namespace tarnel::audio
