// Cost of Engine::process for one 256-frame block at 48 kHz of a hand-built plan with 32
// stereo channels with full strips, 4 aux buses, 2 mixes and 4 outputs; the figure to compare
// is the block period, 256 / 48000 s = 5.33 ms.

#include <benchmark/benchmark.h>

#include "tests/engine/runtime/rich_plan.h"

namespace {

using namespace tarnel::audio;
using namespace tarnel::audio::test;

// Argument: render workers beside the block thread (the plan gets a lane for each).
void BM_EngineProcessBlock(benchmark::State& state) {
  EngineConfig config = testConfig();
  config.renderWorkers = static_cast<int>(state.range(0));
  Engine e(config);
  RichState st;
  e.handOver(richPlan(st, 1, 1.0f, RichShape{2, 16, 2, config.renderWorkers + 1}));
  std::int64_t n = 0;
  for (; n < 64; ++n) renderBlock(e, n);  // past the first block's ramps and glides
  for (auto _ : state) {
    renderBlock(e, n++);
    benchmark::ClobberMemory();
  }
  // Elapsed time over the audio time rendered: the share of the block period used.
  double const periodSeconds = static_cast<double>(kBlock) / kRate;
  state.counters["period_fraction"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * periodSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineProcessBlock)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
