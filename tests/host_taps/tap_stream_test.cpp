// Process tap streams over the simulated hardware: opens and their failures, the tap and the
// aggregate they describe, what the capture hears, refreshes on process-list changes, and the
// alive, note and idle windows on the manual clock.
#include <gtest/gtest.h>

#include "audio/host/mac/permission_texts.h"
#include "tests/host_taps/taps_test_support.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using platform::ObjectId;
using platform::SimAudioHardware;
using test::TapSink;
using test::TapsRig;

// Opens tap streams through the port and compares what the simulated hardware was told with what
// the sink receives. World sets up a small process tree, a test opens a capture with openSystem or
// openApplication, and hear runs one I/O cycle so that the mix reaches the sink. After a process
// change a test calls settle before it looks at the targets, because refreshes run on the port's
// queue. Time moves only when a test advances the manual clock, so the windows behind alive and
// note can be checked to the millisecond.
constexpr char kIdleText[] =
    "The application is not running, or has made no sound since it started.";

// The host application x.host (pid 100, with an unbundled helper child 101), this program
// (pid 200, the host's child, with an audio object of its own), and two other applications.
struct World : TapsRig {
  ObjectId host, helper, self, musicMain, musicHelper, chat;
  OwnProcesses own{{100}, {"x.host"}};
  World() {
    app("/Applications/Host.app", "x.host", "Host");
    app("/Applications/Music.app", "com.music", "Music");
    app("/Applications/Chat.app", "com.chat", "Chat");
    // The last argument is the loudness, a different power of two for each process, so one mixed
    // sample names exactly the processes in it: 56 can only be 8 + 16 + 32.
    host = process(100, 1, "/Applications/Host.app/Contents/MacOS/Host", "x.host", true, 1);
    helper = process(101, 100, "/usr/libexec/helper", std::nullopt, true, 2);
    self = hw.addProcess({200, std::nullopt, false, 4});
    musicMain =
        process(300, 1, "/Applications/Music.app/Contents/MacOS/Music", "com.music", true, 8);
    musicHelper =
        process(301, 300, "/Applications/Music.app/Contents/XPCServices/D.app/Contents/MacOS/D",
                "com.music.decoder", true, 16);
    // Not running, yet its 32 is still part of the mixes below: the running flag matters to the
    // note and does not gate the simulated sound.
    chat = process(400, 1, "/Applications/Chat.app/Contents/MacOS/Chat", "com.chat", false, 32);
    settle();
  }
  // Borrowed pointer: r keeps ownership, so it is valid only while r.stream holds the stream.
  TapStream* open(CaptureResult& r) { return static_cast<TapStream*>(r.stream.get()); }
  // Gives a copy taken at the moment of the call, so descriptionWrites has to be fetched again
  // after each change. A stream whose tap is not found gives a default TapInfo.
  SimAudioHardware::TapInfo tapOf(TapStream const* s) {
    for (auto const& t : hw.taps()) {
      if (t.id == s->tap()) return t;
    }
    return {};
  }
  // One cycle of the stream's aggregate; what the sink got in its first sample.
  float hear(TapStream const* s, TapSink& sink, std::uint32_t frames = 256) {
    platform::TimeStamp const t{0, timebase.now(), platform::kTimeHostValid};
    EXPECT_EQ(hw.runTapCycle(s->aggregate(), frames, t), platform::kStatusOk);
    return sink.samples[0];
  }
};

TEST(TapStreamTest, SystemCaptureExcludesOwnProcessesAndThisProgram) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  ASSERT_EQ(r.code, 0) << r.message;
  TapStream* s = w.open(r);
  std::vector<std::uint32_t> const excluded = {w.host, w.helper, w.self};
  // This program is in the list though own names only pid 100 and x.host; the helper comes in as
  // the host's child.
  EXPECT_EQ(s->currentTargets(), excluded);
  platform::TapDescription const d = w.tapOf(s).description;
  EXPECT_TRUE(d.exclusive);
  EXPECT_FALSE(d.mono);
  EXPECT_EQ(d.processes, excluded);
  EXPECT_EQ(d.name, "Tarnel");
  EXPECT_TRUE(d.isPrivate);
  EXPECT_EQ(d.mute, platform::TapMute::unmuted);
  EXPECT_EQ(d.uuid.size(), 36u);
  auto const aggs = w.hw.aggregates();
  ASSERT_EQ(aggs.size(), 1u);
  EXPECT_EQ(aggs[0].id, s->aggregate());
  // The device's uid is built from the tap's uuid, and its tap list refers to the tap by that same
  // uuid, so the tap has to exist first.
  EXPECT_EQ(aggs[0].description,
            (platform::AggregateDescription{
                "Tarnel capture", "tarnel-capture-" + d.uuid, true, {d.uuid}, true}));
  EXPECT_EQ(s->format(), (StreamFormat{48000, 2, 256, 0, false, "system sound", ""}));
  EXPECT_EQ(w.hear(s, sink), 8 + 16 + 32);
  EXPECT_EQ(sink.channels.load(), 2);
  EXPECT_EQ(sink.frames.load(), 256);
  EXPECT_EQ(w.port->openCount(), 1u);
}

TEST(TapStreamTest, SystemCaptureWithNoOwnProcessesStillExcludesThisProgram) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem({}, sink);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(w.open(r)->currentTargets(), (std::vector<std::uint32_t>{w.self}));
  // Without own processes the host's 1 and the helper's 2 are heard as well, giving 59; only this
  // program's 4 is missing.
  EXPECT_EQ(w.hear(w.open(r), sink), 1 + 2 + 8 + 16 + 32);
}

TEST(TapStreamTest, ApplicationCaptureTakesTheApplicationsProcesses) {
  World w;
  TapSink sink;
  struct Case {
    char const* bundle;
    std::vector<std::uint32_t> targets;
    float heard;
  } const cases[] = {
      {"com.music", {w.musicMain, w.musicHelper}, 8 + 16},
      {"com.chat", {w.chat}, 32},
      {"x.host", {}, 0},  // own: never captured
  };
  for (Case const& c : cases) {
    CaptureResult r = w.port->openApplication(c.bundle, w.own, sink);
    ASSERT_EQ(r.code, 0) << c.bundle;
    TapStream* s = w.open(r);
    // Music's helper is taken although its bundle id is com.music.decoder, so this is no exact
    // match on the id: the helper is a child of pid 300 and lives inside Music.app.
    EXPECT_EQ(s->currentTargets(), c.targets) << c.bundle;
    platform::TapDescription const d = w.tapOf(s).description;
    // With exclusive off the list names what is heard, so the empty list of x.host gives silence;
    // with it on, an empty list would leave nothing out.
    EXPECT_FALSE(d.exclusive);
    EXPECT_EQ(d.processes, c.targets);
    EXPECT_EQ(s->format().label, "application sound");
    EXPECT_EQ(w.hear(s, sink), c.heard) << c.bundle;
  }
}

TEST(TapStreamTest, FailedOpensReleaseWhatTheyMade) {
  using Call = SimAudioHardware::Call;
  platform::Status const kFail = -50;
  // The cases follow the steps of an open, so later ones have more to undo: a refused tap leaves
  // nothing behind, a refused start leaves a tap, an aggregate and an I/O procedure.
  struct Case {
    char const* what;
    std::function<void(World&)> arrange;
    std::string message;
  } const cases[] = {
      {"tap", [&](World& w) { w.hw.failCall(Call::CreateTap, 0, kFail); },
       "macOS refused to capture sound (-50)."},
      {"aggregate", [&](World& w) { w.hw.failCall(Call::CreateAggregate, 0, kFail); },
       "macOS could not make the capture device (-50)."},
      {"no rate",
       [](World& w) {
         w.hw.setTapFormat(SimAudioHardware::floatFormat(2, 0.0));
         // Both sources must lack a rate: with only the tap's at zero, the open would fall back to
         // the aggregate's.
         w.hw.setAggregateSpec({std::nullopt, std::nullopt, 2});
       },
       "The capture device does not say its sample rate."},
      {"I/O procedure", [&](World& w) { w.hw.failCall(Call::CreateIOProc, 0, kFail); },
       "The capture device refused a stream (-50)."},
      {"start", [&](World& w) { w.hw.failCall(Call::Start, 0, kFail); },
       "The capture did not start (-50)."},
  };
  for (Case const& c : cases) {
    World w;
    c.arrange(w);
    TapSink sink;
    CaptureResult r = w.port->openSystem(w.own, sink);
    EXPECT_EQ(r.code, 5) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.stream, nullptr);
    EXPECT_TRUE(w.hw.taps().empty()) << c.what;
    EXPECT_TRUE(w.hw.aggregates().empty()) << c.what;
    EXPECT_EQ(w.hw.ioProcCount(), 0) << c.what;
    EXPECT_EQ(w.port->openCount(), 0u) << c.what;
  }
}

TEST(TapStreamTest, FormatFromTapThenAggregate) {
  // The tap's own format wins: the first three cases keep its rate against an aggregate at 96000,
  // and only a tap rate of 0 brings in the aggregate's.
  struct Case {
    platform::StreamDescription tap;
    std::optional<double> aggregateRate;
    std::optional<platform::ValueRange> sizes;
    std::int32_t rate, channels, frames;
  } const cases[] = {
      {SimAudioHardware::floatFormat(2, 44100.4), 96000.0, std::nullopt, 44100, 2, 256},
      {SimAudioHardware::floatFormat(1, 32000.5), 96000.0, std::nullopt, 32001, 1, 256},
      {SimAudioHardware::floatFormat(0, 48000), 96000.0, std::nullopt, 48000, 2, 256},
      {SimAudioHardware::floatFormat(2, 0), 96000.0, std::nullopt, 96000, 2, 256},
      {SimAudioHardware::floatFormat(2, 48000), 48000.0, platform::ValueRange{512, 1024}, 48000, 2,
       512},
      {SimAudioHardware::floatFormat(100000, 48000), 48000.0, std::nullopt, 48000, 2, 256},
  };
  for (Case const& c : cases) {
    World w;
    w.hw.setTapFormat(c.tap);
    w.hw.setAggregateSpec({c.aggregateRate, c.sizes, 2});
    TapSink sink;
    CaptureResult r = w.port->openSystem(w.own, sink);
    ASSERT_EQ(r.code, 0);
    StreamFormat const f = r.stream->format();
    // Rounded to the nearest whole number: 44100.4 gives 44100 and 32000.5 gives 32001.
    EXPECT_EQ(f.sampleRate, c.rate);
    // A channel count of 0 or 100000 is not taken over and becomes 2, while 1 is kept.
    EXPECT_EQ(f.channels, c.channels);
    // 256 frames unless the device's range rules it out: with 512 to 1024 it is raised to 512.
    EXPECT_EQ(f.bufferFrames, c.frames);
  }
}

TEST(TapStreamTest, BufferSizeReadFailureGivesTheTapSize) {
  World w;
  w.hw.failProperty(0, platform::kBufferSize, platform::kScopeGlobal, SimAudioHardware::Op::Get,
                    -1);
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.stream->format().bufferFrames, 256);
}

TEST(TapStreamTest, RefreshWritesOnlyWhenTheTargetsChange) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  // Another application starts: the excluded set is the same.
  w.process(500, 1, "/usr/bin/other", "org.other", true, 64);
  w.settle();
  // An excluding tap hears newcomers by itself, so a new application needs no write; its 64 simply
  // joins the mix.
  EXPECT_EQ(w.tapOf(s).descriptionWrites, 0);
  EXPECT_EQ(w.hear(s, sink), 8 + 16 + 32 + 64);
  // The host starts a child that plays: it joins the excluded set, with one write.
  ObjectId const child = w.process(102, 100, "/usr/libexec/render", std::nullopt, true, 128);
  w.settle();
  EXPECT_EQ(w.tapOf(s).descriptionWrites, 1);
  std::vector<std::uint32_t> const excluded = {w.host, w.helper, child, w.self};
  std::vector<std::uint32_t> sorted = excluded;
  // Targets are reported sorted by id, and the child was created after this program's object, so
  // the expected list cannot stay in tree order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(s->currentTargets(), sorted);
  EXPECT_EQ(w.tapOf(s).description.processes, sorted);
  EXPECT_EQ(w.hear(s, sink), 8 + 16 + 32 + 64);
  EXPECT_TRUE(s->alive());
}

TEST(TapStreamTest, FailedUpdateKeepsRetryingAndMarksTheStreamDead) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  std::vector<std::uint32_t> const before = s->currentTargets();
  w.hw.failProperty(s->tap(), platform::kTapDescription, platform::kScopeGlobal,
                    SimAudioHardware::Op::Set, -1);
  ObjectId const child = w.process(102, 100, "/usr/libexec/render", std::nullopt, true, 128);
  w.settle();
  // The tap still hears the host's child: the stream says so, and keeps the old targets.
  EXPECT_FALSE(s->alive());
  EXPECT_EQ(s->currentTargets(), before);
  EXPECT_EQ(w.tapOf(s).descriptionWrites, 0);
  // The next change retries the write, though the set it wants is the one that failed.
  w.hw.clearFailures();
  // This process is no target; its arrival merely triggers a refresh. The wanted set has to be
  // compared with the last one written, not the last one tried, or the retry would be skipped.
  w.process(501, 1, "/usr/bin/other", "org.other", false, 0);
  w.settle();
  EXPECT_EQ(w.tapOf(s).descriptionWrites, 1);
  EXPECT_NE(std::find(s->currentTargets().begin(), s->currentTargets().end(), child),
            s->currentTargets().end());
}

TEST(TapStreamTest, ApplicationThatStartsLaterIsPickedUpWithoutAReopen) {
  World w;
  w.app("/Applications/Late.app", "com.late", "Late");
  TapSink sink;
  CaptureResult r = w.port->openApplication("com.late", w.own, sink);
  ASSERT_EQ(r.code, 0);
  TapStream* s = w.open(r);
  EXPECT_EQ(s->idle(), kIdleText);
  w.advanceMs(5000);
  EXPECT_EQ(s->note(), "");  // idle speaks instead
  EXPECT_EQ(w.hear(s, sink), 0);
  ObjectId const late =
      w.process(600, 1, "/Applications/Late.app/Contents/MacOS/Late", "com.late", true, 256);
  w.settle();
  EXPECT_EQ(s->idle(), "");
  EXPECT_EQ(s->currentTargets(), (std::vector<std::uint32_t>{late}));
  EXPECT_EQ(w.hear(s, sink), 256);
  // It quits: no targets again.
  w.hw.removeProcess(late);
  w.settle();
  EXPECT_EQ(s->idle(), kIdleText);
}

TEST(TapStreamTest, SystemCaptureIsNeverIdle) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(OwnProcesses{}, sink);
  EXPECT_EQ(r.stream->idle(), "");
}

TEST(TapStreamTest, AliveWindow) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  w.advanceMs(60000);
  EXPECT_TRUE(s->alive());  // never called: still waiting for the first cycle
  w.hear(s, sink);
  w.advanceMs(2999);
  EXPECT_TRUE(s->alive());
  // The window is 3000 ms from the last cycle, end excluded: at 2999 the stream is alive, at 3000
  // it is not.
  w.advanceMs(1);
  EXPECT_FALSE(s->alive());
  w.hear(s, sink);
  EXPECT_TRUE(s->alive());
}

TEST(TapStreamTest, NoteWhenSilentWhilePlaying) {
  World w;
  std::string const holder = w.permissions.permissionHolderName();
  // Music plays digital silence: within the threshold.
  w.hw.setProcessSound(w.musicMain, 1e-5f);
  // The two add up to 5e-6, which is not zero, so the silence check has to work with a threshold
  // and not with equality.
  w.hw.setProcessSound(w.musicHelper, -1e-5f / 2);
  TapSink sink;
  CaptureResult r = w.port->openApplication("com.music", w.own, sink);
  TapStream* s = w.open(r);
  EXPECT_EQ(s->note(), "");  // the silence window starts at open
  w.advanceMs(3000);
  EXPECT_EQ(s->note(), captureSilentText(false, false, holder));
  w.hear(s, sink);
  // The second flag turns true once a cycle has reached the stream; the first is false for an
  // application and true for the system.
  EXPECT_EQ(s->note(), captureSilentText(false, true, holder));
  // Within the play check interval the stored answer holds, even though nothing plays now.
  w.hw.setProcessRunning(w.musicMain, false);
  w.hw.setProcessRunning(w.musicHelper, false);
  w.advanceMs(1000);
  EXPECT_EQ(s->note(), captureSilentText(false, true, holder));
  // The answer was stored at 3000 ms. At 4000 it is exactly 1000 ms old and still holds; at 4001
  // it is checked again and nothing plays.
  w.advanceMs(1);
  EXPECT_EQ(s->note(), "");
  // Playing again: the stored answer holds until a refresh forces a new check.
  w.hw.setProcessRunning(w.musicMain, true);
  EXPECT_EQ(s->note(), "");
  // An unrelated process is enough, as the list change triggers the refresh that drops the stored
  // answer.
  w.process(700, 1, "/usr/bin/other", "org.other", false, 0);
  w.settle();
  EXPECT_EQ(s->note(), captureSilentText(false, true, holder));
  // Sound clears the note.
  w.hw.setProcessSound(w.musicMain, 0.5f);
  w.hear(s, sink);
  EXPECT_EQ(s->note(), "");
}

TEST(TapStreamTest, SystemNoteConsidersOnlyProcessesItHears) {
  World w;
  std::string const holder = w.permissions.permissionHolderName();
  for (ObjectId p : {w.host, w.helper, w.musicMain, w.musicHelper, w.chat}) {
    w.hw.setProcessSound(p, 0);
    w.hw.setProcessRunning(p, false);
  }
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  w.hw.setProcessRunning(w.host, true);  // excluded: does not count
  w.advanceMs(3001);
  EXPECT_EQ(s->note(), "");
  w.hw.setProcessRunning(w.chat, true);
  // The check at 3001 ms stored that nothing plays, so chat shows up only after more than 1000 ms.
  w.advanceMs(1001);
  EXPECT_EQ(s->note(), captureSilentText(true, false, holder));
}

TEST(TapStreamTest, CycleTimesAndShapes) {
  World w;
  w.hw.setAggregateSpec({48000.0, std::nullopt, 3});  // three channels in one buffer
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  ASSERT_EQ(s->format().channels, 2);
  // A three-channel buffer is cut to the stream's two channels.
  platform::TimeStamp const t{0, w.timebase.now() - 5'000'000, platform::kTimeHostValid};
  ASSERT_EQ(w.hw.runTapCycle(s->aggregate(), 128, t), platform::kStatusOk);
  EXPECT_EQ(sink.calls.load(), 1);
  EXPECT_EQ(sink.channels.load(), 2);
  EXPECT_EQ(sink.frames.load(), 128);
  // The stamp was 5,000,000 ticks back, at one nanosecond a tick, hence 5 ms before now.
  EXPECT_DOUBLE_EQ(sink.timeMs.load(), w.clock.nowMs() - 5);
  // Without a valid host time the block is stamped now.
  platform::TimeStamp const none{0, 0, 0};
  // With no valid flag the host time of 0 must be ignored, or the block would be dated at the
  // clock's zero.
  ASSERT_EQ(w.hw.runTapCycle(s->aggregate(), 128, none), platform::kStatusOk);
  EXPECT_DOUBLE_EQ(sink.timeMs.load(), w.clock.nowMs());
  // More frames than the capacity: dropped, but the cycle counts for alive.
  w.advanceMs(2500);
  ASSERT_EQ(w.hw.runTapCycle(s->aggregate(), 4097, none), platform::kStatusOk);
  EXPECT_EQ(sink.calls.load(), 2);
  // By now 5000 ms have passed since the last delivered block but only 2500 since the dropped one,
  // so alive holds only because dropped cycles count.
  w.advanceMs(2500);
  EXPECT_TRUE(s->alive());
}

TEST(TapStreamTest, TheIoProcedureAllocatesNothing) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  // One interleaved buffer, and two mono buffers that go through the scratch.
  std::vector<float> stereo(2 * 256, 0.25f), left(256, 0.5f), right(256, -0.5f);
  std::vector<std::uint8_t> one(platform::bufferListBytes(1)), two(platform::bufferListBytes(2));
  auto* a = reinterpret_cast<platform::BufferList*>(one.data());
  a->count = 1;
  a->buffers[0] = {2, std::uint32_t(stereo.size() * 4), stereo.data()};
  auto* b = reinterpret_cast<platform::BufferList*>(two.data());
  b->count = 2;
  b->buffers[0] = {1, 256 * 4, left.data()};
  b->buffers[1] = {1, 256 * 4, right.data()};
  platform::TimeStamp const t{0, w.timebase.now(), platform::kTimeHostValid};
  test::countThisThread(true);
  std::uint64_t const before = test::threadAllocationCount();
  for (int i = 0; i < 10; ++i) {
    w.hw.runCycle(s->aggregate(), a, &t, nullptr, nullptr);
    w.hw.runCycle(s->aggregate(), b, &t, nullptr, nullptr);
  }
  // Read before the expectations run, since gtest may allocate on this thread.
  std::uint64_t const after = test::threadAllocationCount();
  test::countThisThread(false);
  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(sink.calls.load(), 20);
  // The last cycle was the two-buffer one, so left's 0.5 and right's -0.5 sit side by side: the
  // mono buffers were interleaved.
  EXPECT_EQ(sink.samples[0], 0.5f);
  EXPECT_EQ(sink.samples[1], -0.5f);
}

TEST(TapStreamTest, DestructionReleasesInOrderAndLeavesTheOpenSet) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  ASSERT_EQ(w.port->openCount(), 1u);
  r.stream.reset();
  EXPECT_EQ(w.port->openCount(), 0u);
  std::vector<std::string> const log = w.hw.teardownLog();
  // Users go before what they use: I/O stops before its procedure is destroyed, and the aggregate
  // goes before the tap it names.
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "destroy", "destroy aggregate", "destroy tap"}));
  EXPECT_TRUE(w.hw.taps().empty());
  EXPECT_TRUE(w.hw.aggregates().empty());
  // A later process change no longer reaches it.
  w.process(800, 100, "/x", std::nullopt, true);
  // The new process is a child of the host, so a stream still in the open set would have its
  // targets changed here.
  w.settle();
}

TEST(CoreAudioTapsTest, NotificationRefreshesBeforeTheListener) {
  World w;
  TapSink sink;
  CaptureResult r = w.port->openSystem(w.own, sink);
  TapStream* s = w.open(r);
  std::vector<std::uint32_t> seen;
  int calls = 0;
  // The listener runs on the port's queue, so the plain variables it writes are read only after
  // settle.
  w.port->setChangeListener([&] {
    seen = s->currentTargets();
    ++calls;
  });
  ObjectId const child = w.process(102, 100, "/usr/libexec/render", std::nullopt, true);
  w.settle();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(std::find(seen.begin(), seen.end(), child), seen.end());
  // Cleared before the test ends, because seen and calls are destroyed before the port that would
  // call the lambda.
  w.port->setChangeListener({});
  w.hw.removeProcess(child);
  w.settle();
  EXPECT_EQ(calls, 1);
}

TEST(CoreAudioTapsTest, WithoutTheNotificationCapturesAreNotRefreshed) {
  TapsRig rig;
  // The port registers for the process list when it is built, so the failure has to be in place
  // first and the rig's port is then replaced.
  rig.hw.failProperty(platform::kSystemObject, platform::kProcessObjectList, platform::kScopeGlobal,
                      SimAudioHardware::Op::AddListener, -1);
  rig.port.reset();
  rig.port = std::make_unique<CoreAudioTaps>(
      rig.clock, ProcessLayers{rig.hw, rig.kernel, rig.bundles, rig.names}, rig.permissions);
  EXPECT_FALSE(rig.port->notified());
  int calls = 0;
  rig.port->setChangeListener([&] { ++calls; });
  TapSink sink;
  CaptureResult r = rig.port->openApplication("com.x", {}, sink);
  ASSERT_EQ(r.code, 0);
  rig.process(900, 1, "/usr/bin/x", "com.x", true);
  rig.settle();
  EXPECT_EQ(calls, 0);
  // The application is playing by now, but the targets stay the empty set found at the open.
  EXPECT_EQ(static_cast<TapStream*>(r.stream.get())->currentTargets().size(), 0u);
}

TEST(CoreAudioTapsTest, DestructorRemovesItsListenerAndDrainsItsQueue) {
  TapsRig rig;
  std::atomic<int> calls{0};
  rig.port->setChangeListener([&] { calls.fetch_add(1); });
  // Counted while the port still has its listener, so the drop of one afterwards is its own.
  int const listeners = rig.hw.listenerCount();
  // Changes queued but perhaps not yet handled when the port goes.
  for (int i = 0; i < 5; ++i) rig.process(1000 + i, 1, "/x", "org.x", true);
  rig.port.reset();
  int const after = calls.load();
  EXPECT_EQ(after, 5);  // every queued change ran before the destructor returned
  EXPECT_EQ(rig.hw.listenerCount(), listeners - 1);
  rig.process(2000, 1, "/x", "org.x", true);
  EXPECT_EQ(calls.load(), after);
}

TEST(CoreAudioTapsTest, AccessAndAvailability) {
  TapsRig rig;
  std::string reason = "kept";
  EXPECT_TRUE(rig.port->available(&reason));
  EXPECT_EQ(reason, "kept");
  EXPECT_TRUE(rig.port->available(nullptr));
  struct Case {
    int answer;
    AccessState state;
  } const cases[] = {{0, AccessState::granted},
                     {1, AccessState::denied},
                     {2, AccessState::not_determined},
                     {7, AccessState::unknown},
                     {-1, AccessState::unknown}};
  // Only 0, 1 and 2 map to a definite state; the other answers tried, a negative one included,
  // give unknown.
  for (Case const& c : cases) {
    rig.privacy.preflightAnswer = c.answer;
    EXPECT_EQ(rig.port->access(), c.state) << c.answer;
  }
  rig.privacy.preflightAnswer = 2;
  rig.port->requestAccess();
  EXPECT_EQ(rig.privacy.accessRequests.load(), 1);
}

}  // namespace
}  // namespace tarnel::audio
