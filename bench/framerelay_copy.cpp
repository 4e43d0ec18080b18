// Copy throughput of the frame relay: whole BGRA frames through a ring (admission, copy thread,
// copy engine, completion and drain), against a plain memcpy of the same frames, which is the
// physical limit; and the CRC-32 the completions compute.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "framerelay/frame_relay.h"

namespace {

// Drains until the completion of `job` has been seen; records every id drained.
void drainUntil(int64_t job, int64_t& highestSeen) {
  fr_completion buf[16];
  while (highestSeen < job) {
    int n = fr_drain(buf, 16);
    for (int i = 0; i < n; ++i)
      if (int64_t(buf[i].jobId) > highestSeen) highestSeen = int64_t(buf[i].jobId);
    if (n == 0) std::this_thread::yield();
  }
}

void BM_RingCopy(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  char err[128];
  if (fr_init(err, sizeof err) != 0) {
    state.SkipWithError(err);
    return;
  }
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4, 0x7F);
  uint8_t handle[8];
  int ring = fr_ring_create(w, h, 2);
  if (ring < 1 || fr_test_source_create(w, h, pixels.data(), handle) != 0) {
    state.SkipWithError("no ring or source");
    return;
  }
  int64_t highestSeen = 0, last = 0;
  int slot = 0;
  for (auto _ : state) {
    int64_t job;
    while ((job = fr_copy_enqueue(ring, slot, handle, 8, 0, 0, 0, w, h, 0, 1)) == -2)
      drainUntil(last - 1, highestSeen);
    if (job < 1) {
      state.SkipWithError("copy refused");
      break;
    }
    last = job;
    slot ^= 1;
  }
  drainUntil(last, highestSeen);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
  fr_test_source_free(handle);
  fr_ring_destroy(ring);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * size_t(state.range(1)) * 4;
  std::vector<uint8_t> src(bytes, 0x7F), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Crc32(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = fr_crc32(data.data(), int(data.size()), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RingCopy)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime();
BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime();
BENCHMARK(BM_Crc32)->Arg(256)->Arg(1 << 20);

}  // namespace
