// The X11 screen source on a virtual X server that each test starts: the content list (monitors,
// windows with titles, sizes and owners), display frames with the root's and the windows' colours
// where they are, the cursor, window capture of a covered window by id and by title, and the end
// of a window stream when the window goes away or changes size.
#include "capture/platform/x11_screen.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>

#include "capture/sck_capture.h"
#include "capture_test_support.h"
#include "x_test_server.h"

namespace tarnel {
namespace {

constexpr uint32_t kRoot = test::kRootColour;
constexpr uint32_t kRed = 0xE01010;
constexpr uint32_t kBlue = 0x1020D0;
constexpr uint32_t kGreen = 0x20C040;

// Frames and the end of a stream, as the platform delivers them.
class Collector : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = sample.imageBuffer;
    ++frames_;
    changed_.notify_all();
  }
  void didStopWithError(const PlatformError* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error ? error->localizedDescription : "(none)";
    changed_.notify_all();
  }
  // The newest frame delivered after the one the last call returned (a still screen delivers
  // its picture once, so a frame that came before the call counts).
  PixelBufferRef nextFrame() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_ > taken_; });
    if (frames_ <= taken_) return nullptr;
    taken_ = frames_;
    return last_;
  }
  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  bool endSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_.has_value();
  }
  std::optional<std::string> waitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return error_.has_value(); });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  PixelBufferRef last_;
  int frames_ = 0;
  int taken_ = 0;  // frames_ when nextFrame last returned
  std::optional<std::string> error_;
};

uint32_t bgraAt(const PixelBuffer& b, int x, int y) {
  const uint8_t* p = b.plane(0) + static_cast<size_t>(y) * b.bytesPerRow(0) + x * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

std::array<int, 3> nv12At(const PixelBuffer& b, int x, int y) {
  const uint8_t* c = b.plane(1) + static_cast<size_t>(y / 2) * b.bytesPerRow(1) + (x / 2) * 2;
  return {b.plane(0)[static_cast<size_t>(y) * b.bytesPerRow(0) + x], c[0], c[1]};
}

std::string ownPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

class X11Test : public test::XScreenTest {
 protected:
  X11Test() : XScreenTest(1280, 720) {}

  std::shared_ptr<ShareableContent> list(X11Screen& screen) {
    std::promise<std::shared_ptr<ShareableContent>> done;
    screen.getShareableContent(
        false, true, [&](std::shared_ptr<ShareableContent> c, std::optional<PlatformError>) {
          done.set_value(c);
        });
    auto f = done.get_future();
    return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? f.get() : nullptr;
  }

  // A started stream of the filter at this size; the collector sees its frames.
  std::shared_ptr<CaptureStream> start(X11Screen& screen, ContentFilter filter, int width,
                                       int height, PixelFormat format, bool cursor,
                                       std::shared_ptr<Collector> collector) {
    if (!list(screen)) return nullptr;
    StreamConfiguration config;
    config.width = width;
    config.height = height;
    config.pixelFormat = format;
    config.showsCursor = cursor;
    config.minimumFrameIntervalTimescale = 30;
    auto stream = screen.createStream(filter, config, collector);
    if (!stream) return nullptr;
    std::optional<PlatformError> error;
    stream->addStreamOutput(collector, StreamOutputType::screen, queue_, error);
    std::promise<std::optional<PlatformError>> started;
    stream->startCapture([&](std::optional<PlatformError> e) { started.set_value(e); });
    const auto result = started.get_future().get();
    EXPECT_FALSE(result) << result->localizedDescription;
    return result ? nullptr : stream;
  }
  static void stop(const std::shared_ptr<CaptureStream>& stream) {
    std::promise<void> stopped;
    stream->stopCapture([&](std::optional<PlatformError>) { stopped.set_value(); });
    stopped.get_future().wait();
  }

  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("test.samples");
};

const WindowInfo* findWindow(const ShareableContent& c, uint32_t id) {
  for (const WindowInfo& w : c.windows) {
    if (w.windowId == id) return &w;
  }
  return nullptr;
}

TEST_F(X11Test, ContentListsTheMonitorAndMappedWindowsWithTitlesSizesAndOwners) {
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const xcb_window_t titled = client_->window(
      10, 10, 320, 200, kRed, "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 Editor", "old", pid);
  const xcb_window_t legacy = client_->window(400, 10, 150, 90, kBlue, {}, "Caf\xE9", 0);
  const xcb_window_t untitled = client_->window(10, 300, 64, 48, kGreen, {}, {}, 0);
  const xcb_window_t hidden = client_->window(10, 400, 64, 48, kGreen, "Hidden", {}, 0, false);
  X11Screen screen(server_.display());
  const auto content = list(screen);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u) << "Xvfb has one monitor";
  EXPECT_EQ(content->displays[0].displayId, 1u);
  EXPECT_EQ(content->displays[0].width, 1280);
  EXPECT_EQ(content->displays[0].height, 720);

  const WindowInfo* w = findWindow(*content, titled);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 Editor") << "_NET_WM_NAME comes first";
  EXPECT_EQ(w->frameWidth, 320);
  EXPECT_EQ(w->frameHeight, 200);
  EXPECT_EQ(w->scale, 1);
  EXPECT_TRUE(w->onScreen);
  EXPECT_EQ(w->owningApplication.processId, static_cast<int32_t>(pid));
  EXPECT_EQ(w->owningApplication.bundleIdentifier, ownPath());
  EXPECT_EQ(w->owningApplication.applicationName, ownPath().substr(ownPath().rfind('/') + 1));
  EXPECT_NE(w->owningApplication.applicationName, "");

  w = findWindow(*content, legacy);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Caf\xC3\xA9") << "WM_NAME is Latin-1";
  EXPECT_EQ(w->owningApplication.processId, 0);
  EXPECT_EQ(w->owningApplication.applicationName, "");
  w = findWindow(*content, untitled);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->title.has_value());
  EXPECT_EQ(w->frameWidth, 64);
  EXPECT_FALSE(findWindow(*content, hidden)) << "only windows on screen";

  // A window manager's client list, when there is one, names the windows.
  client_->clientList({legacy});
  const auto managed = list(screen);
  ASSERT_TRUE(managed);
  ASSERT_EQ(managed->windows.size(), 1u);
  EXPECT_EQ(managed->windows[0].windowId, legacy);
}

TEST_F(X11Test, DisplayFramesShowTheRootAndTheWindowsWhereTheyAre) {
  client_->window(100, 100, 300, 200, kRed);
  client_->window(300, 200, 300, 200, kBlue);  // over the red one's corner
  X11Screen screen(server_.display());
  struct Case {
    int width, height, scale;  // output size and how much smaller than the display it is
  };
  for (const Case& c : {Case{1280, 720, 1}, Case{640, 360, 2}}) {
    auto collector = std::make_shared<Collector>();
    auto stream = start(screen, {ContentFilter::Kind::display, 1, {}}, c.width, c.height,
                        PixelFormat::bgra32, false, collector);
    ASSERT_TRUE(stream);
    const PixelBufferRef frame = collector->nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), c.width);
    EXPECT_EQ(frame->height(), c.height);
    const std::pair<std::pair<int, int>, uint32_t> points[] = {
        {{20, 20}, kRoot},   {{150, 150}, kRed},  {{350, 150}, kRed},
        {{350, 250}, kBlue}, {{550, 350}, kBlue}, {{1200, 700}, kRoot},
    };
    for (const auto& [at, colour] : points) {
      EXPECT_EQ(bgraAt(*frame, at.first / c.scale, at.second / c.scale), colour)
          << at.first << "," << at.second << " at " << c.width;
    }
    stop(stream);
  }
}

// A still screen delivers its picture once, as the platform's idle frames carry none, and the
// next frame is the change; otherwise the frame rate, not the program's idle re-send, would pace
// the packets of a still screen.
TEST_F(X11Test, StillScreenDeliversItsPictureOnceAndThenTheChange) {
  X11Screen screen(server_.display());
  auto collector = std::make_shared<Collector>();
  auto stream = start(screen, {ContentFilter::Kind::display, 1, {}}, 320, 180, PixelFormat::bgra32,
                      true, collector);
  ASSERT_TRUE(stream);
  const PixelBufferRef first = collector->nextFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(bgraAt(*first, 160, 90), kRoot);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // about ten grabs of the same
  client_->rootColour(kRed);
  const PixelBufferRef changed = collector->nextFrame();
  ASSERT_TRUE(changed);
  EXPECT_EQ(bgraAt(*changed, 160, 90), kRed);
  EXPECT_EQ(collector->frames(), 2) << "the unchanged picture was delivered again";
  client_->pointer(0xFFFF, 0xFFFF, 0, 100, 100);
  ASSERT_TRUE(collector->nextFrame());
  client_->movePointer(132, 100);
  ASSERT_TRUE(collector->nextFrame()) << "a moved pointer is a new picture";
  stop(stream);
}

TEST_F(X11Test, CursorIsDrawnOnlyWhenTheConfigurationShowsIt) {
  client_->pointer(0xFFFF, 0xFFFF, 0, 640, 360);
  X11Screen screen(server_.display());
  for (const bool shown : {true, false}) {
    auto collector = std::make_shared<Collector>();
    auto stream = start(screen, {ContentFilter::Kind::display, 1, {}}, 1280, 720,
                        PixelFormat::bgra32, shown, collector);
    ASSERT_TRUE(stream);
    const PixelBufferRef frame = collector->nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(bgraAt(*frame, 648, 368), shown ? 0xFFFF00u : kRoot) << shown;
    EXPECT_EQ(bgraAt(*frame, 600, 300), kRoot);
    stop(stream);
  }
}

// The window's own pixels, from its Composite pixmap: the part another window covers is
// captured too. Through SckCapture, so both passes of the window choice run on the X list.
TEST_F(X11Test, CoveredWindowIsCapturedWholeByIdAndByTitle) {
  const xcb_window_t red = client_->window(100, 100, 320, 240, kRed, "Red window");
  client_->window(260, 100, 320, 240, kBlue, "Cover");
  CaptureRequest byId;
  byId.kind = "window";
  byId.sourceId = "window:" + std::to_string(red);
  CaptureRequest byTitle;
  byTitle.kind = "window";
  byTitle.sourceId = "window:0";
  byTitle.sourceName = "Red window";
  for (const CaptureRequest& request : {byId, byTitle}) {
    X11Screen screen(server_.display());
    SckCapture capture(screen);
    std::mutex mutex;
    std::condition_variable got;
    PixelBufferRef frame;
    std::string error;
    ASSERT_TRUE(capture.start(
        request,
        [&](const PixelBufferRef& b, int, int, double) {
          std::lock_guard<std::mutex> lock(mutex);
          frame = b;
          got.notify_all();
        },
        nullptr, error))
        << error;
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(got.wait_for(lock, std::chrono::seconds(60), [&] { return frame != nullptr; }));
    ASSERT_EQ(frame->width(), 320) << "window frames are pixels on X";
    ASSERT_EQ(frame->height(), 240);
    ASSERT_EQ(frame->format(), PixelFormat::ycbcr420BiPlanarVideoRange);
    for (const auto& [x, y] : {std::pair{10, 10}, {150, 120}, {250, 120}, {310, 230}}) {
      EXPECT_TRUE(test::nearYuv(nv12At(*frame, x, y), test::videoYuv(kRed)))
          << request.sourceName << " " << x;
    }
    lock.unlock();
    capture.stop();
  }
}

TEST_F(X11Test, ClosingOrHidingTheWindowEndsTheStreamWithAnError) {
  X11Screen screen(server_.display());
  for (const bool close : {true, false}) {
    const xcb_window_t w = client_->window(50, 50, 200, 100, kGreen, "Going");
    auto collector = std::make_shared<Collector>();
    auto stream = start(screen, {ContentFilter::Kind::desktopIndependentWindow, w, {}}, 200, 100,
                        PixelFormat::bgra32, false, collector);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(collector->nextFrame());
    if (close) {
      client_->destroy(w);
    } else {
      client_->unmap(w);
    }
    EXPECT_EQ(collector->waitForEnd(), close ? kWindowClosedText : kWindowUnmappedText);
    stop(stream);
    if (!close) client_->destroy(w);
  }
}

TEST_F(X11Test, ResizedWindowKeepsBeingCapturedAtTheConfiguredSize) {
  const xcb_window_t w = client_->window(50, 50, 400, 200, kGreen, "Growing");
  X11Screen screen(server_.display());
  auto collector = std::make_shared<Collector>();
  auto stream = start(screen, {ContentFilter::Kind::desktopIndependentWindow, w, {}}, 400, 200,
                      PixelFormat::bgra32, false, collector);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(collector->nextFrame());
  client_->resize(w, 200, 200);  // now square: fitted into 400 x 200 with black beside it
  PixelBufferRef frame;
  for (int i = 0; i < 100; ++i) {  // frames grabbed before the resize was seen may still come
    frame = collector->nextFrame();
    ASSERT_TRUE(frame);
    if (bgraAt(*frame, 10, 100) == 0) break;
  }
  EXPECT_EQ(frame->width(), 400);
  EXPECT_EQ(frame->height(), 200);
  EXPECT_EQ(bgraAt(*frame, 10, 100), 0u) << "the square window fills only the middle";
  EXPECT_EQ(bgraAt(*frame, 200, 100), kGreen);
  stop(stream);
}

// An output that holds its first frame until released, so that frames wait in its queue.
class HeldOutput : public StreamOutput {
 public:
  void didOutputSampleBuffer(const SampleBuffer&, StreamOutputType) override {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return open_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

// A stream never lets more than its queue depth of frames wait on an output that does not keep
// up; the frames beyond are dropped for that output while another one keeps getting them.
TEST_F(X11Test, FramesBeyondTheQueueDepthAreDropped) {
  X11Screen screen(server_.display());
  auto keeping = std::make_shared<Collector>();
  auto held = std::make_shared<HeldOutput>();
  auto heldQueue = std::make_shared<SerialQueue>("test.held");
  ASSERT_TRUE(list(screen));
  StreamConfiguration config;
  config.width = 320;
  config.height = 180;
  config.queueDepth = 3;
  config.minimumFrameIntervalTimescale = 120;
  auto stream = screen.createStream({ContentFilter::Kind::display, 1, {}}, config, keeping);
  ASSERT_TRUE(stream);
  std::optional<PlatformError> error;
  stream->addStreamOutput(held, StreamOutputType::screen, heldQueue, error);
  stream->addStreamOutput(keeping, StreamOutputType::screen, queue_, error);
  std::promise<std::optional<PlatformError>> started;
  stream->startCapture([&](std::optional<PlatformError> e) { started.set_value(e); });
  ASSERT_FALSE(started.get_future().get());
  test::ScreenAnimator animator(server_.display(), kRoot, kRed);  // a new picture every grab
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(keeping->nextFrame());
  EXPECT_EQ(heldQueue->pending(), 3u) << "the held output has exactly its queue depth waiting";
  held->release();
  stop(stream);
}

// A server that stops answering while a stream runs holds the pacer in a reply; the stop must
// still end, and it reports no end of its own.
TEST_F(X11Test, StopEndsAStreamWhoseServerStoppedAnswering) {
  X11Screen screen(server_.display());
  auto collector = std::make_shared<Collector>();
  auto stream = start(screen, {ContentFilter::Kind::display, 1, {}}, 320, 180, PixelFormat::bgra32,
                      false, collector);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(collector->nextFrame());
  server_.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pacer's next grab waits
  auto stopped = std::async(std::launch::async, [&] {
    stop(stream);
    stream.reset();
  });
  const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  server_.resume();  // lets a stop that did not end finish, so the test itself ends
  stopped.wait();
  EXPECT_TRUE(ended) << "the stop waited for a server that does not answer";
  // An end report would have run on the platform's queue before the stop's completion.
  EXPECT_FALSE(collector->endSeen());
}

// A window's set-up asks the server; one that stops answering between the listing and the
// start must hold neither the start's caller (the completion just does not come) nor the stop.
TEST_F(X11Test, StartDoesNotWaitForAServerThatStoppedAnswering) {
  const xcb_window_t window = client_->window(100, 100, 320, 180, kRed, "Red");
  X11Screen screen(server_.display());
  ASSERT_TRUE(list(screen));
  auto collector = std::make_shared<Collector>();
  StreamConfiguration config;
  config.width = 320;
  config.height = 180;
  auto stream = screen.createStream({ContentFilter::Kind::desktopIndependentWindow, window, {}},
                                    config, collector);
  ASSERT_TRUE(stream);
  std::optional<PlatformError> error;
  stream->addStreamOutput(collector, StreamOutputType::screen, queue_, error);
  server_.pause();
  auto run = std::async(std::launch::async, [&] {
    stream->startCapture([](std::optional<PlatformError>) {});
    stop(stream);
    stream.reset();
  });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  server_.resume();
  run.wait();
  EXPECT_TRUE(ended) << "the start or the stop waited for a server that does not answer";
}

// Without a display, or with one where no server runs, nothing can be listed, and the start
// fails with the text for that.
TEST(X11Start, NoDisplayOrNoServerFailsWithTheListingText) {
  for (const std::string& display : {std::string(), std::string(":65000")}) {
    X11Screen screen(display);
    SckCapture capture(screen);
    std::string error;
    CaptureRequest request;
    EXPECT_FALSE(capture.start(request, nullptr, nullptr, error)) << display;
    EXPECT_EQ(error, kNoContentText) << display;
  }
}

// A server that takes the connection and never answers: the listing waits on its own thread,
// the start gives up after its bounded wait with the same text, and nothing hangs.
TEST(X11Start, ServerThatNeverAnswersFailsWithTheListingText) {
  // xcb looks for the local display ":n" in the abstract socket namespace first.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int display = 40000 + ::getpid() % 20000;
  for (;; ++display) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), size) == 0) break;
    ASSERT_EQ(errno, EADDRINUSE);
  }
  ASSERT_EQ(::listen(listener, 4), 0);
  X11Screen screen(":" + std::to_string(display));
  {
    CaptureTimeouts timeouts;
    timeouts.contentMs = 200;
    SckCapture capture(screen, timeouts);
    std::string error;
    EXPECT_FALSE(capture.start(CaptureRequest{}, nullptr, nullptr, error));
    EXPECT_EQ(error, kNoContentText);
  }
  ::close(listener);  // the waiting connection ends, and with it the listing thread
  // A second listing runs after the first one let go of the screen's state, and finds nothing.
  std::promise<std::shared_ptr<ShareableContent>> again;
  screen.getShareableContent(
      false, true, [&](std::shared_ptr<ShareableContent> c, std::optional<PlatformError>) {
        again.set_value(c);
      });
  EXPECT_EQ(again.get_future().get(), nullptr);
}

}  // namespace
}  // namespace tarnel
