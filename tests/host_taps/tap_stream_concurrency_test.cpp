// A tap stream under three threads at once: the aggregate's clocked I/O cycles, process-list
// changes refreshed on the port's queue, and the control thread's alive, note and idle (run
// under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <thread>

#include "tests/host_taps/taps_test_support.h"

namespace tarnel::audio {
namespace {

using platform::ObjectId;
using test::TapSink;
using test::TapsRig;

constexpr std::uint64_t kPeriod = 5'333'333;  // 256 frames at 48 kHz, in nanosecond ticks

// Advances the manual clock one period at a time until the cycle thread has run `more` cycles.
void runCycles(TapsRig& rig, std::uint64_t more) {
  std::uint64_t const target = rig.hw.clockedCycles() + more;
  while (rig.hw.clockedCycles() < target) {
    rig.timebase.advance(kPeriod);
    std::this_thread::yield();
  }
}

TEST(TapStreamConcurrencyTest, ClockedAggregateFollowsProcessChanges) {
  TapsRig rig;
  rig.app("/Applications/Music.app", "com.music", "Music");
  rig.process(300, 1, "/Applications/Music.app/Contents/MacOS/Music", "com.music", true, 8);
  rig.process(999, 1, "/usr/bin/other", "org.other", true, 1);
  rig.settle();
  TapSink sink;
  CaptureResult r = rig.port->openApplication("com.music", {}, sink);
  ASSERT_EQ(r.code, 0) << r.message;
  auto* s = static_cast<TapStream*>(r.stream.get());
  std::atomic<int> listened{0};
  rig.port->setChangeListener([&] { listened.fetch_add(1); });
  rig.hw.startClockedCycles(s->aggregate(), 256, kPeriod);

  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 100; ++i) {
      std::int32_t const pid = 400 + i;
      rig.kernel.add({pid, 300, "/usr/libexec/decoder"});
      ObjectId const helper = rig.hw.addProcess({pid, std::nullopt, true, 16});
      rig.hw.removeProcess(helper);
      rig.kernel.remove(pid);
    }
    done.store(true);
  });
  int notes = 0;
  while (!done.load()) {
    runCycles(rig, 1);  // the clock moves with the cycles, so the capture keeps hearing
    if (!s->note().empty()) ++notes;
    EXPECT_EQ(s->idle(), "");
    EXPECT_TRUE(s->alive());
    std::vector<std::uint32_t> const targets = s->currentTargets();
    EXPECT_TRUE(targets.size() == 1 || targets.size() == 2);
  }
  changer.join();
  rig.settle();
  runCycles(rig, 3);
  rig.hw.stopClockedCycles();

  EXPECT_EQ(notes, 0);  // the music was heard all along
  EXPECT_EQ(s->currentTargets().size(), 1u);
  EXPECT_EQ(sink.calls.load(), int(rig.hw.clockedCycles()));
  EXPECT_EQ(sink.samples[0], 8.0f);  // the helpers are gone again
  EXPECT_EQ(listened.load(), 200);
  rig.port->setChangeListener({});
}

TEST(TapStreamConcurrencyTest, OpensAndClosesRaceRefreshes) {
  TapsRig rig;
  rig.process(300, 1, "/bin/a", "com.a", true, 1);
  rig.settle();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      ObjectId const p = rig.hw.addProcess({500 + i, "com.a.part", true, 2});
      rig.hw.removeProcess(p);
    }
    done.store(true);
  });
  TapSink sink;
  int opened = 0;
  while (!done.load() || opened < 10) {
    CaptureResult a = rig.port->openApplication("com.a", {}, sink);
    CaptureResult b = rig.port->openSystem({}, sink);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    EXPECT_EQ(a.stream->idle(), "");
    ++opened;
  }
  changer.join();
  rig.settle();
  EXPECT_EQ(rig.port->openCount(), 0u);
  EXPECT_TRUE(rig.hw.taps().empty());
  EXPECT_TRUE(rig.hw.aggregates().empty());
}

TEST(CoreAudioTapsConcurrencyTest, PortGoesWhileProcessesChange) {
  TapsRig rig;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    rig.port->setChangeListener([&] { calls.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      for (int i = 0; !stop.load(); ++i) {
        ObjectId const p = rig.hw.addProcess({1000 + i, "org.x", true, 0});
        rig.hw.removeProcess(p);
      }
    });
    while (calls.load() < 2) std::this_thread::yield();
    // Notifications in flight on the changer's thread and refreshes queued meet the
    // destructor; none may run on the port once it has returned.
    rig.port.reset();
    int const final = calls.load();
    stop.store(true);
    changer.join();
    EXPECT_EQ(calls.load(), final);
    rig.port = std::make_unique<CoreAudioTaps>(
        rig.clock, ProcessLayers{rig.hw, rig.kernel, rig.bundles, rig.names}, rig.permissions);
  }
}

}  // namespace
}  // namespace tarnel::audio
