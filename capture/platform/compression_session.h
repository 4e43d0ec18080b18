// Stands in for VideoToolbox compression sessions and the CoreMedia samples they deliver: a
// session takes pixel buffers with presentation times and hands each encoded sample, with its
// sync attachments and format description (parameter sets; the "hvcC" atom for HEVC), to an
// output callback on the session's own output thread. Create, set properties, encode and
// invalidate are called under the caller's lock from any one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform/pixel_buffer.h"

namespace tarnel {

enum class VideoCodec { h264, hevc };

enum class ProfileLevel { h264HighAutoLevel };

// Status codes the layer reports, shaped like the platform's (0 is success).
inline constexpr int32_t kCompressionParameterError = -12902;
inline constexpr int32_t kCompressionInvalidSession = -12903;
inline constexpr int32_t kCompressionEncoderNotFound = -12908;
inline constexpr int32_t kCompressionEncodeFailed = -12911;
inline constexpr int32_t kFormatDescriptionOutOfRange = -12710;

struct FormatDescription {
  VideoCodec codec = VideoCodec::h264;
  // H.264: SPS, PPS. HEVC: VPS, SPS, PPS. Single NAL units without start code.
  std::vector<std::vector<uint8_t>> parameterSets;
  // The sample-description extension atoms ("hvcC" for HEVC); none when absent.
  std::optional<std::map<std::string, std::vector<uint8_t>>> extensionAtoms;

  // 0 and the set at index, or kFormatDescriptionOutOfRange.
  int32_t parameterSetAt(size_t index, std::vector<uint8_t>& out) const;
};

struct SampleAttachment {
  std::optional<bool> notSync;  // the NotSync entry, when present
};

struct EncodedSample {
  bool dataReady = true;
  std::optional<std::vector<SampleAttachment>> attachments;
  std::shared_ptr<const FormatDescription> formatDescription;
  // One access unit: NAL units each preceded by a 4-byte big-endian length.
  std::optional<std::vector<uint8_t>> data;
};

// Called on the output thread for every submitted frame, also with an error status and no
// sample when the frame never produced output (the caller frees sourceFrameRef in any case).
using CompressionOutputCallback = void (*)(void* outputRef, void* sourceFrameRef, int32_t status,
                                           uint32_t infoFlags, const EncodedSample* sample);

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  virtual int32_t setRealTime(bool on) = 0;
  virtual int32_t setAllowFrameReordering(bool on) = 0;
  virtual int32_t setProfileLevel(ProfileLevel level) = 0;
  virtual int32_t setMaxKeyFrameInterval(int32_t frames) = 0;
  virtual int32_t setAverageBitRate(int32_t bitsPerSecond) = 0;
  virtual int32_t setExpectedFrameRate(int32_t framesPerSecond) = 0;
  virtual int32_t prepareToEncodeFrames() = 0;
  // Queues one frame; blocks while the output thread is more than a couple of frames behind.
  virtual int32_t encodeFrame(const PixelBufferRef& buffer, int64_t ptsValue, int32_t ptsTimescale,
                              int64_t durationValue, int32_t durationTimescale, bool forceKeyFrame,
                              void* sourceFrameRef) = 0;
  // Stops the output thread; frames not yet delivered are reported with an error status.
  virtual void invalidate() = 0;
};

class CompressionPlatform {
 public:
  virtual ~CompressionPlatform() = default;
  virtual int32_t createSession(int32_t width, int32_t height, VideoCodec codec,
                                bool enableHardwareAcceleration, CompressionOutputCallback callback,
                                void* outputRef, std::unique_ptr<CompressionSession>& session) = 0;
};

}  // namespace tarnel
