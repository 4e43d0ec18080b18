// Compile time of a large document (16 mixes x 64 channels, 4 buses each, full strips, sends
// and sidechains): the first compile into an empty state store, and a recompile after one
// channel fader changed, when every state is found again by key. Also one mix whose channels
// form a sidechain chain (channel i's compressor listens to channel i + 1), at several lengths,
// which shows how the channel ordering grows.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/document/json.h"
#include "audio/engine/engine.h"
#include "audio/engine/plan.h"

namespace {

using tarnel::audio::DesiredState;
using tarnel::audio::Engine;
using tarnel::audio::EngineConfig;
using tarnel::audio::ParseResult;
using tarnel::audio::Problem;

std::string stripWithKey(std::string const& key) {
  return R"({"trimDb":1,"gate":{"thresholdDb":-50},"highpassHz":70,)"
         R"("eq":[{"type":"lowshelf","frequency":120,"gainDb":-1},{"frequency":3000,"gainDb":2}],)"
         R"("compressor":{"ratio":2.5)" +
         (key.empty() ? std::string() : R"(,"sidechain":")" + key + "\"") +
         R"(},"deesser":{},"limiter":{"ceilingDb":-1.5}})";
}

std::string mixText(int m, double faderDb) {
  std::string const id = "mix" + std::to_string(m);
  std::string s = R"({"id":")" + id + R"(","layout":"stereo","scenes":[{"id":"s0"},{"id":"s1"}],)";
  s += R"("buses":[)";
  for (int b = 0; b < 4; ++b) {
    s += (b ? "," : "") + (R"({"id":"aux)" + std::to_string(b) + R"(","strip":)") +
         stripWithKey(b == 0 ? "c0" : "") + "}";
  }
  s += R"(],"channels":[)";
  for (int c = 0; c < 64; ++c) {
    // Every fourth channel listens to the next one, so the sidechain ordering has work to do.
    std::string const key = c % 4 == 0 && c < 63 ? "c" + std::to_string(c + 1) : "";
    double const gain = m == 0 && c == 0 ? faderDb : -2.0;
    s += (c ? "," : "") +
         (R"({"key":"c)" + std::to_string(c) + R"(","scene":"s)" + std::to_string(c % 2) +
          R"(","source":{"ref":"in)" + std::to_string(c) + R"("},"muted":false,"gainDb":)" +
          std::to_string(gain) + R"(,"strip":)") +
         stripWithKey(key) + R"(,"sends":[{"bus":"aux0","on":true},{"bus":"aux2","on":true}]})";
  }
  s += R"(],"views":[{"id":"program","open":["s0","s1"]},{"id":"preview","open":["s1"]}]})";
  return s;
}

ParseResult largeDocument(std::uint64_t rev, double faderDb) {
  std::string s = R"({"protocol":1,"rev":)" + std::to_string(rev) + R"(,"sources":[)";
  for (int i = 0; i < 64; ++i) {
    s += (i ? "," : "") +
         (R"({"id":"in)" + std::to_string(i) + R"(","enabled":true,"kind":{"type":"generator"}})");
  }
  s += R"(],"mixes":[)";
  for (int m = 0; m < 16; ++m) s += (m ? "," : "") + mixText(m, faderDb);
  s += "]}";
  tarnel::audio::json::Document doc(s);
  return tarnel::audio::parseDesired(doc.root());
}

EngineConfig config() {
  EngineConfig c;
  c.threadedMedia = false;
  return c;
}

void BM_CompileLargeFirst(benchmark::State& state) {
  ParseResult const doc = largeDocument(1, -2.0);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<Engine>(config());
    state.ResumeTiming();
    std::vector<Problem> problems;
    std::map<std::string, std::uint16_t> meterIds;
    auto plan = engine->compile(doc.state, problems, meterIds);
    benchmark::DoNotOptimize(plan.get());
    state.PauseTiming();
    plan.reset();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompileLargeFirst)->Unit(benchmark::kMillisecond);

void BM_RecompileOneFaderChanged(benchmark::State& state) {
  ParseResult const a = largeDocument(1, -2.0);
  ParseResult const b = largeDocument(2, -7.0);
  Engine engine(config());
  std::vector<Problem> problems;
  std::map<std::string, std::uint16_t> meterIds;
  auto kept = engine.compile(a.state, problems, meterIds);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    problems.clear();
    meterIds.clear();
    auto plan = engine.compile(flip ? b.state : a.state, problems, meterIds);
    benchmark::DoNotOptimize(plan.get());
    state.PauseTiming();
    plan.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecompileOneFaderChanged)->Unit(benchmark::kMillisecond);

ParseResult sidechainChain(int channels) {
  std::string s = R"({"protocol":1,"rev":1,"mixes":[{"id":"m","channels":[)";
  for (int c = 0; c < channels; ++c) {
    s += (c ? "," : "") +
         (R"({"key":"c)" + std::to_string(c) + R"(","strip":{"compressor":{"sidechain":"c)" +
          std::to_string(c + 1) + R"("}}})");
  }
  s += "]}]}";
  tarnel::audio::json::Document doc(s);
  return tarnel::audio::parseDesired(doc.root());
}

void BM_CompileSidechainChain(benchmark::State& state) {
  ParseResult const doc = sidechainChain(static_cast<int>(state.range(0)));
  Engine engine(config());
  for (auto _ : state) {
    std::vector<Problem> problems;
    std::map<std::string, std::uint16_t> meterIds;
    auto plan = engine.compile(doc.state, problems, meterIds);
    benchmark::DoNotOptimize(plan.get());
    state.PauseTiming();
    plan.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileSidechainChain)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
