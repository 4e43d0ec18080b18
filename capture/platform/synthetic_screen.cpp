#include "capture/platform/synthetic_screen.h"

#include <algorithm>
#include <chrono>

#include "capture/platform/test_pattern.h"

namespace tarnel {

ShareableContent defaultSyntheticContent() {
  ShareableContent content;
  content.displays = {{1, 1920, 1080}, {2, 2560, 1440}};
  content.windows = {
      {101, "Notes", 800, 600, {"com.example.notes", "Notes", 4101}, true, false},
      {102, "Terminal", 1024, 640, {"com.example.terminal", "Terminal", 4102}, true, false},
      {103, std::nullopt, 300, 200, {"com.example.panel", "Panel", 4103}, true, false},
  };
  return content;
}

SyntheticScreen::SyntheticScreen(SyntheticScreenScript script)
    : script_(std::move(script)),
      platformQueue_(std::make_shared<SerialQueue>("synthetic-screen.platform")) {}

SyntheticScreen::~SyntheticScreen() = default;

bool SyntheticScreen::preflightScreenCaptureAccess() {
  return script_.permissionGranted;
}

void SyntheticScreen::getShareableContent(
    bool excludingDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(std::shared_ptr<ShareableContent>, std::optional<PlatformError>)>
        completion) {
  if (script_.contentNeverCompletes) return;
  if (script_.contentError) {
    platformQueue_->async(
        [completion, text = *script_.contentError] { completion(nullptr, PlatformError{text}); });
    return;
  }
  auto content = std::make_shared<ShareableContent>();
  content->displays = script_.content.displays;
  for (const WindowInfo& w : script_.content.windows) {
    if (excludingDesktopWindows && w.desktopWindow) continue;
    if (onScreenWindowsOnly && !w.onScreen) continue;
    content->windows.push_back(w);
  }
  platformQueue_->async([completion, content] { completion(content, std::nullopt); });
}

std::shared_ptr<CaptureStream> SyntheticScreen::createStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    std::shared_ptr<StreamDelegate> delegate) {
  auto stream = std::make_shared<SyntheticStream>(filter, configuration, std::move(delegate),
                                                  platformQueue_, script_);
  std::lock_guard<std::mutex> lock(mutex_);
  lastStream_ = stream;
  return stream;
}

std::shared_ptr<SyntheticStream> SyntheticScreen::lastStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastStream_;
}

SyntheticStream::SyntheticStream(ContentFilter filter, StreamConfiguration configuration,
                                 std::shared_ptr<StreamDelegate> delegate,
                                 std::shared_ptr<SerialQueue> platform,
                                 const SyntheticScreenScript& script)
    : filter_(std::move(filter)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      platform_(std::move(platform)),
      script_(script) {}

SyntheticStream::~SyntheticStream() {
  stopPacer();
}

bool SyntheticStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                      std::shared_ptr<SerialQueue> queue,
                                      std::optional<PlatformError>& error) {
  if (script_.addOutputFails) {
    if (script_.addOutputError) error = PlatformError{*script_.addOutputError};
    return false;
  }
  if (type != StreamOutputType::screen || !output || !queue) return true;  // never fed
  std::lock_guard<std::mutex> lock(outputsMutex_);
  outputs_.emplace_back(std::move(output), std::move(queue));
  return true;
}

void SyntheticStream::startCapture(std::function<void(std::optional<PlatformError>)> completion) {
  if (script_.startError) {
    platform_->async([completion, text = *script_.startError] { completion(PlatformError{text}); });
    return;
  }
  capturing_.store(true);
  if (!script_.manualFrames) startPacer();
  if (script_.startNeverCompletes) return;
  platform_->async([completion] { completion(std::nullopt); });
}

void SyntheticStream::stopCapture(std::function<void(std::optional<PlatformError>)> completion) {
  capturing_.store(false);
  stopPacer();
  if (script_.stopNeverCompletes) return;
  platform_->async([completion] { completion(std::nullopt); });
}

void SyntheticStream::deliverFrames(int n) {
  for (int i = 0; i < n; ++i) deliverOne();
}

void SyntheticStream::failWithError(std::optional<std::string> text) {
  capturing_.store(false);
  stopPacer();
  platform_->async([delegate = delegate_, text] {
    if (!delegate) return;
    if (text) {
      const PlatformError error{*text};
      delegate->didStopWithError(&error);
    } else {
      delegate->didStopWithError(nullptr);
    }
  });
}

void SyntheticStream::deliverOne() {
  if (!capturing_.load()) return;
  std::lock_guard<std::mutex> lock(outputsMutex_);
  for (auto& [output, queue] : outputs_) {
    if (queue->pending() >= static_cast<size_t>(std::max(1, configuration_.queueDepth))) {
      dropped_.fetch_add(1);
      continue;
    }
    PixelBufferRef buffer =
        PixelBuffer::create(configuration_.pixelFormat, std::max(1, configuration_.width),
                            std::max(1, configuration_.height));
    drawTestPattern(*buffer, delivered_.fetch_add(1) + 1);
    queue->async([output = output, buffer = std::move(buffer)] {
      output->didOutputSampleBuffer(SampleBuffer{true, buffer}, StreamOutputType::screen);
    });
  }
}

void SyntheticStream::startPacer() {
  std::lock_guard<std::mutex> lock(pacerMutex_);
  if (pacer_.joinable()) return;
  pacerStop_ = false;
  const int32_t scale = std::max(1, configuration_.minimumFrameIntervalTimescale);
  const auto interval = std::chrono::nanoseconds(
      std::max<int64_t>(1, configuration_.minimumFrameIntervalValue) * 1000000000LL / scale);
  pacer_ = std::thread([this, interval] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(pacerMutex_);
    while (!pacerStop_) {
      lock.unlock();
      deliverOne();
      lock.lock();
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // behind: skip rather than burst
      pacerWake_.wait_until(lock, next, [this] { return pacerStop_; });
    }
  });
}

void SyntheticStream::stopPacer() {
  std::thread pacer;
  {
    std::lock_guard<std::mutex> lock(pacerMutex_);
    pacerStop_ = true;
    pacer = std::move(pacer_);
  }
  pacerWake_.notify_all();
  if (pacer.joinable()) pacer.join();
}

}  // namespace tarnel
