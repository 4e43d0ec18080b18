// JSON layer costs on the control side: reading a desired-state-sized document and writing the
// numbers of a meter snapshot.
#include <benchmark/benchmark.h>
#include <charconv>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/document/json.h"

namespace json = tarnel::audio::json;

namespace {

// A document shaped like a large mix: channels with strips, sends and routing, about 100 KB.
std::string makeDocument(std::size_t targetBytes) {
  json::Writer w;
  w.beginObject();
  w.key("rev");
  w.value(42);
  w.key("mixes");
  w.beginArray();
  w.beginObject();
  w.key("id");
  w.value("main");
  w.key("channels");
  w.beginArray();
  for (int i = 0; w.out.size() < targetBytes; ++i) {
    w.beginObject();
    w.key("key");
    w.value("channel-" + std::to_string(i));
    w.key("source");
    w.value("mic \xC3\xA9" + std::to_string(i));
    w.key("gainDb");
    w.value(-6.5 + i * 0.1);
    w.key("muted");
    w.value(i % 3 == 0);
    w.key("strip");
    w.beginObject();
    w.key("eq");
    w.beginArray();
    for (int b = 0; b < 4; ++b) {
      w.beginObject();
      w.key("type");
      w.value("peak");
      w.key("freq");
      w.value(100.0 * (b + 1) * 1.37);
      w.key("q");
      w.value(0.707);
      w.key("gainDb");
      w.value(b - 1.5);
      w.endObject();
    }
    w.endArray();
    w.endObject();
    w.key("routing");
    w.beginArray();
    for (int r = 0; r < 2; ++r) {
      w.beginArray();
      w.value(r == 0 ? 1.0 : 0.0);
      w.value(r == 1 ? 1.0 : 0.0);
      w.endArray();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.endArray();
  w.endObject();
  return w.out;
}

void BM_ParseDocument100KB(benchmark::State& state) {
  const std::string text = makeDocument(100 * 1024);
  for (auto _ : state) {
    json::Document doc(text);
    benchmark::DoNotOptimize(doc.root().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseDocument100KB);

// Parse plus a lookup walk like the document parser's: every channel's members by key.
void BM_ParseAndWalk100KB(benchmark::State& state) {
  const std::string text = makeDocument(100 * 1024);
  for (auto _ : state) {
    json::Document doc(text);
    double sum = 0;
    for (json::Value ch : doc.root()["mixes"].element(0)["channels"].elements()) {
      sum += ch["gainDb"].number(0) + ch["strip"]["eq"].element(0)["freq"].number(0);
      benchmark::DoNotOptimize(ch["source"].string(""));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndWalk100KB);

// Meter-like values: dB levels with full float precision, as a status snapshot writes them.
std::vector<double> meterValues(bool rounded) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> db(-120.0f, 6.0f);
  std::vector<double> v(4096);
  for (double& x : v) {
    x = db(rng);
    if (rounded) x = std::round(x * 10) / 10;
  }
  return v;
}

void BM_FormatNumberMeterLevels(benchmark::State& state) {
  const std::vector<double> values = meterValues(state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::formatNumber(values[i++ & 4095]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FormatNumberMeterLevels)->ArgName("rounded")->Arg(0)->Arg(1);

// The same values through std::to_chars into a buffer: the floor formatNumber is measured against.
void BM_ToCharsMeterLevels(benchmark::State& state) {
  const std::vector<double> values = meterValues(state.range(0) != 0);
  std::size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    auto r = std::to_chars(buf, buf + sizeof buf, values[i++ & 4095]);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ToCharsMeterLevels)->ArgName("rounded")->Arg(0)->Arg(1);

void BM_FormatNumberIntegers(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::formatNumber(static_cast<double>(48000 + (i++ & 1023))));
  }
}
BENCHMARK(BM_FormatNumberIntegers);

}  // namespace
