// Cost of one 256-frame block of a sine generator at 48 kHz: the per-sample libm formula that
// the generator is defined by, beside the generator as it renders (phases stepped one by one,
// sines in vector lanes) and the vector sine alone in each instruction set.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/engine/dsp/vector_sine.h"
#include "audio/engine/render.h"

namespace {

using namespace tarnel::audio;

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
constexpr double kFrequency = 997.0;

void BM_SineLibmReference(benchmark::State& state) {
  constexpr double twoPi = 2.0 * std::numbers::pi;
  double const inc = twoPi * kFrequency / kRate;
  std::vector<float> out(kBlock);
  double phase = 0.0;
  float const level = 0.5f;
  for (auto _ : state) {
    for (int k = 0; k < kBlock; ++k) {
      out[k] = static_cast<float>(std::sin(phase)) * level;
      phase += inc;
      if (phase >= twoPi) phase -= twoPi;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SineLibmReference)->Unit(benchmark::kNanosecond);

void BM_SineGenerator(benchmark::State& state) {
  Plan plan;
  GeneratorState gen;
  PlanSource s;
  s.kind = PlanSource::kindGenerator;
  s.channels = 1;
  s.frequency = kFrequency;
  s.level = 0.5f;
  s.generator = &gen;
  s.output.reset(1, kBlock);
  render::Block b{plan};
  b.frames = kBlock;
  b.sampleRate = kRate;
  for (auto _ : state) {
    render::renderSource(b, s);
    benchmark::DoNotOptimize(s.output.ptrs[0]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SineGenerator)->Unit(benchmark::kNanosecond);

// Argument: 0 baseline, 1 AVX2 with FMA (reported as an error where the processor lacks it).
void BM_VectorSine(benchmark::State& state) {
  LaneIsa const isa = state.range(0) == 0 ? LaneIsa::baseline : LaneIsa::avx2Fma;
  if (!laneIsaSupported(isa)) {
    state.SkipWithError("the processor lacks AVX2 with FMA");
    return;
  }
  std::vector<double> phases(kBlock), sines(kBlock);
  for (int k = 0; k < kBlock; ++k) phases[k] = std::fmod(k * 0.1305, 2.0 * std::numbers::pi);
  for (auto _ : state) {
    dsp::vectorSine(phases.data(), sines.data(), kBlock, isa);
    benchmark::DoNotOptimize(sines.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VectorSine)->ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
