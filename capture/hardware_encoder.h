// Compresses captured pixel buffers through a compression session: H.264, or HEVC above
// 4096 x 2304 pixels, real time without reordering. Per session it delivers the decoder
// configuration JSON first (from the first key frame with readable parameter sets) and then
// every frame. init, encode and shutdown run under the caller's frame mutex; the callbacks run
// on the session's output thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/platform/compression_session.h"
#include "capture/platform/pixel_buffer.h"

namespace tarnel {

struct MacEncodedFrame {
  bool keyFrame = false;
  double timestampMs = 0;     // the time handed to encode
  std::vector<uint8_t> data;  // NAL units each preceded by a 4-byte big-endian length
};

using ConfigCallback = std::function<void(const std::string&)>;
using EncodedFrameCallback = std::function<void(const MacEncodedFrame&)>;

inline constexpr const char* kEncoderNotInitializedText = "VideoToolbox encoder not initialized.";

// More pixels than this makes a session HEVC.
inline constexpr int64_t kMaxH264Pixels = 4096LL * 2304LL;

class VtHardwareEncoder {
 public:
  explicit VtHardwareEncoder(CompressionPlatform& platform);
  ~VtHardwareEncoder();
  VtHardwareEncoder(const VtHardwareEncoder&) = delete;
  VtHardwareEncoder& operator=(const VtHardwareEncoder&) = delete;

  bool init(int32_t width, int32_t height, int32_t frameRate, uint32_t bitrate,
            ConfigCallback onConfig, EncodedFrameCallback onFrame, std::string& error);
  bool encode(const PixelBufferRef& pixelBuffer, double timeMs, bool forceKey, std::string& error);
  void shutdown();

  bool hevc() const { return hevc_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // The session's output callback; frameReference is the time double that encode allocated.
  static void outputCallback(void* encoder, void* frameReference, int32_t status,
                             uint32_t infoFlags, const EncodedSample* sample);

 private:
  void handleOutput(int32_t status, const EncodedSample* sample, double timeMs);

  CompressionPlatform& platform_;
  std::unique_ptr<CompressionSession> session_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t frameRate_ = 60;
  int64_t frameCount_ = 0;
  bool configSent_ = false;
  bool hevc_ = false;
  ConfigCallback onConfig_;
  EncodedFrameCallback onFrame_;
};

// The frame handler's bitrate: frameRate x pixels x factor (0.06 "low", 0.12 "medium", 0.25
// otherwise), limited to 8,000,000 ... 100,000,000 bits per second.
uint32_t captureBitrate(const std::string& quality, int32_t frameRate, int32_t width,
                        int32_t height);

}  // namespace tarnel
