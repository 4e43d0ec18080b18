// Captures one display or one window through the screen-capture platform and hands every frame
// (pixel buffer, size, wall-clock ms) to a frame callback on the capture's sample queue; a stream
// that ends on its own is reported once through the error callback, on the platform's delegate
// thread. start and stop run on the main thread and wait for the platform with bounded waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/capture_config.h"
#include "capture/platform/pixel_buffer.h"
#include "capture/platform/screen_capture.h"

namespace tarnel {

using FrameCallback = std::function<void(const PixelBufferRef&, int width, int height, double ms)>;
using CaptureErrorCallback = std::function<void(const std::string&)>;

// The bounded waits of start and stop, in milliseconds.
struct CaptureTimeouts {
  int contentMs = 5000;
  int startMs = 5000;
  int stopMs = 1000;
};

inline constexpr const char* kScreenPermissionText =
    "Tarnel is not allowed to record the screen. Enable it in System Settings \u203a Privacy & "
    "Security \u203a Screen & System Audio Recording.";
inline constexpr const char* kNoContentText = "Could not list macOS capture sources.";
inline constexpr const char* kWindowUnavailableText =
    "Capture source is unavailable. Refresh sources in Inputs and choose it again.";
inline constexpr const char* kNoDisplayText = "No display available for ScreenCaptureKit.";
inline constexpr const char* kAddOutputFailedText = "SCStream addStreamOutput failed.";
inline constexpr const char* kStreamStoppedText = "ScreenCaptureKit stream stopped.";
inline constexpr const char* kSourceClosedText =
    "The capture source closed or screen recording permission was revoked.";

// The stream's output and delegate: forwards screen samples that carry an image to onFrame and
// the stream's end to onError. Set the callbacks before the stream starts; after disarm returns
// neither is running nor called again, so what they reach may be destroyed.
class SckOutput : public StreamOutput, public StreamDelegate {
 public:
  std::function<void(const PixelBufferRef&, int, int, double)> onFrame;
  std::function<void(const std::string*)> onError;  // null when there is no text

  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override;
  void didStopWithError(const PlatformError* error) override;
  void disarm();

 private:
  std::mutex callMutex_;  // held by a running callback
  std::atomic<bool> armed_{true};
};

class SckCapture {
 public:
  explicit SckCapture(ScreenCapturePlatform& platform, CaptureTimeouts timeouts = {});
  ~SckCapture();
  SckCapture(const SckCapture&) = delete;
  SckCapture& operator=(const SckCapture&) = delete;

  bool start(const CaptureRequest& request, FrameCallback onFrame, CaptureErrorCallback onError,
             std::string& error);
  // Stops and releases the stream, then the output and the queue. Safe to repeat.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stream size rule: the requested size when both are positive, else the source's; each made
// even by clearing the lowest bit, and at least 2.
int evenCaptureSize(int value);

}  // namespace tarnel
