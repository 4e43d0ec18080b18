// tarnel-capture: captures one display or window, encodes it and streams it to the host over
// the capture channel named by its environment.
#include <csignal>
#include <cstdlib>

#include "capture/capture_program.h"
#include "capture/platform/ffmpeg_compression.h"
#include "capture/platform/x11_screen.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) {
  gStop.store(true);
}

}  // namespace

int main() {
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  const char* channel = std::getenv("TARNEL_CAPTURE_CHANNEL");
  const char* capture = std::getenv("TARNEL_DESKTOP_CAPTURE");
  tarnel::X11Screen screen;  // the server named by DISPLAY
  tarnel::FfmpegCompression compression;
  return tarnel::runCapture(channel, capture, {screen, compression, {}}, gStop);
}
