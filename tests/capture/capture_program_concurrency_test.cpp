// The program's handlers and main loop in process: packets on a test host socket, sequence
// numbers, size changes, key requests, idle re-sends by a hand-driven clock, and whole runs of
// runCapture over the synthetic screen with frames delivered by hand.
#include "capture/capture_program.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/platform/ffmpeg_compression.h"
#include "capture/platform/synthetic_screen.h"
#include "capture/platform/test_pattern.h"
#include "capture_test_support.h"

namespace tarnel {
namespace {

using test::base64Decode;
using test::FrameDecoder;
using test::jsonMember;
using test::Packet;
using test::TestHost;

// Draws the number n into the picture itself, so that a test can decode a packet and tell which
// captured frame it holds.
PixelBufferRef frame(int w, int h, uint32_t n) {
  PixelBufferRef b = PixelBuffer::create(PixelFormat::ycbcr420BiPlanarVideoRange, w, h);
  drawTestPattern(*b, n);
  return b;
}

// Waits for state that another thread changes, such as a host line reaching the program. It polls
// every 5 ms, up to 2000 times (about 10 s), and asks once more at the end so that a change during
// the last sleep still counts.
template <typename P>
bool eventually(P done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Drives the program without runCapture: the test calls onFrame and loopIteration itself and
// chooses their times, while the channel hands host lines to onLine and sets stop_ when it closes.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.frameRate = 30;
    // Connecting before accepting works on one thread because the connection waits in the
    // listener's backlog.
    ASSERT_TRUE(channel_.connect(
        host_.path(), "tok", [this](const std::string& l) { program_.onLine(l); },
        [this] { stop_.store(true); }));
    ASSERT_TRUE(host_.accept());
    // The hello has to be taken off the stream here, since readPacket fails on a message that is
    // not a frame message.
    const auto hello = host_.readMessage();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->type, 1);
  }
  // The stop flag goes first so that late frames are ignored. The channel is closed here and not
  // left to its destructor: program_ is declared after channel_ and so destroyed before it, while
  // the line handler calls into program_.
  void TearDown() override {
    stop_.store(true);
    program_.shutdownEncoder();
    channel_.close();
  }

  // On a timeout, end of stream or other message type the test is marked failed but goes on with
  // an empty packet, whose kind and sequence are 0.
  Packet packet() {
    auto p = host_.readPacket();
    EXPECT_TRUE(p);
    return p.value_or(Packet{});
  }

  // The frame number in a key or delta packet, decoded with the last configuration.
  uint32_t decodeNumber(const Packet& p) {
    // Starts empty for each packet, so back() is the newest picture this packet produced.
    // UINT32_MAX stands for no picture or an unreadable number.
    std::vector<uint32_t> numbers;
    EXPECT_TRUE(decoder_ && decoder_->decode(p.payload, numbers));
    return numbers.empty() ? UINT32_MAX : numbers.back();
  }
  // Each configuration gets a new decoder, because the description holds the parameter sets of one
  // encoder session. A failed ASSERT leaves only this helper, and the earlier decoder then stays
  // in place.
  void takeConfig(const Packet& p) {
    ASSERT_EQ(p.kind, 2);
    decoder_ = std::make_unique<FrameDecoder>(
        false, base64Decode(jsonMember(p.payloadText(), "description")));
  }

  // Declared first and so destroyed last: the socket and its folder outlive the channel that uses
  // them.
  TestHost host_;
  CaptureChannel channel_;
  CaptureRequest request_;
  FfmpegCompression compression_{2};
  std::atomic<bool> stop_{false};
  // Declared after the four members it is built from, so they exist before it and outlive it.
  CaptureProgram program_{channel_, request_, compression_, stop_};
  std::unique_ptr<FrameDecoder> decoder_;
};

// One counter numbers configurations and frames alike and goes on across sessions: 320x180 takes 1
// and 2, the 321x181 frame takes 3, and the new size 256x144 takes 4 and 5.
TEST_F(ProgramTest, SequenceNumbersSizesAndTimesAcrossASizeChange) {
  program_.onFrame(frame(320, 180, 1), 320, 180, 1000.25);
  const Packet config = packet();
  EXPECT_EQ(config.kind, 2);
  EXPECT_EQ(config.sequence, 1u);
  EXPECT_EQ(config.width, 320);
  EXPECT_EQ(config.height, 180);
  // The configuration's time is not fixed here, only that the header's microseconds agree with the
  // prefix's milliseconds.
  EXPECT_DOUBLE_EQ(config.timeUs, config.prefixMs * 1000.0);
  // rfind from position 0 is a "starts with" check. The rest of the codec string depends on the
  // parameter set the encoder produces.
  EXPECT_EQ(config.payloadText().rfind("{\"codec\":\"avc1.", 0), 0u);
  takeConfig(config);

  const Packet key = packet();
  EXPECT_EQ(key.kind, 1);
  EXPECT_EQ(key.sequence, 2u);
  EXPECT_DOUBLE_EQ(key.prefixMs, 1000.25);
  // 1000.25 ms times 1000 is 1000250 us, so the fraction of a millisecond survives.
  EXPECT_DOUBLE_EQ(key.timeUs, 1000250.0);
  EXPECT_EQ(decodeNumber(key), 1u);

  // An odd frame of the same even size keeps the session.
  program_.onFrame(frame(321, 181, 2), 321, 181, 1033.0);
  const Packet delta = packet();
  EXPECT_EQ(delta.kind, 0);
  EXPECT_EQ(delta.sequence, 3u);
  // The header carries the encoded even width, not the 321 that was passed in.
  EXPECT_EQ(delta.width, 320);
  EXPECT_EQ(decodeNumber(delta), 2u);

  program_.onFrame(frame(256, 144, 3), 256, 144, 1066.0);
  const Packet config2 = packet();
  EXPECT_EQ(config2.sequence, 4u);
  EXPECT_EQ(config2.width, 256);
  EXPECT_EQ(jsonMember(config2.payloadText(), "codedWidth"), "256");
  // Without this the next key frame would go to a decoder opened for the 320x180 session.
  takeConfig(config2);
  const Packet key2 = packet();
  EXPECT_EQ(key2.kind, 1);
  EXPECT_EQ(key2.sequence, 5u);
  EXPECT_EQ(key2.height, 144);
  EXPECT_EQ(decodeNumber(key2), 3u);
  EXPECT_EQ(program_.lastSequence(), 5u);
}

// A line counts only when it is exactly "key", apart from a carriage return at its end. One
// request gives one key frame.
TEST_F(ProgramTest, HostKeyLineMakesTheNextFrameAKeyFrame) {
  program_.onFrame(frame(320, 180, 1), 320, 180, 1);
  takeConfig(packet());
  // The first frame's key packet, read here so that the next read gets the second frame.
  packet();
  ASSERT_TRUE(host_.send("KEY\n key\n"));  // neither counts
  program_.onFrame(frame(320, 180, 2), 320, 180, 2);
  EXPECT_EQ(packet().kind, 0);
  ASSERT_TRUE(host_.send("key\r\n"));
  // The line arrives on the channel's side, not on this thread. Without the wait the third frame
  // could be encoded before the request is set and come out as a delta.
  ASSERT_TRUE(eventually([this] { return program_.keyRequested(); }));
  program_.onFrame(frame(320, 180, 3), 320, 180, 3);
  const Packet key = packet();
  EXPECT_EQ(key.kind, 1);
  EXPECT_EQ(decodeNumber(key), 3u);
  EXPECT_FALSE(program_.keyRequested());
}

// Covers the two reasons for a re-send, an idle time of 950 ms and a key request, and that neither
// sends anything before a first frame exists.
TEST_F(ProgramTest, LoopConsumesAnEarlyKeyRequestAndResendsOnlyAfterAFramePacket) {
  ASSERT_TRUE(program_.keyRequested());  // set at start
  program_.loopIteration(5000);          // no encoder yet: consumed, nothing sent
  EXPECT_FALSE(program_.keyRequested());

  // The start request is already used up, so this is a key frame because it is the first of a new
  // session.
  program_.onFrame(frame(320, 180, 7), 320, 180, 10000);
  takeConfig(packet());
  const Packet first = packet();
  EXPECT_EQ(first.kind, 1);
  EXPECT_EQ(decodeNumber(first), 7u);
  // The host can read the packet before the program stores its sent time, and the idle times below
  // are measured from 10000.
  ASSERT_TRUE(eventually([this] { return program_.lastSentMs() == 10000; }));

  // Idle for 10949 - 10000 = 949 ms, one short of the limit. The next call reaches exactly 950,
  // which is enough.
  program_.loopIteration(10949);  // too soon
  program_.loopIteration(10950);  // re-send of the retained frame with the loop's time
  const Packet resend = packet();
  EXPECT_EQ(resend.kind, 0);
  EXPECT_DOUBLE_EQ(resend.prefixMs, 10950);
  EXPECT_EQ(resend.sequence, 3u);  // nothing went out for 10949
  EXPECT_EQ(decodeNumber(resend), 7u);

  ASSERT_TRUE(host_.send("key\n"));
  ASSERT_TRUE(eventually([this] { return program_.keyRequested(); }));
  // Only 50 ms after the re-send, so it is the key request that makes the loop send now, again
  // with the retained picture 7.
  program_.loopIteration(11000);
  const Packet key = packet();
  EXPECT_EQ(key.kind, 1);
  EXPECT_DOUBLE_EQ(key.prefixMs, 11000);
  EXPECT_EQ(decodeNumber(key), 7u);
}

TEST_F(ProgramTest, ResendFailureSendsTheEncoderTextAndStops) {
  program_.onFrame(frame(320, 180, 1), 320, 180, 1);
  // The configuration and the key frame are read before the fault is set, so the session is known
  // to work and the next message can only come from the re-send.
  packet();
  packet();
  compression_.faults().encodeStatus = -12911;
  // Makes the loop re-send at once, although the time 2 is only 1 ms after the frame.
  program_.onLine("key");
  program_.loopIteration(2);
  const auto m = host_.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  // The text names the failed call and carries the injected status in brackets.
  EXPECT_EQ(m->text(), "Video encoder: VTCompressionSessionEncodeFrame failed (-12911)");
  EXPECT_TRUE(stop_.load());
}

TEST_F(ProgramTest, InitFailureSendsTheTextAndLaterFramesDoNothing) {
  compression_.faults().createStatus = -12902;
  program_.onFrame(frame(320, 180, 1), 320, 180, 1);
  const auto m = host_.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  EXPECT_EQ(m->text(), "Video encoder: VTCompressionSessionCreate failed (-12902)");
  EXPECT_TRUE(stop_.load());
  EXPECT_FALSE(program_.encoderReady());
  // With the fault gone a new session could be created, so a second frame that does nothing shows
  // that the program has stopped for good.
  compression_.faults().createStatus = 0;
  program_.onFrame(frame(320, 180, 2), 320, 180, 2);
  channel_.close();
  EXPECT_TRUE(host_.waitForEnd());  // and nothing before the end
}

// The host stops reading without closing, so the closed handler stays silent and only the frame
// sender's failed send can set the stop flag.
TEST_F(ProgramTest, FailedFrameSendStops) {
  host_.shutdownRead();
  program_.onFrame(frame(320, 180, 1), 320, 180, 1);
  // The last sent time is stored after the stop flag, although the send failed.
  ASSERT_TRUE(eventually([this] { return stop_.load() && program_.lastSentMs() == 1; }));
  // A failed send also marks the channel as disconnected, without waiting for the host to close.
  EXPECT_FALSE(channel_.isConnected());
  // Numbers are taken before sending, so packets that never arrive use them up too.
  EXPECT_EQ(program_.lastSequence(), 2u) << "the configuration and the frame each took a number";
}

// Whole runs of runCapture with frames delivered by hand.
class RunTest : public ::testing::Test {
 protected:
  std::string channelJson() { return "{\"address\":\"" + host_.path() + "\",\"token\":\"T0K\"}"; }
  // runCapture blocks until the run ends, so it gets its own thread. The texts are kept in members
  // because the thread uses their c_str() pointers after this function returns. A future from
  // std::async waits in its destructor, so each test has to bring its run to an end.
  std::future<int> run(const std::string& requestJson) {
    channelText_ = channelJson();
    requestText_ = requestJson;
    return std::async(std::launch::async, [this] {
      return runCapture(channelText_.c_str(), requestText_.c_str(), {screen_, compression_, {}},
                        stop_);
    });
  }
  SyntheticScreen& screen() { return screen_; }

  TestHost host_;
  // With manualFrames set, pictures come from deliverFrames, which lets a test decide when the
  // first packet goes out.
  SyntheticScreen screen_{[] {
    SyntheticScreenScript s;
    s.manualFrames = true;
    return s;
  }()};
  FfmpegCompression compression_{2};
  std::atomic<bool> stop_{false};
  std::string channelText_;
  std::string requestText_;
};

TEST_F(RunTest, FramesKeyRequestAndCaptureErrorEndTheRun) {
  auto result = run(R"({"width":320,"height":180,"frameRate":30})");
  ASSERT_TRUE(host_.accept());
  const auto hello = host_.readMessage();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, 1);
  EXPECT_EQ(hello->text(), "T0K");
  // The stream is made on the run's thread some time after the hello, so lastStream() may still be
  // null here.
  ASSERT_TRUE(eventually([this] {
    auto s = screen().lastStream();
    return s && s->capturing();
  }));
  auto stream = screen().lastStream();
  stream->deliverFrames(1);
  const auto config = host_.readPacket();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->kind, 2);
  EXPECT_EQ(config->sequence, 1u);
  // Kept for the whole run: a delta refers to earlier pictures, so every packet has to be decoded
  // in the order it arrives.
  FrameDecoder decoder(false, base64Decode(jsonMember(config->payloadText(), "description")));
  std::vector<uint32_t> numbers;
  const auto first = host_.readPacket();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 1);
  ASSERT_TRUE(decoder.decode(first->payload, numbers));

  ASSERT_TRUE(host_.send("key\n"));
  // Shows only that the bytes have left the host's queue, not that the line has been handled, so
  // several deltas may still come before the key frame.
  ASSERT_TRUE(host_.waitUntilReceived());
  // Served by the next frame or the loop's re-send, whichever comes first.
  bool sawKey = false;
  // Each pass delivers one frame and reads one packet. The loop's re-sends can add packets, so a
  // packet need not belong to the frame just delivered.
  for (int i = 0; i < 200 && !sawKey; ++i) {
    stream->deliverFrames(1);
    const auto p = host_.readPacket();
    ASSERT_TRUE(p);
    ASSERT_TRUE(decoder.decode(p->payload, numbers));
    sawKey = p->kind == 1;
  }
  EXPECT_TRUE(sawKey);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_NE(numbers[i], UINT32_MAX) << i;

  stream->failWithError("Display disconnected.");
  // Frame packets may still be queued ahead of the error, so other types are skipped until it
  // comes.
  for (;;) {
    const auto m = host_.readMessage();
    ASSERT_TRUE(m);
    if (m->type == 3) {
      EXPECT_EQ(m->text(), "Display disconnected.");
      break;
    }
  }
  EXPECT_TRUE(host_.waitForEnd());
  // A capture error after a good start still exits with 0; it is the failed starts below that exit
  // with 1.
  EXPECT_EQ(result.get(), 0);
}

TEST_F(RunTest, HostClosingEndsTheRunWithZero) {
  auto result = run("{}");
  ASSERT_TRUE(host_.accept());
  ASSERT_TRUE(host_.readMessage());
  // Closing the host's socket is the only end signal here: no capture error occurs and the test
  // leaves the stop flag alone.
  host_.closeClient();
  EXPECT_EQ(result.get(), 0);
}

TEST_F(RunTest, StartFailureSendsTheTextAndExitsWithOne) {
  // Set before the run starts, since the run's thread reads the script.
  screen().script().permissionGranted = false;
  auto result = run("{}");
  ASSERT_TRUE(host_.accept());
  // The hello comes first even when the start fails, because the error text needs an open channel.
  ASSERT_TRUE(host_.readMessage());
  const auto m = host_.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  EXPECT_EQ(m->text(), kScreenPermissionText);
  EXPECT_TRUE(host_.waitForEnd());
  EXPECT_EQ(result.get(), 1);
}

// A start that fails without a text of its own is reported with the fixed one.
TEST_F(RunTest, StartFailureWithoutATextSendsTheFixedOne) {
  screen().script().startError = "";
  auto result = run("{}");
  ASSERT_TRUE(host_.accept());
  ASSERT_TRUE(host_.readMessage());
  const auto m = host_.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  EXPECT_EQ(m->text(), "Could not start ScreenCaptureKit.");
  EXPECT_TRUE(host_.waitForEnd());
  EXPECT_EQ(result.get(), 1);
}

// A window request with a trailing comma is not read as "capture the whole display": the run
// reports the fault on the channel, captures nothing and exits with 1.
TEST_F(RunTest, UnreadableRequestFailsTheStartWithoutCapturing) {
  auto result = run(R"({"kind":"window","sourceId":"window:101",})");
  ASSERT_TRUE(host_.accept());
  const auto hello = host_.readMessage();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, 1);
  const auto m = host_.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  // Counted from 0, the last comma is at 40 and the closing brace at 41, where a member name was
  // expected.
  EXPECT_EQ(m->text(),
            "The capture request is not valid JSON: missing a name for object member at offset "
            "41.");
  EXPECT_TRUE(host_.waitForEnd()) << "nothing follows the error";
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(screen().lastStream(), nullptr) << "no capture stream was made";
}

TEST_F(RunTest, StopFlagEndsTheLoop) {
  auto result = run("{}");
  ASSERT_TRUE(host_.accept());
  ASSERT_TRUE(host_.readMessage());
  // Waiting until capture runs makes sure that the flag ends the main loop and not the start.
  ASSERT_TRUE(eventually([this] {
    auto s = screen().lastStream();
    return s && s->capturing();
  }));
  stop_.store(true);
  // Waits for the run's thread to finish, so the stream checked below has its final state.
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(host_.waitForEnd());
  EXPECT_FALSE(screen().lastStream()->capturing());
}

}  // namespace
}  // namespace tarnel
