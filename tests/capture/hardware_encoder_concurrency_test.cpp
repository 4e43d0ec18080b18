// The encoder over the FFmpeg layer: its output thread delivers the configuration and frames,
// which must decode with libavcodec and carry the frame numbers drawn into the pictures.
#include "capture/hardware_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "capture/platform/ffmpeg_compression.h"
#include "capture/platform/test_pattern.h"
#include "capture_test_support.h"

namespace tarnel {
namespace {

using test::base64Decode;
using test::FrameDecoder;
using test::jsonMember;

class EncoderTest : public ::testing::Test {
 protected:
  struct Output {
    bool config = false;
    std::string json;
    MacEncodedFrame frame;
  };

  bool init(int w, int h, int fps = 30) {
    std::string error;
    return encoder_.init(
        w, h, fps, 8000000,
        [this](const std::string& json) {
          push(Output{true, json, {}});
        },
        [this](const MacEncodedFrame& f) {
          push(Output{false, "", f});
        },
        error);
  }

  void push(Output o) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(std::move(o));
    changed_.notify_all();
  }

  // Waits until n outputs arrived (the encoder answers every frame promptly in real-time mode).
  std::vector<Output> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outputs_.size() >= n; });
    return outputs_;
  }

  std::vector<Output> takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

  PixelBufferRef frame(int w, int h, uint32_t n,
                       PixelFormat format = PixelFormat::ycbcr420BiPlanarVideoRange) {
    PixelBufferRef b = PixelBuffer::create(format, w, h);
    drawTestPattern(*b, n);
    return b;
  }

  void encode(const PixelBufferRef& b, double ms, bool key) {
    std::string error;
    ASSERT_TRUE(encoder_.encode(b, ms, key, error)) << error;
  }

  // Decodes every frame output with the configuration's description and returns the numbers.
  std::vector<uint32_t> decodeAll(const std::vector<Output>& outs, bool hevc) {
    std::vector<uint32_t> numbers;
    EXPECT_FALSE(outs.empty());
    if (outs.empty() || !outs[0].config) return numbers;
    FrameDecoder decoder(hevc, base64Decode(jsonMember(outs[0].json, "description")));
    EXPECT_TRUE(decoder.ok());
    for (size_t i = 1; i < outs.size(); ++i) {
      EXPECT_FALSE(outs[i].config);
      EXPECT_TRUE(decoder.decode(outs[i].frame.data, numbers)) << "frame " << i;
    }
    return numbers;
  }

  FfmpegCompression compression_{2};
  VtHardwareEncoder encoder_{compression_};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Output> outputs_;
};

TEST_F(EncoderTest, H264ConfigurationFirstThenDecodableFrames) {
  ASSERT_TRUE(init(320, 180));
  EXPECT_FALSE(encoder_.hevc());
  for (uint32_t n = 1; n <= 8; ++n) encode(frame(320, 180, n), 1000.0 + n, n == 1);
  const auto outs = waitFor(9);
  ASSERT_EQ(outs.size(), 9u);
  ASSERT_TRUE(outs[0].config);
  const std::string& json = outs[0].json;
  EXPECT_EQ(json.rfind("{\"codec\":\"avc1.64", 0), 0u) << json;  // High profile
  EXPECT_NE(json.find("\"codedWidth\":320,\"codedHeight\":180,\"description\":\""),
            std::string::npos);
  const std::vector<uint8_t> avcc = base64Decode(jsonMember(json, "description"));
  ASSERT_GT(avcc.size(), 11u);
  EXPECT_EQ(avcc[0], 1);
  EXPECT_EQ(avcc[4], 0xFF);
  EXPECT_EQ(avcc[5], 0xE1);
  char codec[16];
  std::snprintf(codec, sizeof codec, "avc1.%02x%02x%02x", avcc[1], avcc[2], avcc[3]);
  EXPECT_EQ(jsonMember(json, "codec"), codec);

  EXPECT_TRUE(outs[1].frame.keyFrame);
  for (size_t i = 1; i < outs.size(); ++i) {
    EXPECT_DOUBLE_EQ(outs[i].frame.timestampMs, 1000.0 + i);
    const std::vector<int> types = test::nalTypes(outs[i].frame.data, false);
    ASSERT_FALSE(types.empty()) << "access unit " << i << " is not length-prefixed";
    for (int t : types) EXPECT_TRUE(t != 7 && t != 8) << "parameter sets belong to the format";
    if (i > 1) {
      EXPECT_FALSE(outs[i].frame.keyFrame);
    }
  }
  const std::vector<uint32_t> numbers = decodeAll(outs, false);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(EncoderTest, ForcedKeyFrameIsHonoured) {
  ASSERT_TRUE(init(320, 180));
  for (uint32_t n = 1; n <= 6; ++n) encode(frame(320, 180, n), n, n == 4);
  const auto outs = waitFor(7);
  ASSERT_EQ(outs.size(), 7u);
  for (size_t i = 1; i < outs.size(); ++i) EXPECT_EQ(outs[i].frame.keyFrame, i == 1 || i == 4) << i;
  // The forced frame alone starts a decode.
  FrameDecoder decoder(false, base64Decode(jsonMember(outs[0].json, "description")));
  std::vector<uint32_t> numbers;
  for (size_t i = 4; i < outs.size(); ++i) ASSERT_TRUE(decoder.decode(outs[i].frame.data, numbers));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{4, 5, 6}));
}

TEST_F(EncoderTest, KeyFrameIntervalIsTenSecondsOfFrames) {
  ASSERT_TRUE(init(320, 180, 1));  // at most 10 frames between key frames
  for (uint32_t n = 1; n <= 24; ++n) encode(frame(320, 180, n), n, n == 1);
  const auto outs = waitFor(25);
  ASSERT_EQ(outs.size(), 25u);
  int sinceKey = 0;
  int keys = 0;
  for (size_t i = 1; i < outs.size(); ++i) {
    sinceKey = outs[i].frame.keyFrame ? 0 : sinceKey + 1;
    keys += outs[i].frame.keyFrame;
    EXPECT_LT(sinceKey, 10) << i;
  }
  EXPECT_GE(keys, 3);
}

TEST_F(EncoderTest, BgraFramesAndOddBuffersAreCropped) {
  ASSERT_TRUE(init(320, 180));
  encode(frame(321, 181, 41, PixelFormat::bgra32), 1, true);
  encode(frame(321, 181, 42, PixelFormat::bgra32), 2, false);
  const auto outs = waitFor(3);
  EXPECT_EQ(decodeAll(outs, false), (std::vector<uint32_t>{41, 42}));
}

TEST_F(EncoderTest, HevcAboveTheH264PixelLimit) {
  ASSERT_TRUE(init(4096, 2304));
  EXPECT_FALSE(encoder_.hevc());
  ASSERT_TRUE(init(4098, 2304));
  EXPECT_TRUE(encoder_.hevc());
  encode(frame(4098, 2304, 77), 1, true);
  encode(frame(4098, 2304, 78), 2, false);
  const auto outs = waitFor(3);
  ASSERT_EQ(outs.size(), 3u);
  ASSERT_TRUE(outs[0].config);
  EXPECT_EQ(jsonMember(outs[0].json, "codec"), "hvc1.1.6.L183.B0");
  EXPECT_EQ(jsonMember(outs[0].json, "codedWidth"), "4098");
  const std::vector<uint8_t> hvcc = base64Decode(jsonMember(outs[0].json, "description"));
  ASSERT_GT(hvcc.size(), 23u);
  EXPECT_EQ(hvcc[0], 1);
  EXPECT_EQ(hvcc[21] & 3, 3);  // 4-byte NAL lengths
  EXPECT_EQ(hvcc[22], 3);      // VPS, SPS, PPS arrays
  for (int t : test::nalTypes(outs[1].frame.data, true)) EXPECT_TRUE(t < 32 || t > 34);
  EXPECT_EQ(decodeAll(outs, true), (std::vector<uint32_t>{77, 78}));
}

TEST_F(EncoderTest, ReinitialisingStartsANewConfiguredSession) {
  ASSERT_TRUE(init(320, 180));
  encode(frame(320, 180, 1), 1, true);
  waitFor(2);
  ASSERT_TRUE(init(256, 144));
  encode(frame(256, 144, 2), 2, true);
  const auto outs = waitFor(4);
  ASSERT_EQ(outs.size(), 4u);
  ASSERT_TRUE(outs[2].config);
  EXPECT_EQ(jsonMember(outs[2].json, "codedWidth"), "256");
  EXPECT_TRUE(outs[3].frame.keyFrame);
  FrameDecoder decoder(false, base64Decode(jsonMember(outs[2].json, "description")));
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(decoder.decode(outs[3].frame.data, numbers));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{2}));
  EXPECT_EQ(decoder.width(), 256);
}

TEST_F(EncoderTest, KeyFrameWithoutParameterSetsIsDroppedUntilTheNextKeyFrame) {
  compression_.faults().keyFramesWithoutParameterSets = 1;
  ASSERT_TRUE(init(320, 180));
  encode(frame(320, 180, 1), 1, true);
  encode(frame(320, 180, 2), 2, false);
  encode(frame(320, 180, 3), 3, true);
  encode(frame(320, 180, 4), 4, false);
  const auto outs = waitFor(3);
  encoder_.shutdown();  // all output is in
  const auto all = takeAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].config);
  EXPECT_EQ(decodeAll(all, false), (std::vector<uint32_t>{3, 4}));
}

TEST_F(EncoderTest, OutputWithErrorStatusIsDropped) {
  compression_.faults().outputStatus = -1;
  ASSERT_TRUE(init(320, 180));
  encode(frame(320, 180, 1), 1, true);
  encode(frame(320, 180, 2), 2, true);
  encoder_.shutdown();
  EXPECT_TRUE(takeAll().empty());
}

TEST_F(EncoderTest, FailuresGiveTheirTexts) {
  std::string error;
  EXPECT_FALSE(encoder_.encode(frame(320, 180, 1), 1, true, error));
  EXPECT_EQ(error, "VideoToolbox encoder not initialized.");

  compression_.faults().createStatus = -12915;
  EXPECT_FALSE(encoder_.init(320, 180, 30, 8000000, {}, {}, error));
  EXPECT_EQ(error, "Video encoder: VTCompressionSessionCreate failed (-12915)");
  compression_.faults().createStatus = 0;

  ASSERT_TRUE(init(320, 180));
  EXPECT_FALSE(encoder_.encode(nullptr, 1, true, error));
  EXPECT_EQ(error, "VideoToolbox encoder not initialized.");
  compression_.faults().encodeStatus = -12911;
  EXPECT_FALSE(encoder_.encode(frame(320, 180, 1), 1, true, error));
  EXPECT_EQ(error, "Video encoder: VTCompressionSessionEncodeFrame failed (-12911)");
}

TEST_F(EncoderTest, ShutdownWithFramesInFlightLosesNothingItOwns) {
  ASSERT_TRUE(init(640, 360));
  for (uint32_t n = 1; n <= 5; ++n) encode(frame(640, 360, n), n, n == 1);
  encoder_.shutdown();  // pending time references are freed (ASan checks the leak)
  ASSERT_TRUE(init(640, 360));
  encode(frame(640, 360, 9), 9, true);
  const auto before = takeAll().size();
  const auto outs = waitFor(before + 2);
  EXPECT_GE(outs.size(), before + 2);
}

}  // namespace
}  // namespace tarnel
