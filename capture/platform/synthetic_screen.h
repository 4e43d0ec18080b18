// The scripted screen source behind ScreenCapturePlatform that the unit tests use (the program
// reads the X server, x11_screen.h): a scripted set of displays and windows, a permission answer,
// and streams whose pacer thread draws the test pattern at the configured rate and delivers it on
// the output's queue, dropping a frame while queueDepth samples are still pending there. Tests
// script it before use (failures, timeouts, manual frame delivery); completions and delegate calls
// run on the platform's own queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/screen_capture.h"

namespace tarnel {

// Two displays and three windows, the first display 1920 x 1080.
ShareableContent defaultSyntheticContent();

struct SyntheticScreenScript {
  bool permissionGranted = true;
  ShareableContent content = defaultSyntheticContent();
  std::optional<std::string> contentError;  // the content request fails with this text
  bool contentNeverCompletes = false;
  bool addOutputFails = false;
  std::optional<std::string> addOutputError;  // with addOutputFails: the error's text, if any
  std::optional<std::string> startError;
  bool startNeverCompletes = false;
  bool stopNeverCompletes = false;
  bool manualFrames = false;  // no pacer: frames only come from deliverFrames
};

class SyntheticStream;

class SyntheticScreen : public ScreenCapturePlatform {
 public:
  explicit SyntheticScreen(SyntheticScreenScript script = {});
  ~SyntheticScreen() override;

  bool preflightScreenCaptureAccess() override;
  void getShareableContent(
      bool excludingDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(std::shared_ptr<ShareableContent>, std::optional<PlatformError>)>
          completion) override;
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::shared_ptr<StreamDelegate> delegate) override;

  // The script is read when each call happens; change it only while nothing runs.
  SyntheticScreenScript& script() { return script_; }
  std::shared_ptr<SyntheticStream> lastStream();

 private:
  SyntheticScreenScript script_;
  std::shared_ptr<SerialQueue> platformQueue_;
  std::mutex mutex_;
  std::shared_ptr<SyntheticStream> lastStream_;
};

class SyntheticStream : public CaptureStream, public std::enable_shared_from_this<SyntheticStream> {
 public:
  SyntheticStream(ContentFilter filter, StreamConfiguration configuration,
                  std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> platform,
                  const SyntheticScreenScript& script);
  ~SyntheticStream() override;

  bool addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue,
                       std::optional<PlatformError>& error) override;
  void startCapture(std::function<void(std::optional<PlatformError>)> completion) override;
  void stopCapture(std::function<void(std::optional<PlatformError>)> completion) override;

  // Draws and delivers n frames now (only while capturing); any thread.
  void deliverFrames(int n);
  // Ends the capture from the platform's side and tells the delegate, with this text or none.
  void failWithError(std::optional<std::string> text);

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return configuration_; }
  uint32_t framesDelivered() const { return delivered_.load(); }
  uint32_t framesDropped() const { return dropped_.load(); }
  bool capturing() const { return capturing_.load(); }

 private:
  void deliverOne();
  void startPacer();
  void stopPacer();

  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<SerialQueue> platform_;
  const SyntheticScreenScript script_;

  std::mutex outputsMutex_;
  std::vector<std::pair<std::shared_ptr<StreamOutput>, std::shared_ptr<SerialQueue>>> outputs_;
  std::atomic<bool> capturing_{false};
  std::atomic<uint32_t> delivered_{0};
  std::atomic<uint32_t> dropped_{0};

  std::mutex pacerMutex_;
  std::condition_variable pacerWake_;
  bool pacerStop_ = false;
  std::thread pacer_;
};

}  // namespace tarnel
