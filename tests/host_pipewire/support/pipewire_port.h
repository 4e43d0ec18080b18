#pragma once
// The device port on the PipeWire layer, as the program composes it, for tests against a
// PipeWireServer; and the sinks and sources the tests hand to its streams.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/host/mac/core_audio_devices.h"
#include "audio/host/mac/permissions.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/linux_audio_hardware.h"
#include "audio/host/platform/privacy.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::test {

struct PipeWirePort {
  std::mutex logMutex;
  std::vector<std::string> log;
  SystemClock clock{platform::linuxTimebase()};
  platform::PipeWireAudioHardware hw{platform::linuxTimebase(), [this](std::string const& line) {
                                       std::lock_guard lock(logMutex);
                                       log.push_back(line);
                                     }};
  platform::FakePrivacy privacy;
  Permissions permissions{privacy};
  CoreAudioDevices port{clock, hw, permissions};

  std::optional<DeviceInfo> find(std::string const& key) {
    for (DeviceInfo const& d : port.list()) {
      if (d.key == key) return d;
    }
    return std::nullopt;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex);
    return log;
  }
};

// A phase-continuous sine on every channel.
struct ToneSource : OutputSource {
  explicit ToneSource(double frequency = 1000.0, double amplitude = 0.25, double rate = 48000.0)
      : step(2 * M_PI * frequency / rate), amplitude(amplitude) {}
  double const step;
  double const amplitude;
  double phase = 0;
  std::atomic<int> calls{0};
  std::atomic<int> lastFrames{0};
  void onOutput(float* data, int channels, int frames, double) noexcept override {
    for (int j = 0; j < frames; ++j) {
      float const v = float(amplitude * std::sin(phase));
      phase = std::fmod(phase + step, 2 * M_PI);
      for (int c = 0; c < channels; ++c) data[j * channels + c] = v;
    }
    lastFrames.store(frames, std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_release);
  }
};

// Keeps the first seconds of what an input delivers, in storage sized up front.
struct CaptureSink : InputSink {
  static constexpr std::size_t kSamples = 2 * 48000 * 20;
  std::vector<float> samples = std::vector<float>(kSamples, 0.0f);
  std::atomic<std::size_t> written{0};
  std::atomic<int> calls{0};
  int channels = 0;
  void onInput(float const* data, int ch, int frames, double) noexcept override {
    channels = ch;
    std::size_t const at = written.load(std::memory_order_relaxed);
    std::size_t const n = std::min(kSamples - at, std::size_t(ch) * std::size_t(frames));
    std::copy(data, data + n, samples.begin() + std::ptrdiff_t(at));
    written.store(at + n, std::memory_order_release);
    calls.fetch_add(1, std::memory_order_release);
  }
  // Frames since the first loud sample.
  std::size_t loudFrames() const {
    std::size_t const n = written.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (std::fabs(samples[i]) > 1e-3f) return (n - i) / std::size_t(std::max(channels, 1));
    }
    return 0;
  }
};

}  // namespace tarnel::audio::test
