// Cost of the real-time DSP calls per 256-frame stereo block at 48 kHz: a full channel strip
// (alone and in groups of vector lanes), SyncBuffer write + read, the program strip, the
// limiter, delay line, level meter and detector levels alone, and
// LoudnessMeter::add with true peak beside libebur128 measuring the same four readings on the
// same signal.
//
// libebur128 is loaded at run time (Debian libebur128-1, headers from libebur128-dev), so the
// comparison needs no link-time dependency; without it that benchmark reports an error.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/document/mix.h"
#include "audio/document/strip.h"
#include "audio/engine/dsp/channel_group.h"
#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/dsp/compressor.h"
#include "audio/engine/dsp/delay_line.h"
#include "audio/engine/dsp/level_meter.h"
#include "audio/engine/dsp/limiter.h"
#include "audio/engine/dsp/loudness_meter.h"
#include "audio/engine/dsp/strip_processor.h"
#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/dsp/true_peak.h"

#if __has_include(<ebur128.h>)
#include <ebur128.h>
#define TARNEL_HAVE_EBUR128_HEADER 1
#else
#define TARNEL_HAVE_EBUR128_HEADER 0
#endif

namespace {

using namespace tarnel::audio;

constexpr int kRate = 48000;
constexpr int kBlock = 256;

// Two seconds of programme-like stereo: two tones and some noise.
struct Signal {
  std::vector<float> left, right, interleaved;
  Signal() {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    int const n = 2 * kRate;
    left.resize(n);
    right.resize(n);
    interleaved.resize(2 * n);
    for (int i = 0; i < n; ++i) {
      double const t = double(i) / kRate;
      left[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * t)) + noise(rng);
      right[i] = float(0.3 * std::sin(2 * std::numbers::pi * 3100 * t)) + noise(rng);
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }
  }
  int blocks() const { return int(left.size()) / kBlock; }
};

Signal const& signal() {
  static Signal const s;
  return s;
}

// Two channel buffers that take the signal's blocks in turn, for the calls that work in place.
struct StereoBlocks {
  Signal const& sig = signal();
  std::vector<float> l = std::vector<float>(kBlock), r = std::vector<float>(kBlock);
  float* ch[2] = {l.data(), r.data()};
  int b = 0;

  // The next block, copied into the buffers.
  float* const* next() {
    std::copy_n(sig.left.begin() + b * kBlock, kBlock, l.begin());
    std::copy_n(sig.right.begin() + b * kBlock, kBlock, r.begin());
    b = (b + 1) % sig.blocks();
    return ch;
  }
};

// The full strip of BM_ChannelStrip and BM_ChannelStripGroup.
ChannelProcConfig fullStrip() {
  Strip s;
  s.gate = GateSettings{-60.0, -80.0, 1.0, 50.0, 150.0};
  s.highpassHz = 80.0;
  s.lowpassHz = 18000.0;
  s.eq = {EqBand{EqBand::lowShelf, 120, 2, 0.7}, EqBand{EqBand::peak, 400, -3, 1.5},
          EqBand{EqBand::peak, 2500, 2, 1}, EqBand{EqBand::highShelf, 9000, 1.5, 0.7}};
  s.compressor = CompressorSettings{};
  s.deesser = DeesserSettings{};
  return ChannelProcConfig::make(s, kRate);
}

void BM_ChannelStrip(benchmark::State& state) {
  ChannelProcConfig const config = fullStrip();
  ChannelProcessor p(2);
  StereoBlocks blocks;
  std::vector<float> scratch(2 * kBlock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.process(config, blocks.next(), 2, kBlock, nullptr, scratch.data()));
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ChannelStrip);

// Full strips in groups: arguments strips, channels per strip and mode (0: one strip after
// another through ChannelProcessor::process, 1: one group on the baseline kernels, 2: one group
// on the AVX2 kernels). The "strip" counter is the time per strip and block.
void BM_ChannelStripGroup(benchmark::State& state) {
  int const strips = int(state.range(0));
  int const channels = int(state.range(1));
  int const mode = int(state.range(2));
  if (mode == 2 && !laneIsaSupported(LaneIsa::avx2Fma)) {
    state.SkipWithError("no AVX2 and FMA on this processor");
    return;
  }
  ChannelProcConfig const config = fullStrip();
  std::vector<ChannelProcessor> procs;
  for (int s = 0; s < strips; ++s) procs.emplace_back(channels);
  Signal const& sig = signal();
  std::size_t const rows = std::size_t(strips * channels);
  std::vector<std::vector<float>> audio(rows, std::vector<float>(kBlock));
  std::vector<float*> ptrs(rows);
  for (std::size_t i = 0; i < rows; ++i) ptrs[i] = audio[i].data();
  std::vector<float> scratch(std::size_t(std::max(kGroupChannels, channels)) * kBlock);
  int b = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<float> const& from = i % 2 == 0 ? sig.left : sig.right;
      std::copy_n(from.begin() + b * kBlock, kBlock, audio[i].begin());
    }
    StripLane lanes[kGroupLanes];
    for (int s = 0; s < strips; ++s) {
      float* const* x = ptrs.data() + s * channels;
      if (mode == 0) {
        benchmark::DoNotOptimize(
            procs[std::size_t(s)].process(config, x, channels, kBlock, nullptr, scratch.data()));
      } else {
        lanes[s] = StripLane{&config, &procs[std::size_t(s)], x, channels, nullptr, {}};
      }
    }
    if (mode != 0) {
      processStripGroup(lanes, strips, kBlock, scratch.data(),
                        mode == 2 ? LaneIsa::avx2Fma : LaneIsa::baseline);
      benchmark::DoNotOptimize(lanes[0].result);
    }
    b = (b + 1) % sig.blocks();
  }
  state.counters["strip"] = benchmark::Counter(
      double(strips), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChannelStripGroup)
    ->ArgNames({"strips", "channels", "mode"})
    ->ArgsProduct({{1}, {1}, {0}})
    ->ArgsProduct({{2, 4}, {1}, {0, 1, 2}})
    ->ArgsProduct({{2, 4}, {2}, {0, 1, 2}});

void BM_ProgramStrip(benchmark::State& state) {
  ProgramSettings s;
  s.pan = 0.2;
  s.strip.highpassHz = 30.0;
  s.strip.eq = {EqBand{EqBand::peak, 3000, -1, 1}};
  s.strip.compressor = CompressorSettings{};
  StripConfig const config = StripConfig::program(s, 2, kRate);
  StripProcessor p;
  p.prepare(2, kRate, kRate);
  StereoBlocks blocks;
  std::vector<float> row(kBlock, 1.0f), scratch(2 * kBlock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        p.process(config, blocks.next(), kBlock, row.data(), row.data(), scratch.data()));
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ProgramStrip);

void BM_SyncBufferWriteRead(benchmark::State& state) {
  SyncBuffer buffer(SyncBuffer::Config{2, kRate, kRate, 60.0, 2000.0, kBlock});
  Signal const& sig = signal();
  std::vector<float> l(kBlock), r(kBlock);
  float* out[] = {l.data(), r.data()};
  double const blockMs = kBlock * 1000.0 / kRate;
  std::uint32_t seq = 0;
  int b = 0;
  auto step = [&] {
    buffer.write(sig.interleaved.data() + 2 * b * kBlock, kBlock, 1000.0 + seq * blockMs, seq,
                 false, false);
    buffer.read(out, kBlock, 1000.0 + seq * blockMs);
    ++seq;
    b = (b + 1) % sig.blocks();
  };
  for (int i = 0; i < 100; ++i) step();  // past the first resync
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(l.data());
  }
  if (buffer.underruns() != 0) state.SkipWithError("underruns in the steady state");
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_SyncBufferWriteRead);

void BM_LoudnessMeterAdd(benchmark::State& state) {
  LoudnessMeter m;
  m.prepare(2, kRate);
  Signal const& sig = signal();
  int b = 0;
  for (auto _ : state) {
    float const* ch[] = {sig.left.data() + b * kBlock, sig.right.data() + b * kBlock};
    m.add(ch, 2, kBlock);
    b = (b + 1) % sig.blocks();
  }
  benchmark::DoNotOptimize(m.integrated.load());
  state.counters["integrated"] = m.integrated.load();
  state.counters["truePeak"] = m.truePeak.load();
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_LoudnessMeterAdd);

// The oversampling stage alone, both channels of one block.
void BM_TruePeak(benchmark::State& state) {
  TruePeak left, right;
  Signal const& sig = signal();
  int b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(left.process(sig.left.data() + b * kBlock, kBlock));
    benchmark::DoNotOptimize(right.process(sig.right.data() + b * kBlock, kBlock));
    b = (b + 1) % sig.blocks();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_TruePeak);

// The program limiter alone on a stereo block: argument 0 with the default ceiling (the signal
// stays under it), 1 with a ceiling of 0.25, under which it keeps limiting.
void BM_Limiter(benchmark::State& state) {
  float const ceiling = state.range(0) == 0 ? 0.98855f : 0.25f;
  double const b = std::exp(-1.0 / (kRate * 0.08));
  Limiter lim;
  lim.prepare(2, kRate);
  StereoBlocks blocks;
  for (auto _ : state) benchmark::DoNotOptimize(lim.process(ceiling, b, blocks.next(), 2, kBlock));
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Limiter)->ArgName("limiting")->Arg(0)->Arg(1);

// A stereo delay of 10 ms in a one-second ring.
void BM_DelayLine(benchmark::State& state) {
  DelayLine d;
  d.prepare(2, kRate + 1);
  StereoBlocks blocks;
  for (auto _ : state) {
    float* const* ch = blocks.next();
    d.process(kRate / 100, ch, 2, kBlock);
    benchmark::DoNotOptimize(ch[0]);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_DelayLine);

// One stereo meter point accumulating a block.
void BM_LevelMeter(benchmark::State& state) {
  LevelMeter meter;
  meter.levels.resize(2);
  Signal const& sig = signal();
  int blk = 0;
  for (auto _ : state) {
    float const* ch[] = {sig.left.data() + blk * kBlock, sig.right.data() + blk * kBlock};
    meter.accumulate(ch, 2, kBlock);
    benchmark::DoNotOptimize(meter.levels[0].sumSq);
    blk = (blk + 1) % sig.blocks();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_LevelMeter);

// The dynamics' detector levels of a stereo block.
void BM_PeakLevels(benchmark::State& state) {
  Signal const& sig = signal();
  std::vector<float> level(kBlock);
  int blk = 0;
  for (auto _ : state) {
    float const* ch[] = {sig.left.data() + blk * kBlock, sig.right.data() + blk * kBlock};
    dsp::peakLevels(ch, 2, 0, kBlock, level.data());
    benchmark::DoNotOptimize(level.data());
    blk = (blk + 1) % sig.blocks();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_PeakLevels);

#if TARNEL_HAVE_EBUR128_HEADER
// libebur128 with the same readings: momentary, short-term, gated integrated (histogram, as
// ours) and true peak, read every 100 ms as our meter publishes them.
struct Ebur128 {
  decltype(&ebur128_init) init = nullptr;
  decltype(&ebur128_destroy) destroy = nullptr;
  decltype(&ebur128_add_frames_float) add = nullptr;
  decltype(&ebur128_loudness_momentary) momentary = nullptr;
  decltype(&ebur128_loudness_shortterm) shortterm = nullptr;
  decltype(&ebur128_loudness_global) global = nullptr;
  decltype(&ebur128_true_peak) truePeak = nullptr;
  bool ok = false;

  Ebur128() {
    void* lib = dlopen("libebur128.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(lib, "ebur128_init"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(lib, "ebur128_destroy"));
    add = reinterpret_cast<decltype(add)>(dlsym(lib, "ebur128_add_frames_float"));
    momentary = reinterpret_cast<decltype(momentary)>(dlsym(lib, "ebur128_loudness_momentary"));
    shortterm = reinterpret_cast<decltype(shortterm)>(dlsym(lib, "ebur128_loudness_shortterm"));
    global = reinterpret_cast<decltype(global)>(dlsym(lib, "ebur128_loudness_global"));
    truePeak = reinterpret_cast<decltype(truePeak)>(dlsym(lib, "ebur128_true_peak"));
    ok = init && destroy && add && momentary && shortterm && global && truePeak;
  }
};

void BM_Ebur128Add(benchmark::State& state) {
  static Ebur128 const lib;
  if (!lib.ok) {
    state.SkipWithError("libebur128.so.1 not found");
    return;
  }
  ebur128_state* st = lib.init(2, kRate,
                               EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I |
                                   EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
  Signal const& sig = signal();
  int b = 0;
  long sinceReading = 0;
  double m = 0, s = 0, i = 0, p0 = 0, p1 = 0;
  for (auto _ : state) {
    lib.add(st, sig.interleaved.data() + 2 * b * kBlock, kBlock);
    sinceReading += kBlock;
    if (sinceReading >= kRate / 10) {
      sinceReading -= kRate / 10;
      lib.momentary(st, &m);
      lib.shortterm(st, &s);
      lib.global(st, &i);
      lib.truePeak(st, 0, &p0);
      lib.truePeak(st, 1, &p1);
    }
    b = (b + 1) % sig.blocks();
  }
  benchmark::DoNotOptimize(i);
  state.counters["integrated"] = i;
  state.counters["truePeak"] = 20 * std::log10(std::max(p0, p1));
  lib.destroy(&st);
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Ebur128Add);
#endif

}  // namespace
