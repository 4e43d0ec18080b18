#pragma once
// Shared rig of the Host tests: a Host on a manual clock and scripted ports, stepped block by
// block, with a hand-made plan whose outputs play a constant 1.0 and an output table of one
// device and one tap that the test reads.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/plan.h"
#include "audio/host/host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_ports.h"

namespace tarnel::audio::test {

class HostRig {
 public:
  HostRig() : host(std::make_unique<Host>(devices, clock, nullptr, nullptr, &captures)) {}
  ~HostRig() { destroyHost(); }

  double periodMs() const {
    return host->settings.blockFrames * 1000.0 / host->settings.sampleRate;
  }

  // Builds the engine with the thread enabled and waits for the block thread's first sleep.
  void start(EngineSettings settings = {}) {
    host->threadEnabled = true;
    host->rebuildEngine(settings);
    ASSERT_TRUE(clock.awaitSleepers(1));
  }

  // Wakes the block thread lateMs after its deadline and waits until it sleeps again; returns
  // the deadline it was woken for.
  double step(double lateMs = 0.0) {
    double const d = clock.nextDeadline();
    clock.setNow(d + lateMs);
    EXPECT_TRUE(clock.awaitSleepers(1));
    return d;
  }

  // Runs fn on another thread, stepping every sleeper until fn returns (for operations that
  // wait for the block thread, such as stop and rebuildEngine).
  void whileStepping(std::function<void()> const& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done.store(true);
    });
    while (!done.load()) {
      if (clock.sleepers() > 0) {
        clock.advanceToNextDeadline();
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
  }

  void destroyHost() {
    if (host) whileStepping([&] { host.reset(); });
  }

  // Hands the engine a plan whose stream output "tap" and device output "dev" (2 channels
  // each) play 1.0, and publishes a table with the tap and one 2-channel device playing "dev".
  void playOnes() {
    int const frames = host->settings.blockFrames;
    ones.reset(2, frames);
    for (float& v : ones.storage) v = 1.0f;
    auto plan = std::make_unique<Plan>();
    preparePlanHeader(*plan, 1, frames);
    prepareMeterPoints(*plan, {});
    prepareWorkAreas(*plan, 2);
    for (std::int32_t kind : {SinkInfo::stream, SinkInfo::device}) {
      PlanSink& s = plan->sinks.emplace_back();
      s.info.name = kind == SinkInfo::stream ? "tap" : "dev";
      s.info.kind = kind;
      s.info.channels = 2;
      s.source = &ones;
      s.rows = 2;
      s.cols = 2;
      s.matrix = {1.0f, 0.0f, 0.0f, 1.0f};
      s.target = 1.0f;
      s.out.reset(2, frames);
    }
    host->engine->handOver(std::move(plan));

    tap = std::make_shared<StreamTap>("tap", 2, frames);
    SyncBuffer::Config config;
    config.channels = 2;
    config.engineRate = host->settings.sampleRate;
    config.sourceRate = host->settings.sampleRate;
    config.maxBlock = 4096;
    deviceBuffer = std::make_shared<SyncBuffer>(config);
    deviceState = std::make_shared<Host::OutState>();
    deviceState->block.assign(2 * static_cast<std::size_t>(frames), 0.0f);
    auto table = std::make_unique<Host::OutTable>();
    Host::OutTable::Entry dev;
    dev.buffer = deviceBuffer.get();
    dev.state = deviceState.get();
    dev.channels = 2;
    dev.sinks = {{SinkInfo::device, "dev"}};
    table->entries.push_back(dev);
    Host::OutTable::Entry tapEntry;
    tapEntry.tap = tap.get();
    table->entries.push_back(tapEntry);
    table->keep = {tap, deviceBuffer, deviceState};
    host->outTable->publish(std::move(table));
  }

  // Takes every filled chunk of the tap (and gives it back to the free ring).
  std::vector<StreamTap::Chunk> drainTap() {
    std::vector<StreamTap::Chunk> out;
    while (StreamTap::Chunk* c = tap->filled.pop()) {
      out.push_back(*c);
      samples.emplace_back(c->data, c->data + c->frames * c->channels);
      tap->free.push(c);
    }
    return out;
  }

  ManualClock clock;
  ScriptedDevices devices;
  ScriptedCaptures captures;
  std::unique_ptr<Host> host;
  Buffer ones;
  std::shared_ptr<StreamTap> tap;
  std::shared_ptr<SyncBuffer> deviceBuffer;
  std::shared_ptr<Host::OutState> deviceState;
  std::vector<std::vector<float>> samples;  // of the drained chunks, in order
};

}  // namespace tarnel::audio::test
