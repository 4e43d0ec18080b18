// Device streams under concurrent threads: a cycle thread paced on a manual clock, a
// notification thread, and the control thread that watches alive and destroys streams while
// both run. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/host/mac/core_audio_stream.h"
#include "tests/host_mac/mac_test_support.h"

namespace tarnel::audio {
namespace {

using test::device;
using test::ObjectId;
using test::PatternSource;
using test::SimAudioHardware;
using test::SimPort;

// Checks on the I/O thread that every block carries the cycle number the simulation wrote.
struct OrderedSink : InputSink {
  std::atomic<int> calls{0};
  std::atomic<int> disorder{0};
  float last = 0;
  void onInput(float const* data, int channels, int frames, double) noexcept override {
    float const v = data[0];
    for (int i = 0; i < channels * frames; ++i) {
      if (data[i] != v) disorder.fetch_add(1, std::memory_order_relaxed);
    }
    if (v <= last) disorder.fetch_add(1, std::memory_order_relaxed);
    last = v;
    calls.fetch_add(1, std::memory_order_release);
  }
};

constexpr std::uint64_t kPeriod = 5'333'333;  // 256 frames at 48 kHz, in nanosecond ticks

// Advances the manual clock one period at a time until the cycle thread has run `cycles` more.
void runCycles(SimPort& sim, std::uint64_t cycles) {
  std::uint64_t const target = sim.hw.clockedCycles() + cycles;
  while (sim.hw.clockedCycles() < target) {
    std::uint64_t const seen = sim.hw.clockedCycles();
    sim.timebase.advance(kPeriod);
    while (sim.hw.clockedCycles() == seen) std::this_thread::yield();
  }
}

TEST(DeviceStreamConcurrencyTest, ClockedCyclesNotificationsAndTeardown) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("dev", 0, 0);
  spec.input.buffers = {1, 1};  // through scratch
  spec.output.buffers = {1, 1};
  ObjectId const dev = sim.hw.addDevice(spec);
  sim.hw.setDefaultInput(dev);
  std::atomic<int> changes{0};
  sim.port->setChangeListener([&] { changes.fetch_add(1); });

  for (int round = 0; round < 5; ++round) {
    OrderedSink sink;
    PatternSource source;
    OpenResult in = sim.port->openInput("default-input", false, 256, sink);
    OpenResult out = sim.port->openOutput("coreaudio:dev", false, 256, source);
    ASSERT_EQ(in.code, 0) << in.message;
    ASSERT_EQ(out.code, 0) << out.message;
    sim.hw.startClockedCycles(dev, 256, kPeriod);

    // Notifications from another thread while cycles run: still-alive and system changes.
    std::atomic<bool> stop{false};
    std::thread notifier([&] {
      while (!stop.load()) {
        sim.hw.notify(dev, {{platform::kDeviceIsAlive}});
        sim.hw.notify(platform::kSystemObject, {{platform::kDeviceList}});
      }
    });
    runCycles(sim, 20);
    EXPECT_TRUE(in.stream->alive());
    // The rate changes on the notification side: the control thread sees the streams die.
    std::thread changer([&] { sim.hw.setNominalRate(dev, 44100 + round); });
    while (in.stream->alive() || out.stream->alive()) std::this_thread::yield();
    changer.join();
    // Destroyed while the cycle thread and the notifier still run.
    in.stream.reset();
    int const heard = sink.calls.load();
    runCycles(sim, 3);
    EXPECT_EQ(sink.calls.load(), heard);  // never called after destruction
    out.stream.reset();
    stop = true;
    notifier.join();
    sim.hw.stopClockedCycles();

    EXPECT_GE(heard, 20);
    EXPECT_EQ(sink.disorder.load(), 0);
    EXPECT_GE(source.calls.load(), 20);
    EXPECT_EQ(sim.hw.ioProcCount(), 0);
    EXPECT_EQ(sim.hw.listenerCount(), 3);
  }
  EXPECT_GT(changes.load(), 0);
  // Clearing the listener while notifications may arrive: after it returns none runs.
  std::thread late([&] {
    for (int i = 0; i < 200; ++i) sim.hw.notify(platform::kSystemObject, {{platform::kDeviceList}});
  });
  sim.port->setChangeListener({});
  int const settled = changes.load();
  late.join();
  EXPECT_EQ(changes.load(), settled);
}

TEST(DeviceStreamConcurrencyTest, PortDestroyedWhileNotificationsArrive) {
  SimPort sim;
  ObjectId const dev = sim.hw.addDevice(device("dev", 2, 2));
  std::atomic<int> calls{0};
  sim.port->setChangeListener([&] { calls.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) sim.hw.setDefaultOutput(dev);
  });
  while (calls.load() < 10) std::this_thread::yield();
  sim.port.reset();  // removal waits for a call in flight
  stop = true;
  notifier.join();
  EXPECT_EQ(sim.hw.listenerCount(), 0);
}

}  // namespace
}  // namespace tarnel::audio
