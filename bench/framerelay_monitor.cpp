// Monitor sharing: how long after a copy completes on the owning side the viewing side holds the
// new generation, and how many 1920x1080 frames a second one viewer is sustained with (copy,
// export, arrival, lease begin and end). Owner and viewer run in this one process, talking over
// the same sockets two processes would use.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "framerelay/frame_relay.h"

namespace {

struct Setup {
  int ring = -1;
  int peer = -1;
  uint8_t handle[8] = {};
  uint32_t nextGeneration = 1u << 30;
  bool ok = false;

  Setup() {
    char err[128] = {};
    if (fr_init(err, sizeof(err)) != 0) return;
    ring = fr_ring_create(1920, 1080, 3);
    for (long i = 0; i < 100000000 && fr_ring_generation(ring) == 0; ++i) sched_yield();
    std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4, 0x5a);
    if (fr_test_source_create(1920, 1080, pixels.data(), handle) != 0) return;
    const std::string name = "fr-bench." + std::to_string(::getpid());
    if (fr_mon_start(name.c_str(), err, sizeof(err)) != 0) return;
    std::array<uint8_t, 32> token{};
    token[0] = 1;
    if (fr_client_attach(name.c_str(), token.data(), 32, ::getpid(), err, sizeof(err)) != 0) return;
    for (long i = 0; i < 100000000 && peer <= 0; ++i) {
      peer = fr_mon_take_attach(token.data(), 32, ::getpid());
      if (peer <= 0) sched_yield();
    }
    ok = peer > 0;
  }

  // Copies the frame into `slot` and returns once its completion was drained.
  void copy(int slot) {
    int64_t job = -2;
    while ((job = fr_copy_enqueue(ring, slot, handle, 8, 0, 0, 0, 1920, 1080, -1, 0)) == -2) {
      sched_yield();
    }
    for (;;) {
      fr_completion c[16];
      const int n = fr_drain(c, 16);
      for (int i = 0; i < n; ++i) {
        if (int64_t(c[i].jobId) == job) return;
      }
      sched_yield();
    }
  }

  // Exports a new generation and waits until the viewing side holds it.
  uint32_t share() {
    const uint32_t generation = nextGeneration++;
    uint32_t ids[32] = {};
    int n;
    while ((n = fr_mon_export(peer, ring, generation, 0, ids, 0, 32)) == -2) sched_yield();
    while (fr_client_ring_state(ring, generation, n, ids) != 1) sched_yield();
    return generation;
  }
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void BM_CopyCompletionToViewer(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("monitor setup failed");
    return;
  }
  int slot = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.copy(slot);
    state.ResumeTiming();
    const uint32_t g = s.share();
    state.PauseTiming();
    fr_client_drop(s.ring, g);
    slot = (slot + 1) % 3;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyCompletionToViewer)->Unit(benchmark::kMicrosecond);

void BM_Viewer1080pFrames(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("monitor setup failed");
    return;
  }
  int slot = 0;
  for (auto _ : state) {
    s.copy(slot);
    const uint32_t g = s.share();
    const int lease = fr_client_use_begin(s.ring, g, slot);
    benchmark::DoNotOptimize(lease);
    fr_client_use_end(lease);
    fr_client_drop(s.ring, g);
    slot = (slot + 1) % 3;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Viewer1080pFrames)->Unit(benchmark::kMillisecond);

}  // namespace
