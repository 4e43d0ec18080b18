// The program's run from its two configuration texts to its exit code: the capture state shared
// by the handlers, the packet senders, the frame handler, the 100 ms main loop with key-frame
// requests and idle re-sends, start-up and shutdown. runCapture runs on the main thread; the
// handlers run on the channel's reader thread, the capture's sample queue and delegate thread,
// and the encoder's output thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "capture/capture_channel.h"
#include "capture/capture_config.h"
#include "capture/hardware_encoder.h"
#include "capture/sck_capture.h"

namespace tarnel {

inline constexpr const char* kMissingVariablesLine =
    "Missing TARNEL_CAPTURE_CHANNEL or TARNEL_DESKTOP_CAPTURE\n";
inline constexpr const char* kCaptureStartFailedText = "Could not start ScreenCaptureKit.";

// Idle re-send after this long without a frame packet, in milliseconds.
inline constexpr double kResendAfterMs = 950;

class CaptureProgram {
 public:
  CaptureProgram(CaptureChannel& channel, const CaptureRequest& request,
                 CompressionPlatform& compression, std::atomic<bool>& stop);

  // Channel reader thread.
  void onLine(const std::string& line);
  // The capture's delegate thread.
  void onCaptureError(const std::string& text);
  // The capture's sample queue: (re)initialises the encoder on a size change, keeps the frame
  // for re-sending and encodes it.
  void onFrame(const PixelBufferRef& buffer, int width, int height, double timeMs);
  // One pass of the main loop after its sleep, at time now.
  void loopIteration(double now);
  // Sleeps and iterates until the channel is gone or stop is set.
  void runLoop();
  // Shuts the encoder's session down and drops the retained frame.
  void shutdownEncoder();

  bool encoderReady() const { return encoderReady_.load(); }
  bool keyRequested() const { return keyRequest_.load(); }
  uint32_t lastSequence() const { return sequence_.load(); }
  double lastSentMs() const { return lastSentMs_.load(); }

 private:
  ConfigCallback makeConfigSender(int32_t width, int32_t height);
  EncodedFrameCallback makeFrameSender(int32_t width, int32_t height);
  void fail(const std::string& text);

  CaptureChannel& channel_;
  const CaptureRequest& request_;
  std::atomic<bool>& stop_;

  std::mutex frameMutex_;
  VtHardwareEncoder encoder_;
  std::atomic<bool> encoderReady_{false};
  int32_t lastWidth_ = 0;
  int32_t lastHeight_ = 0;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<double> lastSentMs_{0};
  std::atomic<bool> keyRequest_{true};
  PixelBufferRef retained_;
};

struct CapturePlatforms {
  ScreenCapturePlatform& screen;
  CompressionPlatform& compression;
  CaptureTimeouts timeouts;
};

// The whole run; the texts are the two variables' values (null when unset). Returns the exit
// code. stop is the process-wide stop flag.
int runCapture(const char* channelVariable, const char* captureVariable, CapturePlatforms platforms,
               std::atomic<bool>& stop);

}  // namespace tarnel
