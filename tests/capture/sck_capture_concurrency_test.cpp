// The capture's stop against samples and reports still on their way from the platform's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "capture/platform/synthetic_screen.h"
#include "capture/sck_capture.h"

namespace tarnel {
namespace {

// Samples still queued when the capture stops never reach the frame handler, nor does a late
// end-of-stream report reach the error handler: the program destroys both after stop.
TEST(SckCaptureStop, NothingReachesTheHandlersAfterStop) {
  SyntheticScreenScript script;
  script.manualFrames = true;
  SyntheticScreen screen(script);
  SckCapture capture(screen);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> frames{0};
  std::atomic<int> errors{0};
  std::promise<void> entered;
  std::string error;
  ASSERT_TRUE(capture.start(
      CaptureRequest{},
      [&](const PixelBufferRef&, int, int, double) {
        if (frames.fetch_add(1) == 0) {
          entered.set_value();
          released.wait();  // holds the sample queue while stop begins
        }
      },
      [&](const std::string&) { ++errors; }, error));
  auto stream = screen.lastStream();
  stream->deliverFrames(3);  // one running, two queued behind it
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { capture.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "stop waits for the running sample";
  release.set_value();
  stopped.get();
  stream->failWithError("late");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the queues run
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace tarnel
