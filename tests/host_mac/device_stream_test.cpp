// Device streams: the open failures in order, buffer sizes, latency, the I/O layouts, time
// stamps, dead detection, teardown, and no allocation in the I/O procedure.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/host/mac/core_audio_stream.h"
#include "tests/host_mac/mac_test_support.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using platform::kScopeGlobal;
using platform::kScopeInput;
using platform::kScopeOutput;
using test::Cycle;
using test::device;
using test::hostTime;
using test::ObjectId;
using test::PatternSource;
using test::RecordingSink;
using test::SimAudioHardware;
using test::SimPort;

// What the simulation holds besides the port's three system listeners.
void expectNothingHeld(SimPort& sim) {
  // The port keeps its own listeners for as long as it lives, so the baseline is three and not
  // zero. Call this only while the port exists and no stream is open on it, since an open stream
  // adds listeners, an I/O procedure and a started device to these counts.
  EXPECT_EQ(sim.hw.listenerCount(), 3);
  EXPECT_EQ(sim.hw.ioProcCount(), 0);
  EXPECT_EQ(sim.hw.startedCount(), 0);
}

// The stream keeps calling the sink until it is destroyed, so callers declare the sink before the
// OpenResult. Locals are destroyed in reverse order, which ends the stream first. The same holds
// for the source in openOut.
OpenResult openIn(SimPort& sim, std::string const& key, RecordingSink& sink, int frames = 256) {
  return sim.port->openInput(key, false, frames, sink);
}
OpenResult openOut(SimPort& sim, std::string const& key, PatternSource& source, int frames = 256) {
  return sim.port->openOutput(key, false, frames, source);
}

// One way for an open to fail. `arrange` runs after the device exists and has been made the
// default in both directions, and before the open, so it can undo part of that setup. `input`
// picks openIn or openOut.
struct FailureRow {
  char const* what;
  bool input;
  std::string key;
  std::function<void(SimPort&, ObjectId)> arrange;
  // Several messages share a code: 1 covers a missing device, an unreadable or zero rate and
  // missing channels, 4 an unsuitable format, 3 a device held elsewhere, and 5 a refused procedure
  // or a failed start. The message is therefore compared as well.
  std::int32_t code;
  std::string message;
};

// The rows start from a device that would open, with two channels each way, and each spoils one
// thing, so the expected code and message can be traced to that single cause.
TEST(DeviceStreamTest, OpenFailuresInOrder) {
  using Op = SimAudioHardware::Op;
  using Call = SimAudioHardware::Call;
  auto nothing = [](SimPort&, ObjectId) {};
  // Builds an `arrange` step that starts from a valid two-channel float format, applies one change
  // and stores the resulting bytes as the virtual format of the first input stream. Only the
  // changed field can then cause the rejection. `change` is captured by value because the returned
  // function outlives this call.
  auto breakFormat = [](std::function<void(platform::StreamDescription&)> change) {
    return [change](SimPort& sim, ObjectId dev) {
      ObjectId const s = sim.hw.streamsOf(dev, kScopeInput).at(0);
      platform::StreamDescription d = SimAudioHardware::floatFormat(2);
      change(d);
      auto const* p = reinterpret_cast<std::uint8_t const*>(&d);
      sim.hw.setRawProperty(s, {platform::kVirtualFormat}, {p, p + sizeof d});
    };
  };
  std::vector<FailureRow> const rows = {
      {"unknown uid", true, "coreaudio:other", nothing, 1, "The device is not connected."},
      {"key without prefix", true, "dev", nothing, 1, "The device is not connected."},
      {"default-output for an input", true, "default-output", nothing, 1,
       "The device is not connected."},
      {"default-input for an output", false, "default-input", nothing, 1,
       "The device is not connected."},
      {"no default device", true, "default-input",
       [](SimPort& sim, ObjectId) { sim.hw.setDefaultInput(0); }, 1,
       "The device is not connected."},
      {"rate unreadable", true, "coreaudio:dev",
       [](SimPort& sim, ObjectId dev) {
         sim.hw.failProperty(dev, platform::kNominalRate, kScopeGlobal, Op::Get,
                             platform::kStatusBadDevice);
       },
       1, "The device does not say its sample rate."},
      {"rate zero, following the default", true, "default-input",
       [](SimPort& sim, ObjectId dev) { sim.hw.setNominalRate(dev, 0); }, 1,
       "The device does not say its sample rate."},
      {"no inputs", true, "coreaudio:dev",
       [](SimPort& sim, ObjectId dev) {
         // Here the property is gone altogether, while the output row below keeps it and makes the
         // size query fail. Both must be reported as a device without channels in that direction.
         sim.hw.eraseProperty(dev, {platform::kStreamConfiguration, kScopeInput});
       },
       1, "The device has no inputs."},
      {"no outputs", false, "default-output",
       [](SimPort& sim, ObjectId dev) {
         sim.hw.failProperty(dev, platform::kStreamConfiguration, kScopeOutput, Op::Size,
                             platform::kStatusUnspecified);
       },
       1, "The device has no outputs."},
      {"16-bit", true, "coreaudio:dev",
       breakFormat([](platform::StreamDescription& d) { d.bitsPerChannel = 16; }), 4,
       "The device does not offer 32-bit float audio."},
      {"integer samples", true, "coreaudio:dev",
       breakFormat([](platform::StreamDescription& d) { d.formatFlags = 0; }), 4,
       "The device does not offer 32-bit float audio."},
      {"not linear PCM", true, "coreaudio:dev",
       breakFormat([](platform::StreamDescription& d) { d.formatId = platform::fourCC("aac "); }),
       4, "The device does not offer 32-bit float audio."},
      {"format unreadable", true, "default-input",
       [](SimPort& sim, ObjectId dev) {
         // A format that cannot be read is treated like an unsuitable one and gets the same code
         // and message as the three rows above.
         sim.hw.failProperty(sim.hw.streamsOf(dev, kScopeInput).at(0), platform::kVirtualFormat,
                             kScopeGlobal, Op::Get, platform::kStatusUnspecified);
       },
       4, "The device does not offer 32-bit float audio."},
      {"procedure refused", true, "coreaudio:dev",
       [](SimPort& sim, ObjectId dev) {
         // The number in the expected message is the status injected here, printed in decimal.
         sim.hw.failCall(Call::CreateIOProc, dev, platform::kStatusUnspecified);
       },
       5, "The device refused a stream (2003329396)."},
      {"held: illegal operation", false, "coreaudio:dev",
       [](SimPort& sim, ObjectId dev) {
         // Illegal operation and permissions are both reported as a device held by another
         // program, without a number. The -50 in the last row is not, so it gives code 5 and shows
         // its status.
         sim.hw.failCall(Call::Start, dev, platform::kStatusIllegalOperation);
       },
       3, "Another program holds the device."},
      {"held: permissions", true, "default-input",
       [](SimPort& sim, ObjectId dev) {
         sim.hw.failCall(Call::Start, dev, platform::kStatusPermissions);
       },
       3, "Another program holds the device."},
      {"start failed", true, "coreaudio:dev",
       [](SimPort& sim, ObjectId dev) { sim.hw.failCall(Call::Start, dev, -50); }, 5,
       "The device did not start (-50)."},
  };
  for (FailureRow const& row : rows) {
    SCOPED_TRACE(row.what);
    // A new simulation for each row keeps injected failures from leaking into the next one.
    SimPort sim;
    ObjectId const dev = sim.hw.addDevice(device("dev", 2, 2));
    sim.hw.setDefaultInput(dev);
    sim.hw.setDefaultOutput(dev);
    row.arrange(sim, dev);
    RecordingSink sink;
    PatternSource source;
    OpenResult r = row.input ? openIn(sim, row.key, sink) : openOut(sim, row.key, source);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(r.stream, nullptr);
    // This matters most for the start failures: by then the I/O procedure has been created, so the
    // failed open has to take it back along with its listeners.
    expectNothingHeld(sim);
  }
}

// Every condition fails at once; mending them one by one walks the table in its order.
TEST(DeviceStreamTest, FailuresAreTestedInTableOrder) {
  using Op = SimAudioHardware::Op;
  using Call = SimAudioHardware::Call;
  // One simulation serves the whole test, so repairs add up from step to step. The injected
  // statuses differ from each other, which lets a message that carries a number show which call it
  // came from.
  SimPort sim;
  ObjectId const dev = sim.hw.addDevice(device("dev", 2, 0));
  ObjectId const stream = sim.hw.streamsOf(dev, kScopeInput).at(0);
  sim.hw.failProperty(dev, platform::kNominalRate, kScopeGlobal, Op::Get, -1);
  sim.hw.failProperty(dev, platform::kStreamConfiguration, kScopeInput, Op::Get, -2);
  sim.hw.failProperty(stream, platform::kVirtualFormat, kScopeGlobal, Op::Get, -3);
  sim.hw.failCall(Call::CreateIOProc, dev, -4);
  sim.hw.failCall(Call::Start, dev, platform::kStatusPermissions);

  // `mend` removes one obstacle just before an open. The code and message then name the next
  // obstacle, while the later ones are still in place.
  struct Step {
    std::function<void()> mend;
    std::int32_t code;
    std::string message;
  };
  // The first two steps repair nothing: step 0 fails on its unknown uid, and step 1 uses the real
  // key and so reaches the rate. Near the end, the start failure is first given another status,
  // moving the result from code 3 to code 5, and only then cleared so that the open succeeds.
  std::vector<Step> const steps = {
      {[] {}, 1, "The device is not connected."},
      {[] {}, 1, "The device does not say its sample rate."},
      {[&] { sim.hw.clearFailure(dev, platform::kNominalRate, kScopeGlobal, Op::Get); }, 1,
       "The device has no inputs."},
      {[&] { sim.hw.clearFailure(dev, platform::kStreamConfiguration, kScopeInput, Op::Get); }, 4,
       "The device does not offer 32-bit float audio."},
      {[&] { sim.hw.clearFailure(stream, platform::kVirtualFormat, kScopeGlobal, Op::Get); }, 5,
       "The device refused a stream (-4)."},
      {[&] { sim.hw.clearFailure(Call::CreateIOProc, dev); }, 3,
       "Another program holds the device."},
      {[&] { sim.hw.failCall(Call::Start, dev, 1852797030); }, 5,
       "The device did not start (1852797030)."},
      {[&] { sim.hw.clearFailure(Call::Start, dev); }, 0, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].mend();
    RecordingSink sink;
    OpenResult r = openIn(sim, i == 0 ? "coreaudio:other" : "coreaudio:dev", sink);
    EXPECT_EQ(r.code, steps[i].code);
    EXPECT_EQ(r.message, steps[i].message);
    // The last step succeeds and its stream is still open here, so the check applies to failed
    // opens only.
    if (r.code != 0) expectNothingHeld(sim);
  }
}

TEST(DeviceStreamTest, OpensAndFormatsTheStream) {
  SimPort sim;
  // The fractional rate separates two uses of it: the format reports the rounded 44100, while the
  // latency is computed from 44100.4.
  SimAudioHardware::DeviceSpec spec = device("dev", 0, 2, 44100.4);
  // Device latency, stream latency and safety offset add up to 100 + 28 + 16 = 144 frames, about
  // 3.265 ms at this rate.
  spec.output.latency = 100;
  spec.output.streams[0].latency = 28;
  spec.output.safetyOffset = 16;
  ObjectId const dev = sim.hw.addDevice(spec);
  PatternSource source;
  OpenResult r = sim.port->openOutput("coreaudio:dev", true, 256, source);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_NE(r.stream, nullptr);
  EXPECT_EQ(r.message, "");
  StreamFormat const f = r.stream->format();
  EXPECT_EQ(f.sampleRate, 44100);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.bufferFrames, 256);
  EXPECT_DOUBLE_EQ(f.latencyMs, 144 * 1000.0 / 44100.4);  // the rate as read, not rounded
  EXPECT_FALSE(f.exclusive);  // asked for, but streams are always shared here
  EXPECT_EQ(f.label, "");
  EXPECT_EQ(f.detail, "");
  EXPECT_TRUE(r.stream->alive());
  EXPECT_EQ(sim.hw.startedCount(), 1);
  // Three listeners belong to the port and three to the stream. A stream that follows the default
  // device holds one more, as the teardown test shows.
  EXPECT_EQ(sim.hw.listenerCount(), 3 + 3);
  (void)dev;
}

TEST(DeviceStreamTest, BufferSizeFollowsTheDeviceRange) {
  // `written` is the size the stream sets on the device, and `runs` is the size its format reports
  // afterwards. They are kept apart because the second is read back from the device when that read
  // works.
  struct Case {
    std::optional<platform::ValueRange> range;
    int asked;
    std::uint32_t written;
    std::int32_t runs;
    bool readBackFails;
  };
  // With a range, the request is clamped to it: 1024 becomes 512 and 8 becomes 32. A bound of 32.9
  // also gives 32, not 33. Without a range, 8 is raised to 16, while 256 passes unchanged.
  Case const cases[] = {
      {platform::ValueRange{32, 512}, 1024, 512, 512, false},
      {platform::ValueRange{32, 512}, 8, 32, 32, false},
      {platform::ValueRange{32.9, 512.9}, 8, 32, 32, false},  // bounds truncated
      {std::nullopt, 8, 16, 16, false},
      {std::nullopt, 256, 256, 256, false},
      {std::nullopt, 300, 300, 300, true},  // read back fails: the wanted size
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.asked);
    SimPort sim;
    SimAudioHardware::DeviceSpec spec = device("dev", 2, 0);
    spec.bufferSizeRange = c.range;
    // The starting size matches none of the expected ones, so a size that was never written, or a
    // stale one reported after the failed read, would show up.
    spec.bufferSize = 777;
    ObjectId const dev = sim.hw.addDevice(spec);
    if (c.readBackFails) {
      sim.hw.failProperty(dev, platform::kBufferSize, kScopeGlobal, SimAudioHardware::Op::Get,
                          platform::kStatusUnspecified);
    }
    RecordingSink sink;
    OpenResult r = openIn(sim, "coreaudio:dev", sink, c.asked);
    ASSERT_EQ(r.code, 0) << r.message;
    // The simulation hands back the property as raw bytes, so the value is copied out with memcpy.
    // The check before it guards against a write that never happened.
    auto written = sim.hw.written(dev, {platform::kBufferSize});
    ASSERT_TRUE(written.has_value());
    std::uint32_t value = 0;
    std::memcpy(&value, written->data(), sizeof value);
    EXPECT_EQ(value, c.written);
    EXPECT_EQ(r.stream->format().bufferFrames, c.runs);
  }
}

TEST(DeviceStreamTest, LatencyAndTimeStamps) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("dev", 2, 2);
  for (SimAudioHardware::Side* side : {&spec.input, &spec.output}) {
    side->latency = 100;
    side->streams[0].latency = 28;
    side->safetyOffset = 16;
  }
  ObjectId const dev = sim.hw.addDevice(spec);
  RecordingSink sink;
  PatternSource source;
  OpenResult in = openIn(sim, "coreaudio:dev", sink);
  OpenResult out = openOut(sim, "coreaudio:dev", source);
  ASSERT_EQ(in.code, 0);
  ASSERT_EQ(out.code, 0);
  // Reported latency includes the safety offset: 144 frames at 48000 Hz are exactly 3 ms.
  EXPECT_DOUBLE_EQ(in.stream->format().latencyMs, 3.0);
  // The time stamps leave the safety offset out: only device and stream latency count, 100 + 28 =
  // 128 frames. Input time moves back by this amount, because the sound arrived earlier, and
  // output time moves forward, because it will be heard later.
  double const shift = 128 * 1000.0 / 48000;  // 2.666… ms

  Cycle input({2}, {256});
  Cycle output({2}, {256});
  // The stamp lies ahead of the current time, so a stream that used the clock instead of the stamp
  // would give a different result.
  std::uint64_t const host = sim.timebase.now() + 7'000'000;
  platform::TimeStamp const stamp = hostTime(host);
  sim.hw.runCycle(dev, input.list(), &stamp, output.list(), &stamp);
  EXPECT_DOUBLE_EQ(sink.timeMs, sim.clock.fromHostTime(host) - shift);
  EXPECT_DOUBLE_EQ(source.timeMs, sim.clock.fromHostTime(host) + shift);

  // Without a valid host time, the current host time.
  platform::TimeStamp const noHost{0, host, platform::kTimeSampleValid};
  // The stamp still carries the `host` value but flags only its sample time as valid. The stream
  // has to go by the flag: using the field anyway would give the earlier result. The manual clock
  // has not moved, so nowMs() below is the time the cycle saw.
  sim.hw.runCycle(dev, input.list(), &noHost, output.list(), &noHost);
  EXPECT_DOUBLE_EQ(sink.timeMs, sim.clock.nowMs() - shift);
  EXPECT_DOUBLE_EQ(source.timeMs, sim.clock.nowMs() + shift);
}

TEST(DeviceStreamTest, InterleavedBufferIsHandedOverInPlace) {
  SimPort sim;
  ObjectId const dev = sim.hw.addDevice(device("dev", 2, 2));
  RecordingSink sink;
  PatternSource source;
  OpenResult in = openIn(sim, "coreaudio:dev", sink);
  OpenResult out = openOut(sim, "coreaudio:dev", source);
  // One buffer with two channels is already interleaved the way sinks and sources expect. Its 64
  // frames are fewer than the 256 asked for at open, so the block length must come from the
  // buffer.
  Cycle input({2}, {64});
  Cycle output({2}, {64});
  platform::TimeStamp const t = hostTime(sim.timebase.now());
  sim.hw.runCycle(dev, input.list(), &t, output.list(), &t);
  // Equal addresses show that the block was passed on without a copy.
  EXPECT_EQ(sink.pointer, input.data(0).data());
  EXPECT_EQ(sink.frames, 64);
  EXPECT_EQ(source.pointer, output.data(0).data());
  // The source writes 1000 * frame + channel + 1. Frame 10, second channel, is at index 21 and
  // holds 10002.
  EXPECT_EQ(output.data(0)[2 * 10 + 1], 1000 * 10 + 2);
}

TEST(DeviceStreamTest, SeparateBuffersInterleaveThroughScratch) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("dev", 0, 0);
  spec.input.buffers = {1, 1};
  spec.output.buffers = {1, 1};
  ObjectId const dev = sim.hw.addDevice(spec);
  RecordingSink sink;
  PatternSource source;
  OpenResult in = openIn(sim, "coreaudio:dev", sink);
  OpenResult out = openOut(sim, "coreaudio:dev", source);
  // The channel count is the sum over the buffers, here 1 + 1.
  ASSERT_EQ(in.stream->format().channels, 2);

  Cycle input({1, 1}, {32, 32});
  // The two ranges do not overlap, so swapped channels would be seen. Frame 5 holds 5 and 105,
  // which must arrive as samples 10 and 11. On the way out, the same frame puts 5001 in the first
  // buffer and 5002 in the second.
  for (int j = 0; j < 32; ++j) {
    input.data(0)[j] = float(j);
    input.data(1)[j] = float(100 + j);
  }
  Cycle output({1, 1}, {32, 32});
  platform::TimeStamp const t = hostTime(sim.timebase.now());
  sim.hw.runCycle(dev, input.list(), &t, output.list(), &t);
  ASSERT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.channels, 2);
  EXPECT_EQ(sink.frames, 32);
  for (int j = 0; j < 32; ++j) {
    EXPECT_EQ(sink.samples[2 * j], float(j));
    EXPECT_EQ(sink.samples[2 * j + 1], float(100 + j));
    EXPECT_EQ(output.data(0)[j], float(1000 * j + 1));  // left in the first buffer
    EXPECT_EQ(output.data(1)[j], float(1000 * j + 2));  // right in the second
  }
}

TEST(DeviceStreamTest, OddLayouts) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("dev", 0, 0);
  // Stream channel 0 lies in the first buffer and channels 1 and 2 in the second. The cycles below
  // depart from this layout in different ways, while the stream keeps the three channels it was
  // opened with.
  spec.input.buffers = {1, 2};
  spec.output.buffers = {1, 2};
  ObjectId const dev = sim.hw.addDevice(spec);
  RecordingSink sink;
  PatternSource source;
  OpenResult in = openIn(sim, "coreaudio:dev", sink);
  OpenResult out = openOut(sim, "coreaudio:dev", source);
  ASSERT_EQ(in.stream->format().channels, 3);
  platform::TimeStamp const t = hostTime(sim.timebase.now());

  // A buffer without data supplies zeros; on output it is skipped but still counts channels.
  {
    // A negative count makes a buffer that declares that many channels but has no data.
    Cycle input({1, -2}, {16, 16});
    std::fill(input.data(0).begin(), input.data(0).end(), 5.0f);
    Cycle output({-1, 2}, {16, 16});
    sim.hw.runCycle(dev, input.list(), &t, output.list(), &t);
    EXPECT_EQ(sink.samples[0], 5.0f);
    EXPECT_EQ(sink.samples[1], 0.0f);
    EXPECT_EQ(sink.samples[2], 0.0f);
    // Frame 0 of the source is 1, 2, 3. The missing first buffer uses up the 1, so the second
    // starts at 2. If it were skipped without counting its channel, 1 would land here.
    EXPECT_EQ(output.data(1)[0], 2.0f);  // channels 1 and 2 of frame 0
    EXPECT_EQ(output.data(1)[1], 3.0f);
  }
  // More buffer channels than the stream has: the extra ones read nothing and play silence.
  {
    // Four buffer channels face three stream channels. The first buffer supplies channels 0 and 1,
    // the second supplies channel 2, and its other channel has no counterpart.
    Cycle input({2, 2}, {16, 16});
    std::fill(input.data(1).begin(), input.data(1).end(), 7.0f);
    Cycle output({2, 2}, {16, 16});
    sim.hw.runCycle(dev, input.list(), &t, output.list(), &t);
    EXPECT_EQ(sink.channels, 3);
    EXPECT_EQ(sink.samples[2], 7.0f);
    EXPECT_EQ(output.data(1)[0], 3.0f);
    // The surplus channel is written with zero, so whatever the buffer held before is not played.
    EXPECT_EQ(output.data(1)[1], 0.0f);
  }
  // A later buffer shorter than the first: nothing is read or written past its end.
  {
    Cycle input({1, 2}, {16, 4});
    std::fill(input.data(1).begin(), input.data(1).end(), 9.0f);
    Cycle output({1, 2}, {16, 4});
    sim.hw.runCycle(dev, input.list(), &t, output.list(), &t);
    // The block keeps the 16 frames of the first buffer, and the shorter buffer is padded with
    // zeros from its fifth frame on.
    EXPECT_EQ(sink.frames, 16);
    EXPECT_EQ(sink.samples[3 * 3 + 1], 9.0f);  // frame 3 is held
    EXPECT_EQ(sink.samples[3 * 4 + 1], 0.0f);  // frame 4 is not
    // Index 6 is the first channel of frame 3, the last frame that fits. It is stream channel 1,
    // so the value is 3002.
    EXPECT_EQ(output.data(1)[2 * 3], float(1000 * 3 + 2));
  }
}

TEST(DeviceStreamTest, HugeChannelCountsInACycleNeitherOverflowNorOverrun) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("dev", 0, 0);
  spec.input.buffers = {1, 1};
  spec.output.buffers = {1, 1};
  ObjectId const dev = sim.hw.addDevice(spec);
  RecordingSink sink;
  PatternSource source;
  OpenResult in = openIn(sim, "coreaudio:dev", sink);
  OpenResult out = openOut(sim, "coreaudio:dev", source);
  platform::TimeStamp const t = hostTime(sim.timebase.now());
  float small[16] = {};
  // 2^30 channels: four bytes per sample would wrap a 32-bit frame size to zero.
  Cycle first({1, 1}, {16, 16});
  // The 64 bytes of `small` are far less than one frame of 2^30 channels, so the block has no
  // frames and neither callback runs. A frame size that wrapped to zero would end up as a divisor.
  first.list()->buffers[0] = {0x40000000u, sizeof small, small};
  sim.hw.runCycle(dev, first.list(), &t, first.list(), &t);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_EQ(source.calls, 0);
  // A later buffer claiming nearly 2^32 channels holds no whole frame: it supplies zeros and
  // is not written.
  Cycle later({1, 1}, {16, 16});
  std::fill(later.data(0).begin(), later.data(0).end(), 4.0f);
  later.list()->buffers[1] = {0xFFFFFFFFu, sizeof small, small};
  // This value is a marker for both directions: if the input read the buffer, 8 would appear in
  // the second channel, and if the output wrote to it, the last check would no longer find 8.
  small[0] = 8.0f;
  // The same list serves as input and output. The sink must still see the 4 that the first buffer
  // held before the source's data went into it.
  sim.hw.runCycle(dev, later.list(), &t, later.list(), &t);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.samples[0], 4.0f);
  EXPECT_EQ(sink.samples[1], 0.0f);
  EXPECT_EQ(small[0], 8.0f);
}

TEST(DeviceStreamTest, BlocksBeyondCapacityAndEmptyCycles) {
  SimPort sim;
  ObjectId const dev = sim.hw.addDevice(device("dev", 2, 2));
  RecordingSink sink;
  PatternSource source;
  OpenResult in = openIn(sim, "coreaudio:dev", sink, 512);
  OpenResult out = openOut(sim, "coreaudio:dev", source, 512);
  platform::TimeStamp const t = hostTime(sim.timebase.now());

  // Together with the 4096-frame cycle below, this brackets the largest accepted block: 4096
  // frames pass although only 512 were asked for, and 5000 do not. A device may thus deliver more
  // than the requested size without losing the block.
  Cycle bigIn({2}, {5000});
  Cycle bigOut({2}, {5000});
  sim.hw.runCycle(dev, bigIn.list(), &t, bigOut.list(), &t);
  EXPECT_EQ(sink.calls, 0);  // dropped
  EXPECT_EQ(source.calls, 0);
  // The source was not called, so the stream has to clear the buffer itself; otherwise old
  // contents would be played.
  EXPECT_TRUE(std::all_of(bigOut.data(0).begin(), bigOut.data(0).end(),
                          [](float v) { return v == 0.0f; }));  // silenced

  Cycle fits({2}, {4096});
  Cycle fitsOut({2}, {4096});
  sim.hw.runCycle(dev, fits.list(), &t, fitsOut.list(), &t);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(source.calls, 1);

  // Nothing to deliver: no call, and the output is left as it is.
  Cycle noChannels({0}, {16});
  Cycle tiny({2}, {0});
  // These three cycles have no channels, no frames and no buffer list at all. The counters must
  // stay at 1 from the cycle before.
  sim.hw.runCycle(dev, noChannels.list(), &t, noChannels.list(), &t);
  sim.hw.runCycle(dev, tiny.list(), &t, tiny.list(), &t);
  sim.hw.runCycle(dev, nullptr, &t, nullptr, &t);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(source.calls, 1);
}

TEST(DeviceStreamTest, DeadDetection) {
  struct Case {
    char const* what;
    std::string key;
    std::function<void(SimPort&, ObjectId dev, ObjectId other)> act;
    bool alive;
  };
  Case const cases[] = {
      {"rate changed", "coreaudio:dev",
       [](SimPort& sim, ObjectId dev, ObjectId) { sim.hw.setNominalRate(dev, 44100); }, false},
      {"unplugged", "coreaudio:dev",
       [](SimPort& sim, ObjectId dev, ObjectId) { sim.hw.removeDevice(dev); }, false},
      {"layout changed", "coreaudio:dev",
       [](SimPort& sim, ObjectId dev, ObjectId) {
         // Nothing about the device has changed; the notification alone is enough to end the
         // stream.
         sim.hw.notify(dev, {{platform::kStreamConfiguration, kScopeInput}});
       },
       false},
      {"still alive", "coreaudio:dev",
       [](SimPort& sim, ObjectId dev, ObjectId) {
         // This notification only makes the stream look again, and the property still says the
         // device is alive. In the next row the same notification meets a failing read, which
         // counts as dead.
         sim.hw.notify(dev, {{platform::kDeviceIsAlive}});
       },
       true},
      {"alive unreadable", "coreaudio:dev",
       [](SimPort& sim, ObjectId dev, ObjectId) {
         sim.hw.failProperty(dev, platform::kDeviceIsAlive, kScopeGlobal, SimAudioHardware::Op::Get,
                             platform::kStatusBadDevice);
         sim.hw.notify(dev, {{platform::kDeviceIsAlive}});
       },
       false},
      {"output layout: other scope", "coreaudio:dev",
       [](SimPort& sim, ObjectId dev, ObjectId) {
         // An input stream depends on the input layout only, so a change on the output side leaves
         // it running.
         sim.hw.notify(dev, {{platform::kStreamConfiguration, kScopeOutput}});
       },
       true},
      {"default moved", "default-input",
       [](SimPort& sim, ObjectId, ObjectId other) { sim.hw.setDefaultInput(other); }, false},
      {"default moved and back", "default-input",
       [](SimPort& sim, ObjectId dev, ObjectId other) {
         // Death is final: the stream ends on the first move and does not revive when the default
         // returns to its device.
         sim.hw.setDefaultInput(other);
         sim.hw.setDefaultInput(dev);
       },
       false},
      {"default set again to the same device", "default-input",
       [](SimPort& sim, ObjectId dev, ObjectId) { sim.hw.setDefaultInput(dev); }, true},
      {"default read fails", "default-input",
       [](SimPort& sim, ObjectId, ObjectId) {
         // A failed read of the default does not show that it moved, so the stream lives on. This
         // is the opposite of a failed read of the alive property, which ends it.
         sim.hw.failProperty(platform::kSystemObject, platform::kDefaultInput, kScopeGlobal,
                             SimAudioHardware::Op::Get, platform::kStatusUnspecified);
         sim.hw.notify(platform::kSystemObject, {{platform::kDefaultInput}});
       },
       true},
      {"default moves for a stream opened by uid", "coreaudio:dev",
       [](SimPort& sim, ObjectId, ObjectId other) { sim.hw.setDefaultInput(other); }, true},
      {"default output moves for an input", "default-input",
       [](SimPort& sim, ObjectId, ObjectId other) { sim.hw.setDefaultOutput(other); }, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SimPort sim;
    ObjectId const dev = sim.hw.addDevice(device("dev", 2, 2));
    ObjectId const other = sim.hw.addDevice(device("other", 2, 2));
    sim.hw.setDefaultInput(dev);
    sim.hw.setDefaultOutput(dev);
    RecordingSink sink;
    OpenResult r = openIn(sim, c.key, sink);
    ASSERT_EQ(r.code, 0) << r.message;
    // The stream is open while the change happens. It is destroyed after the check, so the
    // unplugged row also covers teardown of a stream whose device is already gone.
    c.act(sim, dev, other);
    EXPECT_EQ(r.stream->alive(), c.alive);
  }
}

TEST(DeviceStreamTest, TeardownOrderAndNothingLeft) {
  SimPort sim;
  ObjectId const dev = sim.hw.addDevice(device("dev", 2, 2));
  sim.hw.setDefaultInput(dev);
  RecordingSink sink;
  OpenResult r = openIn(sim, "default-input", sink);
  ASSERT_EQ(r.code, 0);
  // Three listeners for the port, one for the default input because the stream was opened through
  // it, and three on the device.
  EXPECT_EQ(sim.hw.listenerCount(), 3 + 1 + 3);
  // The listener on the default goes first. The procedure is then stopped before it is destroyed,
  // and the device listeners are removed last. The log is compared as a whole, so an extra,
  // missing or reordered step fails.
  r.stream.reset();
  std::vector<std::string> const order = {
      "removeListener dIn ", "stop", "destroy", "removeListener livn", "removeListener nsrt",
      "removeListener slay"};
  EXPECT_EQ(sim.hw.teardownLog(), order);
  expectNothingHeld(sim);
  // No cycle reaches the sink after destruction.
  Cycle input({2}, {16});
  platform::TimeStamp const t = hostTime(sim.timebase.now());
  // The device itself still exists and can run cycles, so the sink stays silent only because the
  // procedure was removed.
  sim.hw.runCycle(dev, input.list(), &t, nullptr, nullptr);
  EXPECT_EQ(sink.calls, 0);
}

TEST(DeviceStreamTest, IoProcedureAllocatesNothing) {
  SimPort sim;
  // The two devices cover both data paths: this one interleaves through scratch memory, and `b`
  // passes its single buffer on in place.
  SimAudioHardware::DeviceSpec spec = device("dev", 0, 0);
  spec.input.buffers = {1, 1};
  spec.output.buffers = {1, 1};
  ObjectId const a = sim.hw.addDevice(spec);
  ObjectId const b = sim.hw.addDevice(device("b", 2, 2));
  RecordingSink sinkA, sinkB;
  PatternSource sourceA, sourceB;
  OpenResult inA = openIn(sim, "coreaudio:dev", sinkA, 512);
  OpenResult outA = openOut(sim, "coreaudio:dev", sourceA, 512);
  OpenResult inB = openIn(sim, "coreaudio:b", sinkB, 512);
  OpenResult outB = openOut(sim, "coreaudio:b", sourceB, 512);
  // The cycle buffers and stamps are built before counting starts, so their own allocations stay
  // out of the result.
  Cycle split({1, 1}, {512, 512});
  Cycle splitOut({1, 1}, {512, 512});
  Cycle one({2}, {512});
  Cycle oneOut({2}, {512});
  Cycle big({2}, {5000});
  Cycle bigOut({2}, {5000});
  platform::TimeStamp const t = hostTime(sim.timebase.now());
  platform::TimeStamp const none{};

  // Counting is switched on for this thread only, the one that runs the cycles. There is no
  // warm-up cycle, so memory allocated on a first call would count too.
  test::countThisThread(true);
  std::uint64_t const before = test::threadAllocationCount();
  for (int i = 0; i < 50; ++i) {
    sim.hw.runCycle(a, split.list(), &t, splitOut.list(), &t);
    // The empty stamp sends this cycle through the fallback to the current time, and the oversized
    // cycle after it takes the path that drops input and silences output.
    sim.hw.runCycle(b, one.list(), &none, oneOut.list(), &none);
    sim.hw.runCycle(b, big.list(), &t, bigOut.list(), &t);
  }
  std::uint64_t const after = test::threadAllocationCount();
  test::countThisThread(false);
  // Counting is already off here, so what the test macros allocate cannot disturb the figure.
  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(sinkA.calls, 50);
  // Device `b` ran 100 cycles, but half of them were oversized and never reached the sink.
  EXPECT_EQ(sinkB.calls, 50);
  EXPECT_EQ(sourceA.calls, 50);
}

}  // namespace
}  // namespace tarnel::audio
