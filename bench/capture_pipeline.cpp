// tarnel-capture at 1920 x 1080: encode latency per frame (submit to output callback), and
// frames per second sustained through the whole path (draw the captured frame, frame handler,
// encoder, packet senders, channel to a host that drains the socket).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/capture_program.h"
#include "capture/hardware_encoder.h"
#include "capture/platform/ffmpeg_compression.h"
#include "capture/platform/test_pattern.h"

namespace {

using namespace tarnel;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_EncodeLatency1080p(benchmark::State& state) {
  FfmpegCompression compression;
  VtHardwareEncoder encoder(compression);
  std::mutex mutex;
  std::condition_variable done;
  int delivered = 0;
  std::string error;
  encoder.init(
      kWidth, kHeight, 60, captureBitrate("high", 60, kWidth, kHeight), {},
      [&](const MacEncodedFrame&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++delivered;
        done.notify_all();
      },
      error);
  std::vector<PixelBufferRef> frames;
  for (uint32_t n = 0; n < 8; ++n) {
    frames.push_back(PixelBuffer::create(PixelFormat::ycbcr420BiPlanarVideoRange, kWidth, kHeight));
    drawTestPattern(*frames.back(), n);
  }
  int submitted = 0;
  for (auto _ : state) {
    encoder.encode(frames[submitted % frames.size()], submitted, submitted == 0, error);
    ++submitted;
    std::unique_lock<std::mutex> lock(mutex);
    // Every frame of a configured session is delivered (the configuration goes to onConfig), so
    // this waits for the frame just submitted: one frame's latency, not a pipelined rate.
    done.wait(lock, [&] { return delivered >= submitted; });
  }
  encoder.shutdown();
}
BENCHMARK(BM_EncodeLatency1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EndToEndFps1080p(benchmark::State& state) {
  char dir[] = "/tmp/tcbenchXXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string path = std::string(dir) + "/host.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  std::atomic<uint64_t> bytes{0};
  std::thread host([&] {
    const int client = ::accept(listener, nullptr, nullptr);
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
      bytes += static_cast<uint64_t>(n);
    ::close(client);
  });

  CaptureChannel channel;
  CaptureRequest request;
  FfmpegCompression compression;
  std::atomic<bool> stop{false};
  CaptureProgram program(channel, request, compression, stop);
  channel.connect(path, "bench", {}, {});
  uint32_t n = 0;
  for (auto _ : state) {
    PixelBufferRef frame =
        PixelBuffer::create(PixelFormat::ycbcr420BiPlanarVideoRange, kWidth, kHeight);
    drawTestPattern(*frame, ++n);
    program.onFrame(frame, kWidth, kHeight, n);
  }
  program.shutdownEncoder();
  state.SetItemsProcessed(state.iterations());
  state.counters["MB_sent"] = static_cast<double>(bytes.load()) / 1e6;
  channel.close();
  host.join();
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_EndToEndFps1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
