// The Linux encoder behind CompressionPlatform: sessions on FFmpeg's libavcodec with libx264
// (H.264) and libx265 (HEVC). encodeFrame queues the frame; the session's output thread
// converts, encodes, turns the Annex B output into length-prefixed access units with the
// parameter sets moved into the format description, and calls the output callback. Tests
// inject failures through CompressionFaults, read when each call happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/platform/compression_session.h"

namespace tarnel {

struct CompressionFaults {
  std::atomic<int32_t> createStatus{0};  // createSession fails with it when not 0
  std::atomic<int32_t> encodeStatus{0};  // encodeFrame fails with it when not 0
  std::atomic<int32_t> outputStatus{0};  // outputs are delivered with it when not 0
  // This many key frames come with a format description that holds no parameter sets.
  std::atomic<int32_t> keyFramesWithoutParameterSets{0};
};

class FfmpegCompression : public CompressionPlatform {
 public:
  // threads: libavcodec worker threads per session (0 lets the encoder choose).
  explicit FfmpegCompression(int threads = 4);

  int32_t createSession(int32_t width, int32_t height, VideoCodec codec,
                        bool enableHardwareAcceleration, CompressionOutputCallback callback,
                        void* outputRef, std::unique_ptr<CompressionSession>& session) override;

  CompressionFaults& faults() { return *faults_; }

 private:
  std::shared_ptr<CompressionFaults> faults_;
  int threads_;
};

}  // namespace tarnel
