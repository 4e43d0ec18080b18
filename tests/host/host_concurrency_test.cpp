// The Host under real concurrency: listeners firing on platform threads while Hosts are made
// and destroyed, and the block thread running freely while the server thread republishes
// output tables, drains the tap and a device thread reads the output buffer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host_support.h"

namespace tarnel::audio {
namespace {

TEST(HostConcurrency, ListenersNeverRunOnADestroyedHost) {
  test::ManualClock clock;
  test::ScriptedDevices devices;
  test::ScriptedCaptures captures;
  std::atomic<bool> stop{false};
  std::vector<std::thread> platform;
  for (int i = 0; i < 2; ++i) {
    platform.emplace_back([&, i] {
      while (!stop.load(std::memory_order_acquire)) {
        if (i == 0) {
          devices.fireChange();
        } else {
          captures.fireChange();
        }
      }
    });
  }
  int seen = 0;
  for (int round = 0; round < 300; ++round) {
    auto host = std::make_unique<Host>(devices, clock, nullptr, nullptr, &captures);
    while (!host->devicesChanged.load()) std::this_thread::yield();
    ++seen;
    host.reset();
  }
  stop.store(true);
  for (auto& t : platform) t.join();
  EXPECT_EQ(seen, 300);
}

TEST(HostConcurrency, FreeRunningBlockThreadAgainstServerAndDevice) {
  test::HostRig rig;
  rig.start();
  rig.playOnes();
  std::atomic<bool> stop{false};
  // The clock moves whenever the block thread sleeps.
  std::thread time([&] {
    while (!stop.load(std::memory_order_acquire)) {
      if (rig.clock.sleepers() > 0) rig.clock.advanceToNextDeadline();
      std::this_thread::yield();
    }
  });
  // A device thread reads the output buffer at its own pace.
  std::shared_ptr<SyncBuffer> const buffer = rig.deviceBuffer;
  std::thread device([&] {
    std::vector<float> left(256), right(256);
    float* planar[2] = {left.data(), right.data()};
    while (!stop.load(std::memory_order_acquire)) {
      buffer->read(planar, 256, rig.clock.nowMs());
      std::this_thread::yield();
    }
  });
  // The server thread drains the tap and republishes the table, collecting what comes back.
  std::uint64_t drained = 0;
  for (int round = 0; round < 3000; ++round) {
    drained += rig.drainTap().size();
    rig.samples.clear();
    if (round % 10 == 0) {
      auto table = std::make_unique<Host::OutTable>(*rig.host->outTable->latest());
      rig.host->outTable->publish(std::move(table));
    }
    rig.host->outTable->collect();
    std::this_thread::yield();
  }
  while (drained < 100) {
    drained += rig.drainTap().size();
    std::this_thread::yield();
  }
  stop.store(true);
  time.join();
  device.join();
  EXPECT_GE(rig.host->blocks.load(), 100u);
  EXPECT_GE(drained, 100u);
}

}  // namespace
}  // namespace tarnel::audio
