// Stands in for ScreenCaptureKit and the CoreGraphics permission check: shareable content
// (displays and windows), content filters, stream configurations and capture streams that
// deliver pixel buffers on a caller's serial queue. Completions run on the platform's own
// threads; stream outputs run on the queue given to addStreamOutput; the delegate is called on
// the platform's delegate thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform/pixel_buffer.h"
#include "capture/platform/serial_queue.h"

namespace tarnel {

struct PlatformError {
  std::string localizedDescription;
};

struct RunningApplication {
  std::string bundleIdentifier;
  std::string applicationName;
  int32_t processId = 0;
};

struct DisplayInfo {
  uint32_t displayId = 0;
  int width = 0;  // in pixels, as the platform reports them
  int height = 0;
};

struct WindowInfo {
  uint32_t windowId = 0;
  std::optional<std::string> title;  // a window may have none
  double frameWidth = 0;             // in points of the window's display (see scale)
  double frameHeight = 0;
  RunningApplication owningApplication;
  bool onScreen = true;
  bool desktopWindow = false;
  double scale = 1;  // pixels per point on the window's display: 2 on a Retina display, 1 on X
};

struct ShareableContent {
  std::vector<DisplayInfo> displays;
  std::vector<WindowInfo> windows;
};

struct ContentFilter {
  enum class Kind { display, desktopIndependentWindow };
  Kind kind = Kind::display;
  uint32_t id = 0;
  std::vector<uint32_t> excludedWindows;
};

struct StreamConfiguration {
  int width = 0;
  int height = 0;
  PixelFormat pixelFormat = PixelFormat::bgra32;
  int64_t minimumFrameIntervalValue = 1;  // the interval is value / timescale seconds
  int32_t minimumFrameIntervalTimescale = 60;
  bool showsCursor = true;
  int queueDepth = 3;
  bool scalesToFit = false;
};

enum class StreamOutputType { screen, audio };

struct SampleBuffer {
  bool dataReady = true;
  PixelBufferRef imageBuffer;  // none for samples that carry no image
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // On the queue given to addStreamOutput.
  virtual void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // On the platform's delegate thread; error is null when the platform gives no reason.
  virtual void didStopWithError(const PlatformError* error) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual bool addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                               std::shared_ptr<SerialQueue> queue,
                               std::optional<PlatformError>& error) = 0;
  virtual void startCapture(std::function<void(std::optional<PlatformError>)> completion) = 0;
  virtual void stopCapture(std::function<void(std::optional<PlatformError>)> completion) = 0;
};

class ScreenCapturePlatform {
 public:
  virtual ~ScreenCapturePlatform() = default;
  // Never prompts.
  virtual bool preflightScreenCaptureAccess() = 0;
  virtual void getShareableContent(
      bool excludingDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(std::shared_ptr<ShareableContent>, std::optional<PlatformError>)>
          completion) = 0;
  virtual std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace tarnel
