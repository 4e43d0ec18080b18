// Block-thread overhead per block beyond Engine::process: taking the output table from the
// handover, summing and fading 8 stereo device outputs into their SyncBuffers, and filling one
// chunk for each of 8 stereo taps (the server's recycling of the chunk is included; it is two
// ring operations). 256-frame blocks at 48000 Hz.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/plan.h"
#include "audio/host/block_thread.h"

namespace tarnel::audio {
namespace {

constexpr int kFrames = 256;
constexpr int kOutputs = 8;
constexpr int kTaps = 8;

struct Rig {
  Rig() {
    plan = std::make_unique<Plan>();
    for (int i = 0; i < kOutputs + kTaps; ++i) {
      PlanSink& sink = plan->sinks.emplace_back();
      sink.info.name = "s" + std::to_string(i);
      sink.info.kind = i < kOutputs ? SinkInfo::device : SinkInfo::stream;
      sink.info.channels = 2;
      sink.out.reset(2, kFrames);
      for (std::size_t k = 0; k < sink.out.storage.size(); ++k) {
        sink.out.storage[k] = static_cast<float>(k % 97) / 97.0f;
      }
    }
    auto table = std::make_unique<Host::OutTable>();
    for (int i = 0; i < kOutputs; ++i) {
      SyncBuffer::Config config;
      config.channels = 2;
      config.maxBlock = 4096;
      buffers.push_back(std::make_shared<SyncBuffer>(config));
      states.push_back(std::make_shared<Host::OutState>());
      states.back()->block.assign(2 * kFrames, 0.0f);
      Host::OutTable::Entry e;
      e.buffer = buffers.back().get();
      e.state = states.back().get();
      e.channels = 2;
      e.sinks = {{SinkInfo::device, "s" + std::to_string(i)}};
      table->entries.push_back(std::move(e));
    }
    for (int i = 0; i < kTaps; ++i) {
      taps.push_back(std::make_shared<StreamTap>("s" + std::to_string(kOutputs + i), 2, kFrames));
      Host::OutTable::Entry e;
      e.tap = taps.back().get();
      table->entries.push_back(std::move(e));
    }
    handover.publish(std::move(table));
  }

  void block(float g0, float g1) {
    Host::OutTable const* t = handover.acquire();
    writeBlockOutputs(*t, plan.get(), kFrames, timeMs, false, g0, g1);
    timeMs += kFrames * 1000.0 / 48000.0;
    for (auto const& tap : taps) {
      if (StreamTap::Chunk* c = tap->filled.pop()) tap->free.push(c);
    }
  }

  std::unique_ptr<Plan> plan;
  std::vector<std::shared_ptr<SyncBuffer>> buffers;
  std::vector<std::shared_ptr<Host::OutState>> states;
  std::vector<std::shared_ptr<StreamTap>> taps;
  Handover<Host::OutTable> handover;
  double timeMs = 0.0;
};

void BM_BlockOutputsUnityGain(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.block(1.0f, 1.0f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockOutputsUnityGain);

void BM_BlockOutputsFading(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.block(1.0f, 0.5f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockOutputsFading);

}  // namespace
}  // namespace tarnel::audio
