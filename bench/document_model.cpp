// Reading a large desired-state document (16 mixes x 64 channels with full strips and sends):
// the bare RapidJSON parse of the text against our parse + parseDesired of the same text. And
// documents with n of everything that refers to something else (sends to n buses, n outputs of
// n mixes, n talkback targets, n mixes naming n sources): the time must grow with n, not n^2.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <string>

#include "audio/document/desired_state.h"
#include "audio/document/request.h"

namespace {

std::string largeDocument() {
  const std::string strip =
      R"({"trimDb":2,"invert":[false,true],"gate":{"thresholdDb":-45},"highpassHz":80,)"
      R"("lowpassHz":18000,"eq":[{"type":"lowshelf","frequency":100,"gainDb":-2},)"
      R"({"type":"peak","frequency":2500,"gainDb":1.5,"q":1.2},)"
      R"({"type":"highshelf","frequency":9000,"gainDb":2}],)"
      R"("compressor":{"thresholdDb":-20,"ratio":3},"deesser":{},"limiter":{"ceilingDb":-1}})";
  std::string s = R"({"protocol":1,"rev":7,"engine":{"sampleRate":48000},"sources":[)";
  for (int i = 0; i < 64; ++i) {
    s += (i ? "," : "") + std::string(R"({"id":"src)") + std::to_string(i) +
         R"(","enabled":true,"kind":{"type":"device","device":"dev)" + std::to_string(i) + R"("}})";
  }
  s += R"(],"mixes":[)";
  for (int m = 0; m < 16; ++m) {
    const std::string mix = "m" + std::to_string(m);
    s += (m ? "," : "") + std::string(R"({"id":")") + mix +
         R"(","scenes":[{"id":"a"},{"id":"b"}],"buses":[)";
    for (int b = 0; b < 4; ++b) {
      s += (b ? "," : "") + std::string(R"({"id":"bus)") + std::to_string(b) +
           R"(","minus":["ch0"],"strip":)" + strip + "}";
    }
    s += R"(],"channels":[)";
    for (int c = 0; c < 64; ++c) {
      s += (c ? "," : "") + std::string(R"({"key":"ch)") + std::to_string(c) +
           R"(","scene":"a","source":{"ref":"src)" + std::to_string(c) +
           R"("},"muted":false,"gainDb":-3,"pan":0.1,"strip":)" + strip +
           R"(,"sends":[{"bus":"bus0","on":true},{"bus":"bus1","on":true,"pre":true}]})";
    }
    s += R"(],"views":[{"id":"program","open":["a"]},{"id":"preview","open":["b"]}],)"
         R"("program":{"strip":)" +
         strip +
         R"(},"talkbacks":[{"id":"tb","source":"src0","targets":["bus0"]}],)"
         R"("cue":{"keys":["ch1"]}})";
  }
  s += R"(],"deviceOutputs":[{"id":"out","from":{"mix":"m0","view":"program","bus":"program"}}]})";
  return s;
}

const std::string& text() {
  static const std::string t = largeDocument();
  return t;
}

void BM_RapidJsonBareParse(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    rapidjson::MemoryStream ms(text().data(), text().size());
    d.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag |
                  rapidjson::kParseIterativeFlag>(ms);
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RapidJsonBareParse)->Unit(benchmark::kMillisecond);

void BM_ParseDesired(benchmark::State& state) {
  std::size_t problems = 0;
  for (auto _ : state) {
    tarnel::audio::json::Document doc(text());
    tarnel::audio::ParseResult r = tarnel::audio::parseDesired(doc.root());
    problems = r.problems.size();
    benchmark::DoNotOptimize(r.state.mixes.data());
  }
  state.counters["problems"] = static_cast<double>(problems);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseDesired)->Unit(benchmark::kMillisecond);

void BM_ApplyRequest(benchmark::State& state) {
  const std::string line = R"({"op":"apply","id":1,"state":)" + text() + "}";
  for (auto _ : state) benchmark::DoNotOptimize(tarnel::audio::parseRequest(line));
}
BENCHMARK(BM_ApplyRequest)->Unit(benchmark::kMillisecond);

// n buses and one channel sending to each, n talkback targets, n mixes each with a channel and
// a talkback that look up n sources, n device outputs naming unknown mixes.
std::string wideDocument(int n) {
  std::string buses, sends, targets, sources, mixes, outputs;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    const char* sep = i ? "," : "";
    buses += sep + std::string(R"({"id":"b)") + k + R"("})";
    sends += sep + std::string(R"({"bus":"b)") + k + R"("})";
    targets += sep + std::string(R"("b)") + k + R"(")";
    sources += sep + std::string(R"({"id":"s)") + k + R"(","kind":{"type":"system"}})";
    mixes += std::string(R"(,{"id":"m)") + k +
             R"(","channels":[{"key":"c","source":{"ref":"s0"}}],"talkbacks":[{"id":"t"}]})";
    outputs += sep + std::string(R"({"id":"o)") + k + R"(","from":{"mix":"x)" + k + R"("}})";
  }
  return R"({"protocol":1,"sources":[)" + sources + R"(],"mixes":[{"id":"wide","buses":[)" + buses +
         R"(],"channels":[{"key":"c","source":{"ref":"s0"},"sends":[)" + sends +
         R"(]}],"talkbacks":[{"id":"t","source":"s0","targets":[)" + targets + "]}]}" + mixes +
         R"(],"deviceOutputs":[)" + outputs + "]}";
}

void BM_ParseWideLists(benchmark::State& state) {
  const std::string text = wideDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tarnel::audio::json::Document doc(text);
    tarnel::audio::ParseResult r = tarnel::audio::parseDesired(doc.root());
    benchmark::DoNotOptimize(r.state.mixes.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseWideLists)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
