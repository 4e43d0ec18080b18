// What the encoder asks of its compression session, seen through a recording platform, and the
// frame handler's bitrate rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/capture_program.h"
#include "capture/hardware_encoder.h"

namespace tarnel {
namespace {

// Lives in the platform and not in a session, so the call list runs on when one session replaces
// another and shows the order across both.
struct Recorded {
  int created = 0;
  VideoCodec codec = VideoCodec::h264;
  int32_t width = 0, height = 0;
  bool hardware = false;
  std::vector<std::string> calls;
  // -1 means that no frame has been encoded yet, since real times start at 0.
  int64_t lastPts = -1;
  int32_t lastScale = 0;
  bool lastForce = false;
};

// Writes each call down as text and reports success, so the encoder goes through its whole setup.
// It never calls the output callback, so no packets come out.
class RecordingSession : public CompressionSession {
 public:
  explicit RecordingSession(Recorded& r) : r_(r) {}
  int32_t setRealTime(bool on) override { return add("RealTime=" + std::to_string(on)); }
  int32_t setAllowFrameReordering(bool on) override {
    return add("AllowFrameReordering=" + std::to_string(on));
  }
  int32_t setProfileLevel(ProfileLevel) override { return add("ProfileLevel=H264_High_AutoLevel"); }
  int32_t setMaxKeyFrameInterval(int32_t v) override {
    return add("MaxKeyFrameInterval=" + std::to_string(v));
  }
  int32_t setAverageBitRate(int32_t v) override {
    return add("AverageBitRate=" + std::to_string(v));
  }
  int32_t setExpectedFrameRate(int32_t v) override {
    return add("ExpectedFrameRate=" + std::to_string(v));
  }
  int32_t prepareToEncodeFrames() override { return add("Prepare"); }
  int32_t encodeFrame(const PixelBufferRef&, int64_t pts, int32_t scale, int64_t, int32_t,
                      bool force, void* ref) override {
    r_.lastPts = pts;
    r_.lastScale = scale;
    r_.lastForce = force;
    // The encoder passes a heap-allocated double along with each frame. With no output callback to
    // take it over, it has to be freed here.
    delete static_cast<double*>(ref);
    return 0;
  }
  void invalidate() override { add("Invalidate"); }

 private:
  int32_t add(std::string s) {
    r_.calls.push_back(std::move(s));
    return 0;
  }
  Recorded& r_;
};

// Counts the sessions asked for and keeps the last request's values. Sessions hold a reference to
// r, so the platform has to outlive the encoder; the tests declare it first.
class RecordingPlatform : public CompressionPlatform {
 public:
  int32_t createSession(int32_t w, int32_t h, VideoCodec codec, bool hw, CompressionOutputCallback,
                        void*, std::unique_ptr<CompressionSession>& session) override {
    ++r.created;
    r.codec = codec;
    r.width = w;
    r.height = h;
    r.hardware = hw;
    session = std::make_unique<RecordingSession>(r);
    return 0;
  }
  Recorded r;
};

// The key frame interval is ten seconds of frames, 60 * 10 = 600. The bitrate is a quarter bit per
// pixel: 1920 * 1080 * 60 * 0.25 = 31104000.
TEST(EncoderSettings, H264SessionPropertiesInOrder) {
  RecordingPlatform platform;
  VtHardwareEncoder encoder(platform);
  std::string error;
  ASSERT_TRUE(encoder.init(1920, 1080, 60, captureBitrate("high", 60, 1920, 1080), {}, {}, error));
  EXPECT_EQ(platform.r.codec, VideoCodec::h264);
  EXPECT_TRUE(platform.r.hardware);
  EXPECT_EQ(platform.r.calls, (std::vector<std::string>{
                                  "RealTime=1", "AllowFrameReordering=0",
                                  "ProfileLevel=H264_High_AutoLevel", "MaxKeyFrameInterval=600",
                                  "AverageBitRate=31104000", "ExpectedFrameRate=60", "Prepare"}));
}

TEST(EncoderSettings, HevcSessionsGetNoProfileAndReplaceTheOldSession) {
  RecordingPlatform platform;
  VtHardwareEncoder encoder(platform);
  std::string error;
  ASSERT_TRUE(encoder.init(4096, 2304, 30, 8000000, {}, {}, error));
  EXPECT_EQ(platform.r.codec, VideoCodec::h264);
  // Drops the first session's calls, so the list below starts with what the second init does to
  // the old session.
  platform.r.calls.clear();
  ASSERT_TRUE(encoder.init(5120, 2880, 30, 100000000, {}, {}, error));
  EXPECT_EQ(platform.r.codec, VideoCodec::hevc);
  // The old session is invalidated before the new one is set up, and there is no ProfileLevel call
  // for HEVC.
  EXPECT_EQ(platform.r.calls,
            (std::vector<std::string>{"Invalidate", "RealTime=1", "AllowFrameReordering=0",
                                      "MaxKeyFrameInterval=300", "AverageBitRate=100000000",
                                      "ExpectedFrameRate=30", "Prepare"}));
}

// A presentation time is the frame's index in its session, in units of one frame: the third frame
// has 2 at scale 25, which is 80 ms.
TEST(EncoderSettings, PresentationTimesCountFramesAndRestartPerSession) {
  RecordingPlatform platform;
  VtHardwareEncoder encoder(platform);
  std::string error;
  ASSERT_TRUE(encoder.init(320, 180, 25, 8000000, {}, {}, error));
  const PixelBufferRef b = PixelBuffer::create(PixelFormat::bgra32, 320, 180);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder.encode(b, i, i == 2, error));
  EXPECT_EQ(platform.r.lastPts, 2);
  EXPECT_EQ(platform.r.lastScale, 25);
  EXPECT_TRUE(platform.r.lastForce);
  ASSERT_TRUE(encoder.init(256, 144, 25, 8000000, {}, {}, error));
  // The capture time 9 plays no part in the presentation time, which is back at 0 for the new
  // session.
  ASSERT_TRUE(encoder.encode(b, 9, false, error));
  EXPECT_EQ(platform.r.lastPts, 0);
}

// The frame handler's choices as the session sees them: which frames are forced key frames, when
// a session is created and with what size and bitrate. The channel is not connected, so nothing
// is sent.
TEST(FrameHandler, InitialisesOnSizeChangesAndForcesKeyFramesOnce) {
  RecordingPlatform platform;
  CaptureChannel channel;
  CaptureRequest request;
  request.frameRate = 30;
  request.quality = "low";
  std::atomic<bool> stop{false};
  CaptureProgram program(channel, request, platform, stop);
  // Odd on purpose: the session has to be created with 1920x1080.
  const PixelBufferRef big = PixelBuffer::create(PixelFormat::bgra32, 1921, 1081);
  const PixelBufferRef small = PixelBuffer::create(PixelFormat::bgra32, 640, 360);

  // The start request is still pending too; one key frame serves both.
  program.onLine("key");  // a host request before the first frame is served by it
  program.onFrame(big, 1921, 1081, 1);
  EXPECT_EQ(platform.r.created, 1);
  EXPECT_EQ(platform.r.width, 1920);
  EXPECT_EQ(platform.r.height, 1080);
  EXPECT_NE(std::find(platform.r.calls.begin(), platform.r.calls.end(), "AverageBitRate=8000000"),
            platform.r.calls.end());
  EXPECT_TRUE(platform.r.lastForce);
  EXPECT_FALSE(program.keyRequested());

  program.onFrame(big, 1920, 1080, 2);  // the same even size keeps the session
  EXPECT_EQ(platform.r.created, 1);
  EXPECT_FALSE(platform.r.lastForce);
  // The second frame has time 1, so the session was kept and not created again.
  EXPECT_EQ(platform.r.lastPts, 1);

  program.onLine("key");
  program.onFrame(big, 1920, 1080, 3);
  EXPECT_TRUE(platform.r.lastForce);
  // The request was used up by the frame before, so this one is not forced.
  program.onFrame(big, 1920, 1080, 4);
  EXPECT_FALSE(platform.r.lastForce);

  // No request is pending here: the frame is forced only because its session is new.
  program.onFrame(small, 640, 360, 5);  // a new size: a new session, its first frame forced
  EXPECT_EQ(platform.r.created, 2);
  EXPECT_EQ(platform.r.width, 640);
  EXPECT_TRUE(platform.r.lastForce);
  EXPECT_EQ(platform.r.lastPts, 0);
  EXPECT_FALSE(stop.load());

  stop.store(true);  // a stopped program ignores frames
  // This size differs from the current 640x360 and would need a third session, so a count still at
  // 2 shows that the frame was ignored.
  program.onFrame(big, 1920, 1080, 6);
  EXPECT_EQ(platform.r.created, 2);
  program.shutdownEncoder();
}

TEST(EncoderSettings, BitrateRule) {
  struct Case {
    const char* quality;
    int fps, w, h;
    uint32_t expected;
  };
  // The rate is pixels per second times a factor, kept between 8000000 and 100000000. Medium at
  // 1080p60 is 124416000 * 0.12 = 14929920. High at 2160p60 would be 124416000 and is cut to the
  // upper limit, while 720p30 at a quarter bit would be 6912000 and is raised to the lower one.
  const Case cases[] = {
      {"high", 60, 1920, 1080, 31104000},   {"low", 30, 1920, 1080, 8000000},
      {"medium", 60, 1920, 1080, 14929920}, {"high", 60, 3840, 2160, 100000000},
      {"High", 60, 1920, 1080, 31104000},   {"", 30, 1280, 720, 8000000},
      {"low", 240, 5120, 2880, 100000000},  {"medium", 30, 2560, 1440, 13271040},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureBitrate(c.quality, c.fps, c.w, c.h), c.expected) << c.quality << c.w;
  }
}

}  // namespace
}  // namespace tarnel
