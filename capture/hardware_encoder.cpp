/*
 * Runs one compression session at a time and turns its samples into one configuration message
 * followed by frames. encode sends each buffer with a heap-allocated capture time; the session
 * hands that pointer back to outputCallback, which frees it and passes the value to handleOutput.
 * handleOutput reads fields that init writes, so init ends the old session before it changes them.
 * Samples ahead of the first usable key frame are dropped, since a decoder has no configuration
 * for them yet.
 */
#include "capture/hardware_encoder.h"

#include <algorithm>
#include <cstdio>

#include "capture/codec_config.h"

namespace tarnel {

uint32_t captureBitrate(const std::string& quality, int32_t frameRate, int32_t width,
                        int32_t height) {
  const double factor = quality == "low" ? 0.06 : quality == "medium" ? 0.12 : 0.25;
  double bitrate = static_cast<double>(frameRate) *
                   (static_cast<double>(height) * static_cast<double>(width)) * factor;
  // 3840 x 2160 at 60 with factor 0.25 gives 124,416,000 and is cut to 100,000,000; 1920 x 1080 at
  // 30 with 0.06 gives 3,732,480 and is raised to 8,000,000.
  bitrate = std::clamp(bitrate, 8000000.0, 100000000.0);
  return static_cast<uint32_t>(bitrate);
}

VtHardwareEncoder::VtHardwareEncoder(CompressionPlatform& platform) : platform_(platform) {}

VtHardwareEncoder::~VtHardwareEncoder() {
  shutdown();
}

bool VtHardwareEncoder::init(int32_t width, int32_t height, int32_t frameRate, uint32_t bitrate,
                             ConfigCallback onConfig, EncodedFrameCallback onFrame,
                             std::string& error) {
  shutdown();  // joins the old session's output thread before its fields change
  width_ = width;
  height_ = height;
  frameRate_ = frameRate;
  frameCount_ = 0;
  configSent_ = false;
  onConfig_ = std::move(onConfig);
  onFrame_ = std::move(onFrame);
  // 4096 x 2304 is 9,437,184 pixels and stays H.264; 5120 x 2880 is 14,745,600 and becomes HEVC.
  hevc_ = static_cast<int64_t>(width) * static_cast<int64_t>(height) > kMaxH264Pixels;

  std::unique_ptr<CompressionSession> session;
  const int32_t status =
      platform_.createSession(width, height, hevc_ ? VideoCodec::hevc : VideoCodec::h264, true,
                              &VtHardwareEncoder::outputCallback, this, session);
  if (status != 0 || !session) {
    char text[128];
    std::snprintf(text, sizeof text, "Video encoder: VTCompressionSessionCreate failed (%d)",
                  static_cast<int>(status));
    error = text;
    return false;
  }
  session_ = std::move(session);
  session_->setRealTime(true);
  session_->setAllowFrameReordering(false);
  // The ffmpeg session refuses a profile for HEVC, and refuses any setting once it is open, so all
  // of them precede prepareToEncodeFrames.
  if (!hevc_) session_->setProfileLevel(ProfileLevel::h264HighAutoLevel);
  session_->setMaxKeyFrameInterval(frameRate * 10);
  session_->setAverageBitRate(static_cast<int32_t>(bitrate));
  session_->setExpectedFrameRate(frameRate);
  // The status is not read here: an ffmpeg session that failed to open tries again in encodeFrame,
  // and encode reports that result.
  session_->prepareToEncodeFrames();
  return true;
}

bool VtHardwareEncoder::encode(const PixelBufferRef& pixelBuffer, double timeMs, bool forceKey,
                               std::string& error) {
  if (!pixelBuffer || !session_) {
    error = kEncoderNotInitializedText;
    return false;
  }
  // The encoder sees an even clock of 1/frameRate_ ticks, whatever timeMs says; the real time
  // travels in reference.
  const int64_t pts = frameCount_++;
  auto* reference = new double(timeMs);
  const int32_t status =
      session_->encodeFrame(pixelBuffer, pts, frameRate_, 1, frameRate_, forceKey, reference);
  if (status != 0) {
    // A non-zero status means the frame was not queued and no callback will follow, so the time is
    // still owned here.
    delete reference;
    char text[128];
    std::snprintf(text, sizeof text, "Video encoder: VTCompressionSessionEncodeFrame failed (%d)",
                  static_cast<int>(status));
    error = text;
    return false;
  }
  return true;
}

void VtHardwareEncoder::shutdown() {
  if (!session_) return;
  // Undelivered frames come back through outputCallback during this call, so the object must still
  // be intact. It also joins the output thread, which may be inside onFrame_; that callback must
  // not wait for a lock held by the caller.
  session_->invalidate();
  session_.reset();
}

void VtHardwareEncoder::outputCallback(void* encoder, void* frameReference, int32_t status,
                                       uint32_t, const EncodedSample* sample) {
  double timeMs = 0;
  if (frameReference) {
    auto* reference = static_cast<double*>(frameReference);
    timeMs = *reference;
    delete reference;
  }
  static_cast<VtHardwareEncoder*>(encoder)->handleOutput(status, sample, timeMs);
}

void VtHardwareEncoder::handleOutput(int32_t status, const EncodedSample* sample, double timeMs) {
  if (status != 0 || !sample || !sample->dataReady) return;

  // A missing notSync entry means a sync frame; only an explicit true clears the flag.
  bool keyFrame = true;
  if (sample->attachments && !sample->attachments->empty()) {
    const std::optional<bool>& notSync = sample->attachments->front().notSync;
    if (notSync) keyFrame = !*notSync;
  }

  const FormatDescription* format = sample->formatDescription.get();
  if (!configSent_ && keyFrame && format) {
    if (hevc_) {
      if (format->extensionAtoms) {
        const auto it = format->extensionAtoms->find("hvcC");
        if (it != format->extensionAtoms->end()) {
          const std::string json =
              makeDecoderConfigJson(kHevcCodecString, width_, height_, it->second);
          configSent_ = true;
          if (onConfig_) onConfig_(json);
        }
      }
    } else {
      std::vector<uint8_t> sps;
      std::vector<uint8_t> pps;
      if (format->parameterSetAt(0, sps) == 0 && format->parameterSetAt(1, pps) == 0) {
        const std::string json =
            makeDecoderConfigJson(codecStringFromSps(sps), width_, height_, buildAvcC(sps, pps));
        configSent_ = true;
        if (onConfig_) onConfig_(json);
      }
    }
  }

  // If the key frame carried no readable sets or no hvcC atom, configSent_ is still false and
  // frames are dropped until a later key frame supplies them.
  if (!configSent_) return;
  if (!sample->data || sample->data->empty()) return;
  if (onFrame_) onFrame_(MacEncodedFrame{keyFrame, timeMs, *sample->data});
}

}  // namespace tarnel
