// Source choice, stream configuration, failures and frame delivery of the capture over the
// synthetic screen, delivering frames by hand.
#include "capture/sck_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/platform/synthetic_screen.h"

namespace tarnel {
namespace {

ShareableContent testContent() {
  ShareableContent c;
  c.displays = {{1, 1920, 1080}, {2, 2560, 1440}};
  c.windows = {
      {124, "Other", 640, 480, {"com.example.a", "A", 10}, true, false},
      {123, "Notes", 800.5, 600.25, {"com.example.notes", "Notes", 11}, true, false, 2},
      {125, "Notes", 300, 200, {"com.example.notes", "Notes", 11}, true, false},
      {126, std::nullopt, 100.75, 60.5, {"com.example.b", "B", 12}, true, false},
      {127, "Hidden", 100, 100, {"com.example.c", "C", 13}, false, false},
  };
  return c;
}

struct Chosen {
  bool ok = false;
  std::string error;
  ContentFilter filter;
  StreamConfiguration config;
};

Chosen startWith(const CaptureRequest& request, SyntheticScreenScript script = {},
                 CaptureTimeouts timeouts = {}) {
  script.manualFrames = true;
  SyntheticScreen screen(std::move(script));
  SckCapture capture(screen, timeouts);
  Chosen c;
  c.ok = capture.start(request, {}, {}, c.error);
  if (auto s = screen.lastStream()) {
    c.filter = s->filter();
    c.config = s->configuration();
  }
  return c;
}

CaptureRequest request(std::string kind, std::string sourceId, std::string sourceName = "") {
  CaptureRequest r;
  r.kind = std::move(kind);
  r.sourceId = std::move(sourceId);
  r.sourceName = std::move(sourceName);
  return r;
}

TEST(SckCaptureSource, ChoosesTheRequestedSource) {
  struct Case {
    CaptureRequest req;
    ContentFilter::Kind kind;
    uint32_t id;
  };
  using K = ContentFilter::Kind;
  const Case cases[] = {
      {request("window", "window:123"), K::desktopIndependentWindow, 123},
      {request("window", "window:123", "Notes"), K::desktopIndependentWindow, 123},
      {request("window", "window:124", "Notes"), K::desktopIndependentWindow, 123},
      {request("window", "window:abc", "Notes"), K::desktopIndependentWindow, 123},
      {request("window", "window:125"), K::desktopIndependentWindow, 125},
      // Ids past 32 bits are compared by their low 32 bits (2^32 + 125, 2^32 + 2).
      {request("window", "window:4294967421"), K::desktopIndependentWindow, 125},
      {request("screen", "screen:4294967298"), K::display, 2},
      {request("screen", "screen:2"), K::display, 2},
      {request("screen", "screen:7"), K::display, 1},
      {request("screen", ""), K::display, 1},
      {request("Window", "window:123"), K::display, 1},
      {request("other", "screen:2"), K::display, 2},
  };
  for (const Case& c : cases) {
    SyntheticScreenScript script;
    script.content = testContent();
    const Chosen got = startWith(c.req, script);
    ASSERT_TRUE(got.ok) << c.req.kind << " " << c.req.sourceId << ": " << got.error;
    EXPECT_EQ(got.filter.kind, c.kind) << c.req.sourceId;
    EXPECT_EQ(got.filter.id, c.id) << c.req.sourceId << " " << c.req.sourceName;
  }
}

TEST(SckCaptureSource, UnavailableWindows) {
  const CaptureRequest cases[] = {
      request("window", "window:abc"),  // id 0, no title to fall back on
      request("window", "screen:1"),    // searches windows with the id 0
      request("window", "window:127"),  // off screen
      request("window", "window:1", "Nope"),
  };
  for (const CaptureRequest& r : cases) {
    SyntheticScreenScript script;
    script.content = testContent();
    const Chosen got = startWith(r, script);
    EXPECT_FALSE(got.ok) << r.sourceId;
    EXPECT_EQ(got.error, kWindowUnavailableText);
  }
}

TEST(SckCaptureConfig, SizeRateAndScaling) {
  struct Case {
    CaptureRequest req;
    int width;
    int height;
  };
  auto sized = [](CaptureRequest r, int w, int h) {
    r.width = w;
    r.height = h;
    return r;
  };
  const Case cases[] = {
      {sized(request("screen", ""), 1280, 0), 1920, 1080},
      {sized(request("screen", ""), 1, 1), 2, 2},
      {sized(request("screen", ""), 1281, 721), 1280, 720},
      {sized(request("screen", ""), 5120, 2880), 5120, 2880},
      {request("window", "window:123"), 1600, 1200},  // 800.5 x 600.25 points at scale 2
      {request("window", "window:126"), 100, 60},     // 100.75 x 60.5 points at scale 1
  };
  for (const Case& c : cases) {
    SyntheticScreenScript script;
    script.content = testContent();
    const Chosen got = startWith(c.req, script);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.config.width, c.width);
    EXPECT_EQ(got.config.height, c.height);
    EXPECT_EQ(got.config.pixelFormat, PixelFormat::ycbcr420BiPlanarVideoRange);
    EXPECT_EQ(got.config.queueDepth, 3);
    EXPECT_TRUE(got.config.showsCursor);
  }
  for (const auto& [fit, scales] :
       {std::pair<const char*, bool>{"fill", true}, {"Fill", false}, {"contain", false}}) {
    CaptureRequest r = request("screen", "");
    r.fit = fit;
    r.frameRate = 24;
    const Chosen got = startWith(r);
    EXPECT_EQ(got.config.scalesToFit, scales) << fit;
    EXPECT_EQ(got.config.minimumFrameIntervalValue, 1);
    EXPECT_EQ(got.config.minimumFrameIntervalTimescale, 24);
  }
}

TEST(SckCaptureStart, FailuresGiveTheirTexts) {
  struct Case {
    SyntheticScreenScript script;
    std::string error;
  };
  std::vector<Case> cases(7);
  cases[0].script.permissionGranted = false;
  cases[0].error = kScreenPermissionText;
  cases[1].script.contentError = "The user declined.";
  cases[1].error = "The user declined.";
  cases[2].script.contentNeverCompletes = true;
  cases[2].error = kNoContentText;
  cases[3].script.content.displays.clear();
  cases[3].error = kNoDisplayText;
  cases[4].script.addOutputFails = true;
  cases[4].error = kAddOutputFailedText;
  cases[5].script.addOutputFails = true;
  cases[5].script.addOutputError = "Output refused.";
  cases[5].error = "Output refused.";
  cases[6].script.startError = "Stream failed to start.";
  cases[6].error = "Stream failed to start.";
  for (const Case& c : cases) {
    // Only the listing that never completes may time out; every other completion must be waited
    // for in full, or a slow platform thread would turn its error into a timeout.
    const CaptureTimeouts timeouts{c.script.contentNeverCompletes ? 20 : 5000, 5000, 1000};
    const Chosen got = startWith(request("screen", ""), c.script, timeouts);
    EXPECT_FALSE(got.ok) << c.error;
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_NE(std::string(kScreenPermissionText).find("Settings \xE2\x80\xBA Privacy"),
            std::string::npos);
}

TEST(SckCaptureStart, StartWithoutCompletionCountsAsStarted) {
  SyntheticScreenScript script;
  script.startNeverCompletes = true;
  script.stopNeverCompletes = true;
  const Chosen got = startWith(request("screen", ""), script, {5000, 20, 20});
  EXPECT_TRUE(got.ok) << got.error;
}

class SckCaptureFrames : public ::testing::Test {
 protected:
  SckCaptureFrames() {
    SyntheticScreenScript script;
    script.manualFrames = true;
    screen_ = std::make_unique<SyntheticScreen>(script);
    capture_ = std::make_unique<SckCapture>(*screen_);
  }

  bool start() {
    std::string error;
    return capture_->start(
        request("screen", "screen:2"),
        [this](const PixelBufferRef& b, int w, int h, double ms) {
          std::lock_guard<std::mutex> lock(mutex_);
          frames_.push_back({b, w, h, ms, std::this_thread::get_id()});
          changed_.notify_all();
        },
        [this](const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(text);
          changed_.notify_all();
        },
        error);
  }

  template <typename P>
  void waitFor(P done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  struct Frame {
    PixelBufferRef buffer;
    int width, height;
    double ms;
    std::thread::id thread;
  };
  std::unique_ptr<SyntheticScreen> screen_;
  std::unique_ptr<SckCapture> capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<std::string> errors_;
};

TEST_F(SckCaptureFrames, FramesArriveOnTheSampleQueueWithSizeAndTime) {
  ASSERT_TRUE(start());
  screen_->lastStream()->deliverFrames(2);
  waitFor([this] { return frames_.size() >= 2; });
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(frames_.size(), 2u);
  for (const Frame& f : frames_) {
    EXPECT_EQ(f.width, 2560);
    EXPECT_EQ(f.height, 1440);
    EXPECT_EQ(f.buffer->width(), 2560);
    EXPECT_GT(f.ms, 1.6e12);  // wall-clock milliseconds since the epoch
    EXPECT_NE(f.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(frames_[0].thread, frames_[1].thread);
}

TEST_F(SckCaptureFrames, StreamStopIsReportedWithItsTextOrTheDefault) {
  ASSERT_TRUE(start());
  screen_->lastStream()->failWithError("Display disconnected.");
  waitFor([this] { return errors_.size() >= 1; });
  screen_->lastStream()->failWithError(std::nullopt);
  waitFor([this] { return errors_.size() >= 2; });
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(errors_, (std::vector<std::string>{"Display disconnected.", kSourceClosedText}));
}

TEST_F(SckCaptureFrames, StopEndsDeliveryAndIsSafeToRepeat) {
  ASSERT_TRUE(start());
  auto stream = screen_->lastStream();
  capture_->stop();
  capture_->stop();
  EXPECT_FALSE(stream->capturing());
  stream->deliverFrames(3);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(frames_.empty());
}

TEST(SckOutputFilter, IgnoresSamplesWithoutAUsableImage) {
  SckOutput output;
  int calls = 0;
  output.onFrame = [&](const PixelBufferRef&, int, int, double) { ++calls; };
  const PixelBufferRef image = PixelBuffer::create(PixelFormat::bgra32, 4, 4);
  output.didOutputSampleBuffer({true, image}, StreamOutputType::audio);
  output.didOutputSampleBuffer({false, image}, StreamOutputType::screen);
  output.didOutputSampleBuffer({true, nullptr}, StreamOutputType::screen);
  EXPECT_EQ(calls, 0);
  output.didOutputSampleBuffer({true, image}, StreamOutputType::screen);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnel
