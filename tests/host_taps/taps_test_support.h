#pragma once
// A capture port on the simulated hardware, a fake kernel and fake bundles, with a manual clock
// and the fake privacy layer; and a sink that records what the I/O thread hands in.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/host/mac/core_audio_taps.h"
#include "audio/host/mac/permissions.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/mac/tap_stream.h"
#include "audio/host/platform/bundle.h"
#include "audio/host/platform/privacy.h"
#include "audio/host/platform/proc_table.h"
#include "audio/host/platform/sim_audio_hardware.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::test {

using platform::ObjectId;
using platform::SimAudioHardware;

struct TapSink : InputSink {
  static constexpr std::size_t kSamples = 8 * 8192;
  std::vector<float> samples = std::vector<float>(kSamples, 0.0f);
  std::atomic<int> calls{0};
  std::atomic<int> channels{0};
  std::atomic<int> frames{0};
  std::atomic<double> timeMs{0};
  void onInput(float const* data, int ch, int fr, double t) noexcept override {
    std::size_t const n = std::min(kSamples, std::size_t(ch) * std::size_t(fr));
    std::copy(data, data + n, samples.begin());
    channels.store(ch);
    frames.store(fr);
    timeMs.store(t);
    calls.fetch_add(1, std::memory_order_release);
  }
};

struct TapsRig {
  platform::ManualTimebase timebase{1, 1, 1'000'000'000, 1'700'000'000'000'000};
  SystemClock clock{timebase};
  SimAudioHardware hw{timebase};
  platform::FakeKernelProcesses kernel;
  platform::FakeBundles bundles;
  AppNames names;
  platform::FakePrivacy privacy;
  Permissions permissions{privacy};
  std::unique_ptr<CoreAudioTaps> port;

  TapsRig() {
    kernel.self = 200;
    kernel.add({200, 100, "/usr/libexec/tarnel-audio"});
    port = std::make_unique<CoreAudioTaps>(clock, ProcessLayers{hw, kernel, bundles, names},
                                           permissions);
  }

  // A process the kernel lists, with an audio object when `object` is set.
  ObjectId process(std::int32_t pid, std::int32_t parent, std::string path,
                   std::optional<std::string> bundleId, bool running, float sound = 0.0f,
                   bool object = true) {
    kernel.add({pid, parent, std::move(path)});
    if (!object) return 0;
    return hw.addProcess({pid, std::move(bundleId), running, sound});
  }
  // An application bundle the fake bundle layer knows.
  void app(std::string const& path, std::string id, std::string name) {
    bundles.set(path, {std::move(id), std::move(name)});
  }
  void advanceMs(double ms) { timebase.advance(std::uint64_t(ms * 1e6)); }
  void settle() { port->waitForNotifications(); }
};

}  // namespace tarnel::audio::test
