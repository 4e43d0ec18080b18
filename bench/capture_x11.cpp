// Capture from the X server at 1080p on a virtual X server the benchmark starts: display frames
// (shared-memory reads of the monitor) and window frames (the window's Composite pixmap), each
// converted to the program's 4:2:0 format and to BGRA, beside a plain memcpy of the same bytes.
// Each iteration moves the pointer and waits for the frame that shows it: items per second are
// frames per second, the time per iteration is milliseconds per frame.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "capture/platform/x11_screen.h"
#include "tests/capture/x_test_server.h"

namespace tarnel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Screen {
  test::XvfbServer server{kWidth, kHeight};
  std::unique_ptr<test::XClient> client;
  xcb_window_t window = 0;

  Screen() {
    if (!server.running()) return;
    client = std::make_unique<test::XClient>(server.display());
    client->rootColour(0x336699);
    window = client->window(0, 0, kWidth, kHeight, 0x20C040, "Bench");
    client->pointer(0xFFFF, 0xFFFF, 0, 100, 100);
  }
  // A still screen delivers nothing new, so every frame moves the pointer (drawn into displays
  // and windows alike) first.
  void change() {
    flipped = !flipped;
    client->movePointer(flipped ? 132 : 100, 100);
  }
  bool flipped = false;  // kept across runs, so every move is to the other place
};

Screen& screen() {
  static Screen s;
  return s;
}

class Counter : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(const SampleBuffer&, StreamOutputType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    changed_.notify_all();
  }
  void didStopWithError(const PlatformError*) override {}
  long count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  bool waitBeyond(long seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long frames_ = 0;
};

void captureFrames(benchmark::State& state, ContentFilter::Kind kind) {
  Screen& s = screen();
  if (!s.client) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  X11Screen platform(s.server.display());
  std::promise<bool> listed;
  platform.getShareableContent(
      false, true, [&](std::shared_ptr<ShareableContent> c, std::optional<PlatformError>) {
        listed.set_value(c != nullptr);
      });
  if (!listed.get_future().get()) {
    state.SkipWithError("nothing listed");
    return;
  }
  StreamConfiguration config;
  config.width = kWidth;
  config.height = kHeight;
  config.pixelFormat =
      state.range(0) ? PixelFormat::ycbcr420BiPlanarVideoRange : PixelFormat::bgra32;
  config.minimumFrameIntervalTimescale = 1000;  // no pacing to speak of: as fast as it goes
  config.showsCursor = true;
  const uint32_t id = kind == ContentFilter::Kind::display ? 1 : s.window;
  auto counter = std::make_shared<Counter>();
  auto stream = platform.createStream({kind, id, {}}, config, counter);
  auto queue = std::make_shared<SerialQueue>("bench.samples");
  std::optional<PlatformError> error;
  stream->addStreamOutput(counter, StreamOutputType::screen, queue, error);
  std::promise<std::optional<PlatformError>> started;
  stream->startCapture([&](std::optional<PlatformError> e) { started.set_value(e); });
  if (started.get_future().get()) {
    state.SkipWithError("the stream did not start");
    return;
  }
  counter->waitBeyond(0);  // the first frame also sets up the converter
  for (auto _ : state) {
    const long seen = counter->count();
    s.change();
    if (!counter->waitBeyond(seen)) {
      state.SkipWithError("no frame");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<PlatformError>) { stopped.set_value(); });
  stopped.get_future().wait();
}

void BM_DisplayCaptureShm(benchmark::State& state) {
  captureFrames(state, ContentFilter::Kind::display);
}
void BM_WindowCaptureComposite(benchmark::State& state) {
  captureFrames(state, ContentFilter::Kind::desktopIndependentWindow);
}

// The floor: copying one 1080p BGRA frame.
void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> from(size_t{kWidth} * kHeight * 4, 0x5A);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(from.size()));
}

// Argument: 1 converts to the program's 4:2:0 format, 0 to BGRA.
BENCHMARK(BM_DisplayCaptureShm)
    ->ArgName("yuv420")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowCaptureComposite)
    ->ArgName("yuv420")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnel
