#include "capture/sck_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "capture/wall_clock.h"

namespace tarnel {
namespace {

// A completion's result, shared with the platform thread that may deliver it after the wait
// gave up.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool signalled = false;
  T value{};

  void signal(T v) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      value = std::move(v);
      signalled = true;
    }
    done.notify_all();
  }
  // The value when signalled within the time, nothing otherwise.
  std::optional<T> wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled; })) {
      return std::nullopt;
    }
    return value;
  }
};

struct ContentResult {
  std::shared_ptr<ShareableContent> content;
  std::optional<PlatformError> error;
};

// The decimal id after prefix, read by strtoul (base 10, as far as digits go; none give 0) and
// then taken as a 32-bit id, as the platform's ids are: its low 32 bits count.
uint32_t idAfterPrefix(const std::string& sourceId, const char* prefix) {
  const std::string p(prefix);
  if (sourceId.compare(0, p.size(), p) != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(sourceId.c_str() + p.size(), nullptr, 10));
}

}  // namespace

int evenCaptureSize(int value) {
  const int even = value & ~1;
  return even < 3 ? 2 : even;
}

void SckOutput::didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) {
  if (type != StreamOutputType::screen || !sample.dataReady || !sample.imageBuffer) return;
  const int width = sample.imageBuffer->width();
  const int height = sample.imageBuffer->height();
  if (width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(callMutex_);
  if (armed_.load() && onFrame) onFrame(sample.imageBuffer, width, height, wallClockMs());
}

void SckOutput::didStopWithError(const PlatformError* error) {
  std::lock_guard<std::mutex> lock(callMutex_);
  if (!armed_.load() || !onError) return;
  static const std::string closed = kSourceClosedText;
  onError(error ? &error->localizedDescription : &closed);
}

struct SckCapture::Impl {
  ScreenCapturePlatform& platform;
  CaptureTimeouts timeouts;
  std::shared_ptr<CaptureStream> stream;
  std::shared_ptr<SckOutput> output;
  std::shared_ptr<SerialQueue> queue;
};

SckCapture::SckCapture(ScreenCapturePlatform& platform, CaptureTimeouts timeouts)
    : impl_(std::make_unique<Impl>(Impl{platform, timeouts, nullptr, nullptr, nullptr})) {}

SckCapture::~SckCapture() {
  stop();
}

bool SckCapture::start(const CaptureRequest& request, FrameCallback onFrame,
                       CaptureErrorCallback onError, std::string& error) {
  Impl& d = *impl_;
  if (!d.platform.preflightScreenCaptureAccess()) {
    error = kScreenPermissionText;
    return false;
  }

  auto content = std::make_shared<Pending<ContentResult>>();
  d.platform.getShareableContent(
      false, true, [content](std::shared_ptr<ShareableContent> c, std::optional<PlatformError> e) {
        content->signal(ContentResult{std::move(c), std::move(e)});
      });
  const std::optional<ContentResult> listed = content->wait(d.timeouts.contentMs);
  if (listed && listed->error) {
    error = listed->error->localizedDescription;
    return false;
  }
  if (!listed || !listed->content) {
    error = kNoContentText;
    return false;
  }
  const ShareableContent& sources = *listed->content;

  ContentFilter filter;
  int sourceWidth = 0;
  int sourceHeight = 0;
  if (request.kind == "window") {
    const uint32_t id = idAfterPrefix(request.sourceId, "window:");
    const WindowInfo* found = nullptr;
    for (const WindowInfo& w : sources.windows) {
      if (w.windowId == id && (request.sourceName.empty() || w.title == request.sourceName)) {
        found = &w;
        break;
      }
    }
    if (!found && !request.sourceName.empty()) {
      for (const WindowInfo& w : sources.windows) {
        if (w.title == request.sourceName) {
          found = &w;
          break;
        }
      }
    }
    if (!found) {
      error = kWindowUnavailableText;
      return false;
    }
    filter.kind = ContentFilter::Kind::desktopIndependentWindow;
    filter.id = found->windowId;
    // The frame is in points of the window's display; doubling it regardless would capture a
    // window of a display where a point is a pixel at twice its size.
    sourceWidth = static_cast<int>(found->frameWidth * found->scale);
    sourceHeight = static_cast<int>(found->frameHeight * found->scale);
  } else {
    const uint32_t id = idAfterPrefix(request.sourceId, "screen:");
    const DisplayInfo* found = nullptr;
    for (const DisplayInfo& display : sources.displays) {
      if (display.displayId == id) {
        found = &display;
        break;
      }
    }
    if (!found && !sources.displays.empty()) found = &sources.displays.front();
    if (!found) {
      error = kNoDisplayText;
      return false;
    }
    filter.kind = ContentFilter::Kind::display;
    filter.id = found->displayId;
    sourceWidth = found->width;
    sourceHeight = found->height;
  }

  const bool requested = request.width > 0 && request.height > 0;
  StreamConfiguration config;
  config.width = evenCaptureSize(requested ? request.width : sourceWidth);
  config.height = evenCaptureSize(requested ? request.height : sourceHeight);
  config.pixelFormat = PixelFormat::ycbcr420BiPlanarVideoRange;
  config.minimumFrameIntervalValue = 1;
  config.minimumFrameIntervalTimescale = request.frameRate;
  config.showsCursor = true;
  config.queueDepth = 3;
  config.scalesToFit = request.fit == "fill";

  d.output = std::make_shared<SckOutput>();
  if (onFrame) d.output->onFrame = std::move(onFrame);
  d.output->onError = [onError = std::move(onError)](const std::string* text) {
    if (onError) onError(text ? *text : std::string(kStreamStoppedText));
  };
  d.queue = std::make_shared<SerialQueue>("tarnel.capture.samples");
  d.stream = d.platform.createStream(filter, config, d.output);
  if (!d.stream) {
    error = kAddOutputFailedText;
    return false;
  }

  std::optional<PlatformError> addError;
  if (!d.stream->addStreamOutput(d.output, StreamOutputType::screen, d.queue, addError)) {
    error = addError ? addError->localizedDescription : std::string(kAddOutputFailedText);
    return false;
  }

  auto started = std::make_shared<Pending<std::optional<PlatformError>>>();
  d.stream->startCapture(
      [started](std::optional<PlatformError> e) { started->signal(std::move(e)); });
  const auto result = started->wait(d.timeouts.startMs);
  if (result && *result) {
    error = (*result)->localizedDescription;
    return false;
  }
  return true;  // also when the completion did not come in time
}

// The flag goes down before the wait for a running callback, so that a queued one cannot slip
// in between.
void SckOutput::disarm() {
  armed_.store(false);
  std::lock_guard<std::mutex> lock(callMutex_);
}

void SckCapture::stop() {
  Impl& d = *impl_;
  if (d.stream) {
    auto stopped = std::make_shared<Pending<bool>>();
    d.stream->stopCapture([stopped](std::optional<PlatformError>) { stopped->signal(true); });
    stopped->wait(d.timeouts.stopMs);
    d.stream.reset();
  }
  // Samples still queued and a late end-of-stream report must not reach the handlers, which
  // the program destroys after this.
  if (d.output) d.output->disarm();
  d.output.reset();
  d.queue.reset();
}

}  // namespace tarnel
