// Device streams on the PipeWire layer: a tone from the engine heard on a null sink's monitor,
// a virtual source's audio arriving in the engine, a node that goes away killing the stream and
// its return reopening it, and a process callback that allocates nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/host_pipewire/support/pipewire_port.h"
#include "tests/host_pipewire/support/pipewire_server.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio::test {
namespace {

// Plays and captures through real streams on a private PipeWire server, and checks the sound, the
// stream's life and its callback. Each test creates its nodes, waits until the port lists them,
// opens a stream with a source or sink of its own, and waits for evidence from the data thread,
// such as a callback count. Sound is judged on the longest stretch without a jump, since a busy
// machine may drop a cycle. The sources and sinks are declared before the streams that use them
// and so outlive them.
constexpr int kRate = 48000;
// Both tones move less than 0.035 between samples; a gap or a repeated cycle jumps further.
constexpr double kMaxStep = 0.05;

class PipeWireDeviceStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(server.start()); }

  long fileSize(std::string const& file) const {
    struct stat st {};
    // A file that does not exist yet counts as empty, so a polling caller just tries again.
    return ::stat(file.c_str(), &st) == 0 ? long(st.st_size) : 0;
  }

  PipeWireServer server;
};

TEST_F(PipeWireDeviceStream, EngineToneArrivesOnTheSinkMonitorWithItsFrequencyLevelAndNoGaps) {
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_out", "Out"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] { return p.find("coreaudio:tarnel_out").has_value(); }));
  ToneSource tone(1000.0, 0.25);
  OpenResult opened = p.port.openOutput("coreaudio:tarnel_out", false, 256, tone);
  ASSERT_EQ(opened.code, 0) << opened.message;
  StreamFormat const f = opened.stream->format();
  EXPECT_EQ(f.sampleRate, kRate);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.bufferFrames, 256);
  // More than ten callbacks show that the stream is running before the recorder is started.
  ASSERT_TRUE(waitFor([&] { return tone.calls.load() > 10; }));

  // Record until the monitor holds one clean second of the tone (or the deadline passes).
  std::string const file = server.dir() + "/monitor.wav";
  PipeWireServer::Cat recorder = server.recordMonitor("tarnel_out", file);
  std::vector<float> clean;
  waitFor([&] {
    // A stereo frame of 32-bit floats takes 8 bytes, so this is 384000 bytes, about one second.
    // Parsing a shorter file could not give a full clean second.
    if (fileSize(file) < kRate * 8) return false;
    int channels = 0;
    std::vector<float> const samples = readFloatWav(file, &channels);
    if (channels != 2) return false;
    // A 1000 Hz tone at 0.25 moves at most about 0.25 * 2 * pi * 1000 / 48000 = 0.033 per sample,
    // below the 0.05 limit, so the tone itself never splits a stretch.
    clean = longestCleanStretch(samples, channels, kMaxStep);
    return clean.size() >= std::size_t(2 * kRate);
  });
  recorder.stop();
  EXPECT_TRUE(opened.stream->alive());
  opened.stream.reset();

  // The result of the wait above is not checked there, so a timeout ends here, after the recorder
  // and the stream have been stopped. The size counts samples of both channels: 96000 is one
  // second.
  ASSERT_GE(clean.size(), std::size_t(2 * kRate)) << "no clean second of the tone";
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    ToneFeatures const t = measureTone(clean, 2, c, kRate);
    EXPECT_NEAR(t.frequency, 1000.0, 5.0);
    // A sine's rms is its amplitude divided by the square root of two, here about 0.177. Measuring
    // each channel apart catches a silent or wrongly scaled side.
    EXPECT_NEAR(t.rms, 0.25 / std::sqrt(2.0), 0.01);
  }
}

TEST_F(PipeWireDeviceStream, AVirtualSourceFeedsTheEngine) {
  ASSERT_NO_FATAL_FAILURE(server.createVirtualSource("tarnel_in", "In"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] { return p.find("coreaudio:tarnel_in").has_value(); }));
  CaptureSink sink;
  OpenResult opened = p.port.openInput("coreaudio:tarnel_in", false, 256, sink);
  ASSERT_EQ(opened.code, 0) << opened.message;
  EXPECT_EQ(opened.stream->format().channels, 2);

  std::string const file = server.dir() + "/tone.wav";
  // Sixty seconds leave plenty of tone for linking the ports and for finding a clean second.
  writeToneWav(file, 440.0, 0.5, 60.0);
  PipeWireServer::Cat player = server.play("0", file);
  // pw-cat's node is not linked anywhere: link its ports to the source's inputs by hand.
  ASSERT_TRUE(waitFor([&] {
    // The player's ports appear some time after it starts, so linking is tried once the listing
    // shows its left output.
    std::string out;
    server.run("pw-link -o", &out);
    if (out.find("pw-cat:output_FL") == std::string::npos) return false;
    server.run("pw-link pw-cat:output_FL tarnel_in:input_FL 2>/dev/null");
    server.run("pw-link pw-cat:output_FR tarnel_in:input_FR 2>/dev/null");
    return true;
  }));
  std::vector<float> clean;
  waitFor([&] {
    // The stream is still writing while this runs. The count is loaded first, with acquire order,
    // and only the samples below it are copied.
    std::size_t const n = sink.written.load(std::memory_order_acquire);
    std::vector<float> const got(sink.samples.begin(), sink.samples.begin() + std::ptrdiff_t(n));
    clean = longestCleanStretch(got, 2, kMaxStep);
    // A full sink also ends the wait: nothing more can arrive that would lengthen the clean
    // stretch.
    return clean.size() >= std::size_t(2 * kRate) || n == CaptureSink::kSamples;
  });
  opened.stream.reset();
  player.stop();

  ASSERT_GE(clean.size(), std::size_t(2 * kRate)) << "no clean second of the tone";
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    ToneFeatures const t = measureTone(clean, 2, c, kRate);
    EXPECT_NEAR(t.frequency, 440.0, 3.0);
    EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST_F(PipeWireDeviceStream, ANodeThatGoesAwayKillsTheStreamAndItsReturnReopensIt) {
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_out", "Out"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] { return p.find("coreaudio:tarnel_out").has_value(); }));
  ToneSource first;
  OpenResult opened = p.port.openOutput("coreaudio:tarnel_out", false, 256, first);
  ASSERT_EQ(opened.code, 0) << opened.message;
  // The stream must be running before its node is destroyed, otherwise its death would prove
  // little.
  ASSERT_TRUE(waitFor([&] { return first.calls.load() > 5; }));
  EXPECT_TRUE(opened.stream->alive());

  ASSERT_NO_FATAL_FAILURE(server.destroyNode("tarnel_out"));
  ASSERT_TRUE(waitFor([&] { return !opened.stream->alive(); }));
  ToneSource second;
  // Opening by the same key while the node is gone must fail cleanly. The source given here is
  // used again below, and its callback count is still expected to start from this failed attempt's
  // zero.
  OpenResult const gone = p.port.openOutput("coreaudio:tarnel_out", false, 256, second);
  EXPECT_EQ(gone.code, OpenCode::notThere);
  EXPECT_EQ(gone.message, "The device is not connected.");
  opened.stream.reset();

  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_out", "Out"));
  ASSERT_TRUE(waitFor([&] {
    // The new node has the old name and so the old key. Waiting for its two outputs makes sure the
    // device is usable again and not merely listed.
    auto d = p.find("coreaudio:tarnel_out");
    return d && d->outputs == 2;
  }));
  // Recovery takes a new open; the test does not expect the dead stream to come back to life.
  OpenResult again = p.port.openOutput("coreaudio:tarnel_out", false, 256, second);
  ASSERT_EQ(again.code, 0) << again.message;
  ASSERT_TRUE(waitFor([&] { return second.calls.load() > 5; }));
  EXPECT_TRUE(again.stream->alive());
}

TEST_F(PipeWireDeviceStream, TheDefaultOutputStreamDiesWhenTheDefaultMoves) {
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_a", "A"));
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_b", "B"));
  ASSERT_NO_FATAL_FAILURE(server.setDefault("default.configured.audio.sink", "tarnel_a"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] {
    auto a = p.find("coreaudio:tarnel_a");
    // Both sinks must be known first: the stream has to start on the first, and the default needs
    // the second to move to.
    return a && a->isDefaultOutput && p.find("coreaudio:tarnel_b");
  }));
  ToneSource tone;
  OpenResult opened = p.port.openOutput("default-output", false, 256, tone);
  ASSERT_EQ(opened.code, 0) << opened.message;
  ASSERT_TRUE(waitFor([&] { return tone.calls.load() > 5; }));
  ASSERT_NO_FATAL_FAILURE(server.setDefault("default.configured.audio.sink", "tarnel_b"));
  // The first sink still exists at this point, so the stream ends because the default moved and
  // not because its device vanished. An owner that wants to follow the default has to open it
  // again.
  bool const died = waitFor([&] { return !opened.stream->alive(); });
  std::string metadata;
  // The server's metadata is fetched only on failure, to show in the message which default it
  // really had.
  if (!died) server.run("pw-metadata 0 2>&1", &metadata);
  EXPECT_TRUE(died) << metadata;
}

// Counts the allocations of the data thread from its 20th cycle to its 220th.
struct CountingSource : OutputSource {
  std::atomic<int> calls{0};
  // All bits set means not finished. Zero cannot be the marker, because it is the result the test
  // hopes for.
  std::atomic<std::uint64_t> counted{~std::uint64_t(0)};
  // This needs no atomic: only the callback uses it.
  std::uint64_t start = 0;
  void onOutput(float* data, int channels, int frames, double) noexcept override {
    // fetch_add returns the old value, so adding one numbers the cycles from 1.
    int const n = calls.fetch_add(1) + 1;
    if (n == 20) {
      // Counting is switched on before the baseline is read, and the difference is stored before
      // it is switched off, so the 200 cycles between are measured in full. The first 19 cycles
      // are left out, which keeps start-up work from counting.
      countThisThread(true);
      start = threadAllocationCount();
    } else if (n == 220) {
      counted.store(threadAllocationCount() - start);
      countThisThread(false);
    }
    // The buffer is filled with silence in every cycle, counted or not: two channels of 256 frames
    // are 512 samples.
    std::fill(data, data + std::ptrdiff_t(channels) * frames, 0.0f);
  }
};

TEST_F(PipeWireDeviceStream, TheProcessCallbackNeitherAllocatesNorFrees) {
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_out", "Out"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] { return p.find("coreaudio:tarnel_out").has_value(); }));
  CountingSource source;
  OpenResult opened = p.port.openOutput("coreaudio:tarnel_out", false, 256, source);
  ASSERT_EQ(opened.code, 0) << opened.message;
  // At 256 frames and 48000 Hz a cycle lasts about 5.3 ms, so cycle 220 comes after roughly 1.2
  // seconds.
  ASSERT_TRUE(waitFor([&] { return source.counted.load() != ~std::uint64_t(0); }));
  EXPECT_EQ(source.counted.load(), 0u);
}

}  // namespace
}  // namespace tarnel::audio::test
