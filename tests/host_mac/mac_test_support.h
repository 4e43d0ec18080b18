#pragma once
// A device port on the simulated hardware with a manual clock and the fake privacy layer.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/host/mac/core_audio_devices.h"
#include "audio/host/mac/permissions.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/privacy.h"
#include "audio/host/platform/sim_audio_hardware.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::test {

using platform::ObjectId;
using platform::SimAudioHardware;

struct SimPort {
  platform::ManualTimebase timebase{1, 1, 1'000'000'000, 1'700'000'000'000'000};
  SystemClock clock{timebase};
  SimAudioHardware hw{timebase};
  platform::FakePrivacy privacy;
  Permissions permissions{privacy};
  std::unique_ptr<CoreAudioDevices> port =
      std::make_unique<CoreAudioDevices>(clock, hw, permissions);
};

// A device with the given channels in each direction, as one interleaved float buffer each.
inline SimAudioHardware::DeviceSpec device(std::string uid, std::uint32_t inputs,
                                           std::uint32_t outputs, double rate = 48000.0) {
  SimAudioHardware::DeviceSpec spec;
  spec.uid = std::move(uid);
  spec.name = "Device " + spec.uid;
  if (inputs > 0) spec.input = SimAudioHardware::floatSide(inputs, rate);
  if (outputs > 0) spec.output = SimAudioHardware::floatSide(outputs, rate);
  spec.nominalRate = rate;
  spec.rates = {{rate, rate}};
  return spec;
}

}  // namespace tarnel::audio::test

namespace tarnel::audio::test {

// Records what the I/O thread hands in, into storage sized up front (it must not allocate).
struct RecordingSink : InputSink {
  static constexpr std::size_t kSamples = 8 * 8192;
  std::vector<float> samples = std::vector<float>(kSamples, 0.0f);
  std::atomic<int> calls{0};
  int channels = 0;
  int frames = 0;
  double timeMs = 0;
  float const* pointer = nullptr;
  void onInput(float const* data, int ch, int fr, double t) noexcept override {
    channels = ch;
    frames = fr;
    timeMs = t;
    pointer = data;
    std::size_t const n = std::min(kSamples, std::size_t(ch) * std::size_t(fr));
    std::copy(data, data + n, samples.begin());
    calls.fetch_add(1, std::memory_order_release);
  }
};

// Writes 1000 × frame + channel + 1 into every sample.
struct PatternSource : OutputSource {
  std::atomic<int> calls{0};
  int channels = 0;
  int frames = 0;
  double timeMs = 0;
  float* pointer = nullptr;
  void onOutput(float* data, int ch, int fr, double t) noexcept override {
    channels = ch;
    frames = fr;
    timeMs = t;
    pointer = data;
    for (int j = 0; j < fr; ++j) {
      for (int c = 0; c < ch; ++c) data[j * ch + c] = float(1000 * j + c + 1);
    }
    calls.fetch_add(1, std::memory_order_release);
  }
};

// The buffers of one I/O cycle: a buffer list over owned sample storage.
class Cycle {
 public:
  // One buffer per entry: its channel count and frames; a negative channel count makes a
  // buffer of that many channels without data.
  Cycle(std::vector<int> const& channels, std::vector<std::uint32_t> const& frames)
      : bytes_(platform::bufferListBytes(std::uint32_t(channels.size())), 0),
        data_(channels.size()) {
    list()->count = std::uint32_t(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
      std::uint32_t const c = std::uint32_t(std::abs(channels[i]));
      data_[i].assign(std::size_t(c) * frames[i], -1.0f);
      list()->buffers[i].channels = c;
      list()->buffers[i].byteSize = std::uint32_t(data_[i].size() * sizeof(float));
      list()->buffers[i].data = channels[i] < 0 ? nullptr : data_[i].data();
    }
  }
  platform::BufferList* list() { return reinterpret_cast<platform::BufferList*>(bytes_.data()); }
  std::vector<float>& data(std::size_t i) { return data_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::vector<float>> data_;
};

inline platform::TimeStamp hostTime(std::uint64_t ticks) {
  return platform::TimeStamp{0, ticks, platform::kTimeHostValid};
}

}  // namespace tarnel::audio::test
