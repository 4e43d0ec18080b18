// The test doubles other host and server tests rely on: the manual clock's stepping and the
// scripted ports' scripts, streams and listeners.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/scripted_ports.h"

namespace tarnel::audio::test {
namespace {

TEST(ManualClock, SleepsBlockUntilTheTestMovesTimePastTheirDeadline) {
  ManualClock clock(100.0);
  // The threads add different amounts, so the sum tells who woke: 1 means only the first, 11 means
  // both.
  std::atomic<int> woke{0};
  std::thread a([&] {
    clock.sleepUntilMs(110.0);
    woke.fetch_add(1);
  });
  std::thread b([&] {
    clock.sleepUntilMs(120.0);
    woke.fetch_add(10);
  });
  // Both threads must be asleep before time moves. Otherwise one could arrive late, find its
  // deadline already past and never be seen sleeping, and the checks on the next deadline and the
  // sleeper count would depend on timing.
  ASSERT_TRUE(clock.awaitSleepers(2));
  EXPECT_EQ(clock.nextDeadline(), 110.0);
  EXPECT_EQ(woke.load(), 0);
  // 115 lies between the two deadlines, so exactly one sleeper may wake. Joining that thread makes
  // sure its addition is visible before the count is read.
  clock.setNow(115.0);
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.sleepers(), 1u);  // counted out as soon as the time passed its deadline
  // Time moves to exactly 120, which is enough to wake a sleeper with that deadline. With no
  // sleeper left the same call returns false and time stays where it is.
  EXPECT_TRUE(clock.advanceToNextDeadline());
  b.join();
  EXPECT_EQ(woke.load(), 11);
  EXPECT_EQ(clock.nowMs(), 120.0);
  EXPECT_FALSE(clock.advanceToNextDeadline());
  clock.setNow(50.0);  // never backwards
  EXPECT_EQ(clock.nowMs(), 120.0);
}

TEST(ManualClock, PastDeadlinesReturnAtOnceAndEveryCallIsLogged) {
  ManualClock clock(100.0);
  // A deadline equal to the current time counts as past. There is no second thread here to move
  // the clock, so a sleep that blocked would hang the test.
  clock.sleepUntilMs(100.0);
  clock.sleepUntilMs(3.0);
  EXPECT_EQ(clock.sleepCalls(), 2u);
  EXPECT_EQ(clock.sleepDeadline(0), 100.0);
  EXPECT_EQ(clock.sleepDeadline(1), 3.0);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ReadsCanLetTimePass) {
  ManualClock clock(0.0);
  // The step is added after a read, so the first read still gives the starting time. The second
  // returns 2 and leaves the clock at 4, which is where it stays once the step is zero.
  clock.setAdvancePerRead(2.0);
  EXPECT_EQ(clock.nowMs(), 0.0);
  EXPECT_EQ(clock.nowMs(), 2.0);
  clock.setAdvancePerRead(0.0);
  EXPECT_EQ(clock.nowMs(), 4.0);
  EXPECT_EQ(clock.nowMs(), 4.0);
}

TEST(ManualClock, RealtimeCallsAndHooksRunOnTheCallingThread) {
  ManualClock clock;
  std::thread::id hookThread;
  // The hook writes a plain variable from the other thread. Reading it is sound only after the
  // join below.
  clock.setRealtimeHook([&] { hookThread = std::this_thread::get_id(); });
  clock.setRealtimeResult(false);
  // A refusal is only a result: the hook has still run, and the call and its period are still
  // recorded.
  std::thread t([&] { EXPECT_FALSE(clock.makeRealtime(5.0)); });
  // The id has to be taken before the join, because a joined thread object no longer names a
  // thread.
  std::thread::id const tid = t.get_id();
  t.join();
  EXPECT_EQ(hookThread, tid);
  EXPECT_EQ(clock.realtimeCalls(), 1);
  EXPECT_EQ(clock.realtimePeriod(), 5.0);
}

// Keeps the shape and first sample of the latest call. Only the count is atomic, and it goes up
// before the other fields are written, so a test may poll it from another thread but must read the
// rest after the delivery has returned or the stream is destroyed. The first sample is read
// unconditionally, so a call needs at least one.
struct Sink : InputSink {
  void onInput(float const* samples, int channels, int frames, double timeMs) noexcept override {
    calls.fetch_add(1);
    lastChannels = channels;
    lastFrames = frames;
    lastTime = timeMs;
    first = samples[0];
  }
  std::atomic<int> calls{0};
  int lastChannels = 0;
  int lastFrames = 0;
  double lastTime = 0;
  float first = 0;
};

// Fills the whole interleaved area with 0.5, so a test can tell a pull that reached it from a
// buffer that was left at zero.
struct Source : OutputSource {
  void onOutput(float* samples, int channels, int frames, double) noexcept override {
    for (int i = 0; i < channels * frames; ++i) samples[i] = 0.5f;
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
};

TEST(ScriptedDevices, OpensAnswerQueuedStepsThenTheStandingOneThenNotThere) {
  ScriptedDevices devices;
  Sink sink;
  OpenResult r = devices.openInput("mic", false, 256, sink);
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(r.code, OpenCode::notThere);
  EXPECT_EQ(r.message, "The device is not there.");

  devices.setInput("mic", {OpenCode::opened, "", deviceFormat(1, 512, 2.0)});
  // Queued steps are used up before the standing one, whichever was set first. The next open is
  // therefore held, and the one after it succeeds.
  devices.queueInput("mic", {OpenCode::held, "Held by another program.", {}});
  r = devices.openInput("mic", true, 128, sink);
  EXPECT_EQ(r.code, OpenCode::held);
  EXPECT_EQ(r.message, "Held by another program.");
  r = devices.openInput("mic", true, 128, sink);
  ASSERT_NE(r.stream, nullptr);
  // The stream reports the scripted format of 512 frames, although the open asked for 128.
  EXPECT_EQ(r.stream->format(), deviceFormat(1, 512, 2.0));
  EXPECT_TRUE(r.stream->alive());
  // Output keys are scripted apart from input keys.
  Source source;
  EXPECT_EQ(devices.openOutput("mic", false, 256, source).code, OpenCode::notThere);

  std::vector<OpenCall> const calls = devices.opens();
  // Failed opens are logged too: three for the input and one for the output.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[1].exclusive);
  EXPECT_EQ(calls[1].frames, 128);
  EXPECT_TRUE(calls[3].output);
}

TEST(ScriptedDevices, ExclusiveModeIsGrantedOnlyToExclusiveOpens) {
  ScriptedDevices devices;
  StreamFormat f = deviceFormat();
  f.exclusive = true;
  devices.setOutput("spk", {OpenCode::opened, "", f});
  Source source;
  // Two things are needed for exclusive mode: a script that offers it and a caller that asks for
  // it. The shared open below gets the same script with the flag cleared.
  EXPECT_TRUE(devices.openOutput("spk", true, 256, source).stream->format().exclusive);
  EXPECT_FALSE(devices.openOutput("spk", false, 256, source).stream->format().exclusive);
}

TEST(ScriptedDevices, StreamsCallBackUntilDestroyedAndRefuseAfterwards) {
  ScriptedDevices devices;
  devices.setInput("mic", {OpenCode::opened, "", deviceFormat(2)});
  devices.setOutput("spk", {OpenCode::opened, "", deviceFormat(2)});
  Sink sink;
  Source source;
  OpenResult in = devices.openInput("mic", false, 256, sink);
  OpenResult out = devices.openOutput("spk", false, 256, source);
  // These handles outlive the streams they belong to, so the test can still try a callback after
  // the stream is gone. The second argument picks the output side.
  auto const mic = devices.lastStream("mic", false);
  auto const spk = devices.lastStream("spk", true);
  ASSERT_NE(mic, nullptr);
  ASSERT_NE(spk, nullptr);
  std::vector<float> block(2 * 64, 0.25f);
  // Without a channel count the delivery uses that of the stream's format. The longer form below
  // overrides it to imitate a device that changes shape.
  EXPECT_TRUE(mic->deliver(block.data(), 64, 12.5));
  EXPECT_EQ(sink.lastChannels, 2);
  EXPECT_EQ(sink.lastFrames, 64);
  EXPECT_EQ(sink.lastTime, 12.5);
  EXPECT_TRUE(mic->deliver(block.data(), 6, 64, 13.0));  // a mismatching channel count
  EXPECT_EQ(sink.lastChannels, 6);
  std::vector<float> pulled(2 * 64, 0.0f);
  EXPECT_TRUE(spk->pull(pulled.data(), 64, 1.0));
  // Index 127 is the last of 2 * 64 samples, so the whole area was filled.
  EXPECT_EQ(pulled[127], 0.5f);
  EXPECT_EQ(devices.liveStreams(), 2);

  // A killed stream reports itself dead but still belongs to its owner; the test doubles count it
  // as destroyed once the owner lets go of it.
  mic->kill();
  EXPECT_FALSE(in.stream->alive());
  in.stream.reset();
  out.stream.reset();
  EXPECT_TRUE(mic->destroyed());
  EXPECT_EQ(devices.liveStreams(), 0);
  // A late delivery returns false without reaching the sink. The sink's count therefore stays at
  // the two calls made while the stream was open, and the attempt is counted as refused.
  EXPECT_FALSE(mic->deliver(block.data(), 64, 14.0));
  EXPECT_FALSE(spk->pull(pulled.data(), 64, 2.0));
  EXPECT_EQ(mic->refusedAfterDestroy(), 1u);
  EXPECT_EQ(sink.calls.load(), 2);
  EXPECT_EQ(mic->callbacks(), 2u);
}

TEST(ScriptedDevices, OwnThreadCallsBackUntilTheStreamIsDestroyed) {
  ScriptedDevices devices;
  devices.setInput("mic", {OpenCode::opened, "", deviceFormat(1)});
  devices.setOutput("spk", {OpenCode::opened, "", deviceFormat(2)});
  Sink sink;
  Source source;
  OpenResult in = devices.openInput("mic", false, 32, sink);
  OpenResult out = devices.openOutput("spk", false, 32, source);
  devices.lastStream("mic", false)->startOwnThread(std::vector<float>(32, 0.75f), 32, 0.0, 1.0);
  devices.lastStream("spk", true)->startOwnThread({}, 32, 0.0, 1.0);
  while (sink.calls.load() < 10 || source.calls.load() < 10) std::this_thread::yield();
  // Destroying a stream has to end its thread before the reset returns. Otherwise a callback could
  // still reach a sink whose owner believes it is no longer used.
  in.stream.reset();
  out.stream.reset();
  // The counts are read after both resets, so any later change would mean a callback from a
  // destroyed stream.
  int const afterIn = sink.calls.load();
  int const afterOut = source.calls.load();
  std::this_thread::yield();
  EXPECT_EQ(sink.calls.load(), afterIn);
  EXPECT_EQ(source.calls.load(), afterOut);
  EXPECT_EQ(sink.first, 0.75f);
  // The last pull is kept after the stream is gone: 2 channels of 32 frames are 64 samples.
  EXPECT_EQ(devices.lastStream("spk", true)->lastPulled().size(), 64u);
}

TEST(ScriptedDevices, ListCanBeHeldAndReplacingTheListenerWaitsForACallInFlight) {
  ScriptedDevices devices;
  DeviceInfo d;
  d.key = "coreaudio:x";
  devices.setDevices({d});
  devices.holdList(true);
  std::vector<DeviceInfo> got;
  std::thread lister([&] { got = devices.list(); });
  // Once the call is known to have arrived, the empty result means that it is being held, not that
  // the thread has yet to start. The hold must be lifted before the join, or the join would not
  // return.
  ASSERT_TRUE(devices.awaitListCalls(1));
  EXPECT_TRUE(got.empty());
  devices.holdList(false);
  lister.join();
  EXPECT_EQ(got, std::vector<DeviceInfo>{d});

  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> cleared{false};
  // The listener stays inside its call until the test releases it, which keeps one change
  // notification in flight for as long as needed.
  devices.setChangeListener([&] {
    inside.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  std::thread platform([&] { devices.fireChange(); });
  while (!inside.load()) std::this_thread::yield();
  // The clearing thread starts only after the listener has been entered, so it meets a call in
  // flight rather than slipping in ahead of it.
  std::thread clearer([&] {
    devices.setChangeListener({});
    cleared.store(true);
  });
  // The yields give the clearing thread time to return too early. They can expose a missing wait
  // but not prove that there is one. The release has to come before the joins, since both threads
  // depend on it.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(cleared.load());  // still waiting for the call in flight
  release.store(true);
  clearer.join();
  platform.join();
  EXPECT_TRUE(cleared.load());
  // With no listener set there is nobody to call, and the result says so.
  EXPECT_FALSE(devices.fireChange());
}

TEST(ScriptedCaptures, SystemAndApplicationOpensByKeyWithTheirOwnProcesses) {
  ScriptedCaptures captures;
  Sink sink;
  OwnProcesses own{{42}, {"com.example.host"}};
  // An application with no script is refused, unlike an unscripted device, which is reported as
  // not there.
  CaptureResult r = captures.openApplication("com.example.player", own, sink);
  EXPECT_EQ(r.code, OpenCode::refused);
  EXPECT_EQ(r.message, "The capture could not start.");
  captures.set("system", {});
  // As with devices, the queued failure answers the first open and the standing step the next. The
  // empty step stands for a successful open.
  captures.queue("com.example.player", {OpenCode::notThere, "Nothing plays.", {}});
  captures.set("com.example.player", {});
  EXPECT_EQ(captures.openApplication("com.example.player", own, sink).code, OpenCode::notThere);
  CaptureResult app = captures.openApplication("com.example.player", own, sink);
  CaptureResult sys = captures.openSystem(own, sink);
  ASSERT_NE(app.stream, nullptr);
  ASSERT_NE(sys.stream, nullptr);
  EXPECT_EQ(app.stream->format().label, "application sound");
  EXPECT_EQ(sys.stream->format().label, "system sound");
  EXPECT_EQ(captures.lastStream("system")->own, own);
  // Notes set through the test's handle must show up on the stream that the caller holds, even
  // though they arrive after the open.
  captures.lastStream("com.example.player")->setNote("Nothing heard.");
  captures.lastStream("com.example.player")->setIdle("No process.");
  EXPECT_EQ(app.stream->note(), "Nothing heard.");
  EXPECT_EQ(app.stream->idle(), "No process.");
  // Each attempt is listed in order, including the refused one and the one that found nothing
  // playing. Only the two that succeeded count as live streams.
  EXPECT_EQ(captures.openedKeys(),
            (std::vector<std::string>{"com.example.player", "com.example.player",
                                      "com.example.player", "system"}));
  EXPECT_EQ(captures.liveStreams(), 2);

  // The reason is written only when captures are unavailable, so a caller's text survives a
  // positive answer. Passing null is allowed when the reason is not wanted.
  std::string reason = "untouched";
  EXPECT_TRUE(captures.available(&reason));
  EXPECT_EQ(reason, "untouched");
  captures.setAvailable(false, "No taps here.");
  EXPECT_FALSE(captures.available(&reason));
  EXPECT_EQ(reason, "No taps here.");
  EXPECT_FALSE(captures.available(nullptr));
}

}  // namespace
}  // namespace tarnel::audio::test
