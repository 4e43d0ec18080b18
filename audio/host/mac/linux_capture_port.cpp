#include "audio/host/mac/linux_capture_port.h"

#include "audio/host/mac/permissions.h"

namespace tarnel::audio {

namespace {

class UnavailableCapturePort final : public CapturePort {
 public:
  bool available(std::string* reason) const override {
    if (reason != nullptr) *reason = kCaptureUnavailableText;
    return false;
  }
  std::vector<AppInfo> applications(OwnProcesses const&) override { return {}; }
  void setChangeListener(std::function<void()>) override {}  // nothing ever changes
  CaptureResult openSystem(OwnProcesses const&, InputSink&) override { return unavailable(); }
  CaptureResult openApplication(std::string const&, OwnProcesses const&, InputSink&) override {
    return unavailable();
  }
  AccessState access() override { return systemAudioAccess(); }
  void requestAccess() override { requestSystemAudioAccess(); }

 private:
  static CaptureResult unavailable() {
    CaptureResult result;
    result.code = OpenCode::refused;
    result.message = kCaptureUnavailableText;
    return result;
  }
};

}  // namespace

std::unique_ptr<CapturePort> makeLinuxCapturePort(SystemClock&) {
  // The PipeWire layer will make a CoreAudioTaps on the Linux hardware, kernel and bundle
  // layers here.
  return std::make_unique<UnavailableCapturePort>();
}

}  // namespace tarnel::audio
