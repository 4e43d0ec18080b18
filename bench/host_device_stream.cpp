// One I/O cycle of a device stream on the simulated hardware: the in-place path (one
// interleaved buffer) against the scratch path (one buffer per channel), input and output.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/host/mac/core_audio_devices.h"
#include "audio/host/platform/privacy.h"
#include "audio/host/platform/sim_audio_hardware.h"

namespace {

using namespace tarnel::audio;
using platform::SimAudioHardware;

struct NullSink : InputSink {
  float sum = 0;
  void onInput(float const* data, int, int, double) noexcept override { sum += data[0]; }
};
struct NullSource : OutputSource {
  void onOutput(float* data, int channels, int frames, double) noexcept override {
    for (int i = 0; i < channels * frames; ++i) data[i] = 0.25f;
  }
};

void cycle(benchmark::State& state, bool split, bool output) {
  int const channels = int(state.range(0));
  std::uint32_t const frames = 256;
  platform::ManualTimebase timebase(1, 1);
  SystemClock clock(timebase);
  SimAudioHardware hw(timebase);
  platform::FakePrivacy privacy;
  Permissions permissions(privacy);
  CoreAudioDevices port(clock, hw, permissions);

  SimAudioHardware::DeviceSpec spec;
  spec.uid = "dev";
  SimAudioHardware::Side side;
  if (split) {
    side.buffers.assign(std::size_t(channels), 1);
  } else {
    side = SimAudioHardware::floatSide(std::uint32_t(channels));
  }
  (output ? spec.output : spec.input) = side;
  platform::ObjectId const dev = hw.addDevice(spec);

  NullSink sink;
  NullSource source;
  OpenResult r = output ? port.openOutput("coreaudio:dev", false, int(frames), source)
                        : port.openInput("coreaudio:dev", false, int(frames), sink);
  if (r.code != 0) {
    state.SkipWithError(r.message.c_str());
    return;
  }
  std::size_t const buffers = split ? std::size_t(channels) : 1;
  std::uint32_t const perBuffer = split ? 1 : std::uint32_t(channels);
  std::vector<std::uint8_t> bytes(platform::bufferListBytes(std::uint32_t(buffers)));
  auto* list = reinterpret_cast<platform::BufferList*>(bytes.data());
  list->count = std::uint32_t(buffers);
  std::vector<std::vector<float>> data(buffers, std::vector<float>(perBuffer * frames, 0.5f));
  for (std::size_t i = 0; i < buffers; ++i) {
    list->buffers[i] = {perBuffer, std::uint32_t(data[i].size() * 4), data[i].data()};
  }
  platform::TimeStamp const t{0, timebase.now(), platform::kTimeHostValid};
  for (auto _ : state) {
    hw.runCycle(dev, output ? nullptr : list, &t, output ? list : nullptr, &t);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  benchmark::DoNotOptimize(sink.sum);
}

void InputInterleaved(benchmark::State& s) {
  cycle(s, false, false);
}
void InputSplit(benchmark::State& s) {
  cycle(s, true, false);
}
void OutputInterleaved(benchmark::State& s) {
  cycle(s, false, true);
}
void OutputSplit(benchmark::State& s) {
  cycle(s, true, true);
}

BENCHMARK(InputInterleaved)->Arg(2)->Arg(8);
BENCHMARK(InputSplit)->Arg(2)->Arg(8);
BENCHMARK(OutputInterleaved)->Arg(2)->Arg(8);
BENCHMARK(OutputSplit)->Arg(2)->Arg(8);

}  // namespace
