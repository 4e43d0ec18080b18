// Decode throughput of the media worker: a 48 kHz stereo WAV and FLAC file decoded through
// FileDecoders into a decode window whose reader consumes everything at once.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/engine/media/file_decoders.h"
#include "audio/engine/media/media_worker.h"

namespace {

using namespace tarnel::audio;

constexpr int kRate = 48000;
constexpr int kSeconds = 20;

// A folder for the generated files, removed when the program ends.
struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tarnel-bench-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

std::string makeFile(int format, char const* name) {
  static BenchDir dir;
  std::string const path = (dir.path / name).string();
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> block(2 * kRate);
  for (int s = 0; s < kSeconds; ++s) {
    for (int i = 0; i < kRate; ++i) {
      double const t = double(s * kRate + i) / kRate;
      block[2 * i] = float(0.4 * std::sin(2 * M_PI * 440.0 * t));
      block[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 660.0 * t));
    }
    sf_writef_float(f, block.data(), kRate);
  }
  sf_close(f);
  return path;
}

void decodeWhole(benchmark::State& state, std::string const& path) {
  FileDecoders decoders;
  std::int64_t frames = 0;
  for (auto _ : state) {
    MediaWorker worker(&decoders, nullptr, {kRate, 3000.0, 5000.0, false});
    auto player = std::make_shared<MediaPlayer>("p", kRate, 0);
    Player settings;
    settings.id = "p";
    settings.file = path;
    worker.setPlayers({{player, settings}});
    worker.runPass();
    DecodeWindow* w = player->window();
    while (w->endFrame.load() == DecodeWindow::kUnknownEnd) {
      w->consumed.store(w->validEnd.load());
      worker.runPass();
    }
    frames += w->validEnd.load();
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_DecodeWav(benchmark::State& state) {
  static std::string const path = makeFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, "a.wav");
  decodeWhole(state, path);
}
void BM_DecodeFlac(benchmark::State& state) {
  static std::string const path = makeFile(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "a.flac");
  decodeWhole(state, path);
}

BENCHMARK(BM_DecodeWav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFlac)->Unit(benchmark::kMillisecond);

}  // namespace
