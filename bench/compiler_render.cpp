// Rendering of a compiled large document (16 mixes x 64 channels with full strips, sends,
// buses and outputs): the cost of one 256-frame block as a share of its 5.33 ms period, and the
// latency from applying a one-fader change to the end of the first block that plays it.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "audio/document/desired_state.h"
#include "audio/document/json.h"
#include "audio/engine/engine.h"

namespace {

using tarnel::audio::Engine;
using tarnel::audio::EngineConfig;
using tarnel::audio::ParseResult;

constexpr double kPeriodSeconds = 256.0 / 48000.0;

std::string channel(int c, double gainDb) {
  std::string const key = "ch" + std::to_string(c);
  std::string s = R"({"key":")" + key + R"(","source":{"ref":"g)" + std::to_string(c % 8) +
                  R"("},"muted":false,"gainDb":)" + std::to_string(gainDb) + R"(,"pan":)" +
                  std::to_string((c % 9) / 4.0 - 1.0) +
                  R"(,"strip":{"highpassHz":80,"gate":{"thresholdDb":-60},)"
                  R"("eq":[{"type":"peak","frequency":2500,"gainDb":3}],"compressor":{"ratio":3)";
  if (c % 8 == 1) s += R"(,"sidechain":"ch)" + std::to_string(c - 1) + "\"";
  s += R"(}},"sends":[{"bus":"fx","on":true,"gainDb":-10},{"bus":"mon","on":true,"pre":true}]})";
  return s;
}

ParseResult show(std::uint64_t rev, double firstFaderDb) {
  std::string s = R"({"protocol":1,"rev":)" + std::to_string(rev) + R"(,"sources":[)";
  for (int i = 0; i < 8; ++i) {
    s += (i ? "," : "") + std::string(R"({"id":"g)") + std::to_string(i) +
         R"(","enabled":true,"kind":{"type":"generator","frequency":)" +
         std::to_string(200 + 150 * i) + R"(,"levelDb":-18}})";
  }
  s += R"(],"mixes":[)";
  for (int m = 0; m < 16; ++m) {
    s +=
        (m ? "," : "") + std::string(R"({"id":"m)") + std::to_string(m) +
        R"(","scenes":[{"id":"a"},{"id":"b"}],"views":[{"id":"program","open":["a","b"]},{"id":"preview","open":["a"]}],)"
        R"("buses":[{"id":"fx","strip":{"compressor":{}}},{"id":"mon"},{"id":"mm","mode":"mixMinus","minus":["ch0"]}],)"
        R"("program":{"strip":{"compressor":{"ratio":2}},"delayMs":2},"channels":[)";
    for (int c = 0; c < 64; ++c) {
      s += (c ? "," : "") + channel(c, m == 0 && c == 0 ? firstFaderDb : -6.0);
    }
    s += "]}";
  }
  s += R"(],"deviceOutputs":[)";
  for (int m = 0; m < 16; ++m) {
    s += (m ? "," : "") + std::string(R"({"id":"o)") + std::to_string(m) +
         R"(","enabled":true,"device":"dev)" + std::to_string(m) + R"(","from":{"mix":"m)" +
         std::to_string(m) + R"(","view":"program","bus":"program"}})";
  }
  s += R"(],"cue":{"device":"phones"}})";
  tarnel::audio::json::Document doc(s);
  return tarnel::audio::parseDesired(doc.root());
}

EngineConfig config(int renderWorkers = -1) {
  EngineConfig c;
  c.threadedMedia = false;
  c.renderWorkers = renderWorkers;
  return c;
}

// Argument: render workers beside the block thread (7: an 8-core machine's count; -1: as many
// as suit this machine).
void BM_RenderLargeDocumentBlock(benchmark::State& state) {
  ParseResult const doc = show(1, -6.0);
  Engine engine(config(static_cast<int>(state.range(0))));
  engine.apply(doc);
  std::int64_t t = 0;
  for (int i = 0; i < 20; ++i, t += 256) engine.process(256, t, 0.0);
  for (auto _ : state) {
    engine.process(256, t, static_cast<double>(t) / 48.0);
    t += 256;
  }
  // Share of the block period spent rendering.
  state.counters["period_share"] = benchmark::Counter(
      kPeriodSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderLargeDocumentBlock)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(3)
    ->Arg(7)
    ->Arg(-1)
    ->Unit(benchmark::kMicrosecond);

void BM_ApplyToFirstBlockOneFaderChanged(benchmark::State& state) {
  std::deque<ParseResult> docs;
  Engine engine(config());
  engine.apply(show(1, -6.0));
  std::int64_t t = 0;
  for (int i = 0; i < 8; ++i, t += 256) engine.process(256, t, 0.0);
  std::uint64_t rev = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ++rev;
    docs.push_back(show(rev, rev % 2 == 0 ? -12.0 : -6.0));
    state.ResumeTiming();
    engine.apply(docs.back());
    engine.process(256, t, static_cast<double>(t) / 48.0);
    t += 256;
    state.PauseTiming();
    engine.housekeeping();
    if (docs.size() > 2) docs.pop_front();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyToFirstBlockOneFaderChanged)->Unit(benchmark::kMillisecond);

}  // namespace
