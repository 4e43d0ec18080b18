// The PipeWire layer in a private PipeWire at a 256-frame quantum: the data thread's CPU time
// per period with an output stream whose engine does nothing (the layer and the graph's own
// cost), beside the same with a 2-channel sine engine; and the round-trip latency from an
// output on a null sink, through its monitor linked to a virtual source, to an input on that
// source (both stamped on the host clock by the layer). Iteration times are polling steps; the
// counters are the figures.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tests/host_pipewire/support/pipewire_port.h"
#include "tests/host_pipewire/support/pipewire_server.h"

namespace {

using namespace tarnel::audio;
using namespace tarnel::audio::test;

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Sums the data thread's CPU time between consecutive periods.
struct CpuSource : OutputSource {
  explicit CpuSource(bool tone) : tone(tone) {}
  bool const tone;
  double phase = 0;
  double last = -1;
  std::atomic<double> totalUs{0};
  std::atomic<int> periods{0};
  std::atomic<int> frames{0};
  void onOutput(float* data, int channels, int frames, double) noexcept override {
    this->frames.store(frames);
    for (int j = 0; j < frames; ++j) {
      float const v = tone ? float(0.25 * std::sin(phase)) : 0.0f;
      phase = std::fmod(phase + 0.13, 2 * M_PI);
      for (int c = 0; c < channels; ++c) data[j * channels + c] = v;
    }
    double const now = threadCpuUs();
    if (last >= 0) {
      totalUs.store(totalUs.load() + (now - last));
      periods.fetch_add(1);
    }
    last = now;
  }
};

void periodCost(benchmark::State& state, bool tone) {
  PipeWireServer server;
  server.start();
  server.createSink("bench_sink", "Bench");
  PipeWirePort p;
  if (!waitFor([&] { return p.find("coreaudio:bench_sink").has_value(); })) {
    state.SkipWithError("no sink");
    return;
  }
  CpuSource source(tone);
  OpenResult opened = p.port.openOutput("coreaudio:bench_sink", false, 256, source);
  if (opened.code != 0) {
    state.SkipWithError(opened.message.c_str());
    return;
  }
  waitFor([&] { return source.periods.load() > 50; });
  double const startUs = source.totalUs.load();
  int const startPeriods = source.periods.load();
  for (auto _ : state) {
    int const at = source.periods.load();
    waitFor([&] { return source.periods.load() > at; }, std::chrono::seconds(5));
  }
  int const periods = source.periods.load() - startPeriods;
  state.counters["cpu_us_per_period"] =
      periods > 0 ? (source.totalUs.load() - startUs) / periods : 0.0;
  state.counters["frames_per_period"] = source.frames.load();
}

void BM_PipeWirePeriodSilentEngine(benchmark::State& state) {
  periodCost(state, false);
}
void BM_PipeWirePeriodSineEngine(benchmark::State& state) {
  periodCost(state, true);
}
BENCHMARK(BM_PipeWirePeriodSilentEngine)->Iterations(500)->UseRealTime();
BENCHMARK(BM_PipeWirePeriodSineEngine)->Iterations(500)->UseRealTime();

// An impulse every 0.25 s, stamped with the time its frame is heard.
struct ImpulseSource : OutputSource {
  std::atomic<double> sentMs{0};
  std::atomic<int> sent{0};
  long frame = 0;
  void onOutput(float* data, int channels, int frames, double timeMs) noexcept override {
    for (int j = 0; j < frames; ++j, ++frame) {
      bool const impulse = frame % 12000 == 0;
      for (int c = 0; c < channels; ++c) data[j * channels + c] = impulse ? 1.0f : 0.0f;
      if (impulse) {
        sentMs.store(timeMs + j * 1000.0 / 48000.0);
        sent.fetch_add(1);
      }
    }
  }
};

struct ImpulseSink : InputSink {
  std::atomic<double> heardMs{0};
  std::atomic<int> heard{0};
  void onInput(float const* data, int channels, int frames, double timeMs) noexcept override {
    for (int j = 0; j < frames; ++j) {
      if (data[j * channels] > 0.5f) {
        heardMs.store(timeMs + j * 1000.0 / 48000.0);
        heard.fetch_add(1);
      }
    }
  }
};

void BM_PipeWireRoundTrip(benchmark::State& state) {
  PipeWireServer server;
  server.start();
  server.createSink("bench_sink", "Bench");
  server.createVirtualSource("bench_loop", "Loop");
  PipeWirePort p;
  if (!waitFor([&] { return p.find("coreaudio:bench_sink") && p.find("coreaudio:bench_loop"); })) {
    state.SkipWithError("no devices");
    return;
  }
  waitFor([&] {
    return server.run("pw-link bench_sink:monitor_FL bench_loop:input_FL 2>/dev/null") == 0;
  });
  ImpulseSink sink;
  OpenResult in = p.port.openInput("coreaudio:bench_loop", false, 256, sink);
  ImpulseSource source;
  OpenResult out = p.port.openOutput("coreaudio:bench_sink", false, 256, source);
  if (in.code != 0 || out.code != 0) {
    state.SkipWithError("open failed");
    return;
  }
  double total = 0;
  int count = 0;
  for (auto _ : state) {
    int const at = sink.heard.load();
    if (!waitFor([&] { return sink.heard.load() > at; }, std::chrono::seconds(5))) {
      state.SkipWithError("no impulse came back");
      return;
    }
    total += sink.heardMs.load() - source.sentMs.load();
    ++count;
  }
  // The stamps are shifted by each stream's latency (heard time on output, captured time on
  // input); the graph's own round trip adds both back.
  double const stamped = count ? total / count : 0.0;
  state.counters["stamped_difference_ms"] = stamped;
  state.counters["round_trip_ms"] =
      stamped + in.stream->format().latencyMs + out.stream->format().latencyMs;
}
BENCHMARK(BM_PipeWireRoundTrip)->Iterations(20)->UseRealTime();

}  // namespace
